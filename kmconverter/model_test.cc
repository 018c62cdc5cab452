#include "kmconverter/model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/path.h"
#include "base/testing.h"
#include "kmconverter/filedialog_linux.h"
#include "kmconverter/test_util.h"

namespace kmconverter {
namespace {

using namespace std::chrono_literals;

using testing::TempDir;
using testing::writeFile;

TEST(Model, HumanSize) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {(1 << 20) - 1, "1024.0 KB"},
      {1 << 20, "1.0 MB"},
      {int64_t{5} << 30, "5.0 GB"},
      {INT64_MAX, "8.0 EB"},
  };
  // SCOPED_TRACE tags any failure with the byte count of the case that caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(humanSize(c.n), c.want);
  }
}

// Only the last extension of the last element counts: ".h264.txt" fails, an accepted name on a
// folder element fails, and a trailing slash fails too.
TEST(Model, AcceptedExt) {
  struct Case {
    const char* path;
    bool want;
    // clang-format off
  } cases[] = {
      {"/r/a.avi", true},   {"/r/a.BKM", true},      {"a.H264", true},
      {"a.h265", true},     {"/r/x.Mp4", true},      {"/r/a.h264.txt", false},
      {"/r/noext", false},  {"/r/dir.avi/file", false}, {"/r/a.mkv", false},
      {"/r/a.avi/", false}, {"", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(acceptedExt(c.path), c.want);
  }
}

// Only the last extension is dropped ("c.tar.avi" gives "c.tar.mp4"), a name that is all extension
// keeps its dot (".avi" gives ".mp4"), the result is cleaned ("./x//c.avi" gives "x/c.mp4"), and n
// above 1 adds " (n)".
TEST(Model, OutputPath) {
  struct Case {
    const char* in;
    const char* dir;
    int n;
    const char* want;
  } cases[] = {
      {"/a/b/c.bkm", "", 1, "/a/b/c.mp4"},
      {"/a/b/c.bkm", "/out", 1, "/out/c.mp4"},
      {"/a/b/c", "/out/", 1, "/out/c.mp4"},
      {"/a/b/c.tar.avi", "", 1, "/a/b/c.tar.mp4"},
      {"/a/b/.avi", "", 1, "/a/b/.mp4"},
      {"/a/b/C.AVI", "", 1, "/a/b/C.mp4"},
      {"c.avi", "", 1, "c.mp4"},
      {"./x//c.avi", "", 1, "x/c.mp4"},
      {"/a/b/c.avi", "/out/./sub/../v", 1, "/out/v/c.mp4"},
      {"/a/b/c.avi", "", 2, "/a/b/c (2).mp4"},
      {"/a/b/c.mp4", "/out", 13, "/out/c (13).mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " in " + c.dir);
    EXPECT_EQ(numberedOutputPath(c.in, c.dir, c.n), c.want);
  }
  // outputPath gives the same as numberedOutputPath with n = 1.
  EXPECT_EQ(outputPath("/a/b/c.bkm", ""), "/a/b/c.mp4");
}

// baseName does not clean its input: "a/.." cleans to "." yet its base is ".." and its folder "a";
// ".." at the root stays at the root ("/../a" gives "/a"), while leading ".." of a relative path
// are kept.
TEST(Model, PathHelpers) {
  struct Case {
    const char* in;
    const char* clean;
    const char* base;
    const char* dir;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a", "a", "a", "."},
      {"/a/b/", "/a/b", "b", "/a/b"},
      {"a//b/./c", "a/b/c", "c", "a/b"},
      {"../a/../../b", "../../b", "b", "../.."},
      {"/../a", "/a", "a", "/"},
      {"a/..", ".", "..", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::CleanPath(c.in), c.clean);
    EXPECT_EQ(baseName(c.in), c.base);
    EXPECT_EQ(base::DirName(c.in), c.dir);
  }
}

// A working directory longer than any fixed buffer: the relative path is
// still joined to the whole of it.
TEST(Model, AbsolutePathUnderALongWorkingDirectory) {
  TempDir dir;
  // The descriptor holds the original working directory, so fchdir can return there once the deep
  // tree is gone.
  int back = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(back, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const std::string name(200, 'd');
  std::string expected = dir.path();
  int depth = 0;
  // Each level adds 201 characters; the loop stops once the expected path passes 5000 characters,
  // counting the temporary folder's own path.
  while (expected.size() <= 5000) {
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    ASSERT_EQ(chdir(name.c_str()), 0);
    expected += "/" + name;
    depth++;
  }
  // "x" need not exist: the cleaning is textual, leaving file.mp4 directly under the deepest
  // level.
  std::string got = absolutePath("x/../file.mp4");
  // "." comes back as the working directory itself, with no trailing element.
  std::string gotDot = absolutePath(".");
  // Back up the tree, removing it on the way: its full paths are too long
  // for the temporary folder's own clean-up.
  for (int i = 0; i < depth; i++) {
    // Each step climbs one level and removes the one just left by its short relative name, which
    // stays usable where the full path is too long.
    EXPECT_EQ(chdir(".."), 0);
    EXPECT_EQ(rmdir(name.c_str()), 0);
  }
  EXPECT_EQ(fchdir(back), 0);
  close(back);
  // The checks come after the clean-up, and as EXPECT rather than ASSERT, so a failing result
  // still leaves the tree removed and the directory restored.
  EXPECT_EQ(got, expected + "/file.mp4");
  EXPECT_EQ(gotDot, expected);
}

TEST(Model, StatusText) {
  UIStrings s = tr(LangEN);
  FileItem f;
  // clang-format off
  const std::pair<int, const char*> cases[] = {
      {StatusWaiting, "Waiting"}, {StatusConverting, "Converting…"}, {StatusDone, "Ready"},
      {StatusError, "Error"},     {7, "Waiting"},                     {-1, "Waiting"},
  };
  // clang-format on
  for (auto [status, want] : cases) {
    // 7 and -1 are cast into FileStatus though they name no member; statusText must still read
    // them as waiting.
    f.Status = static_cast<FileStatus>(status);
    EXPECT_EQ(f.statusText(s), want) << status;
  }
}

// A folder of recordings and things named like them.
class FilesTest : public ::testing::Test {
 protected:
  // One of each kind addFiles must tell apart: regular files with an accepted and an unaccepted
  // extension, a directory and a FIFO with accepted names, and a symbolic link to a.avi.
  void SetUp() override {
    writeFile(dir / "a.avi", std::string(1536, 'a'));
    writeFile(dir / "b.BKM", "bb");
    writeFile(dir / "c.txt", "c");
    mkdir((dir / "dir.mp4").c_str(), 0755);
    ASSERT_EQ(mkfifo((dir / "fifo.h264").c_str(), 0644), 0);
    // The link has an accepted name of its own; the test shows it is listed under its own path,
    // since it leads to a regular file.
    ASSERT_EQ(symlink((dir / "a.avi").c_str(), (dir / "link.h265").c_str()), 0);
  }
  // The listed paths, in row order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const FileItem& f : m.files) out.push_back(f.Path);
    return out;
  }

  TempDir dir;
  Model m;
};

// Expected: a.avi once (its padded copy trims to the same path), no blanks, no c.txt (extension),
// dir.mp4 (a directory), fifo.h264 (not regular) or missing.avi (no status), b.BKM once, and
// link.h265.
TEST_F(FilesTest, AddFilesTakesOnlyNewRegularFilesOfKnownKinds) {
  m.addFiles({dir / "a.avi", "", "   ", "  " + dir / "a.avi" + "\t", dir / "c.txt", dir / "dir.mp4",
              dir / "fifo.h264", dir / "missing.avi", dir / "b.BKM", dir / "link.h265",
              dir / "b.BKM"});
  EXPECT_EQ(paths(), (std::vector<std::string>{dir / "a.avi", dir / "b.BKM", dir / "link.h265"}));
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_EQ(m.files[0].Name, "a.avi");
  // The size comes from the status query at adding: the 1536 bytes written in SetUp.
  EXPECT_EQ(m.files[0].Size, 1536);
  EXPECT_EQ(m.files[0].Status, StatusWaiting);
  EXPECT_EQ(m.files[1].Size, 2);

  // A later call skips what is listed; a blank-padded entry is its trimmed form.
  m.addFiles({" " + dir / "b.BKM", dir / "a.avi"});
  EXPECT_EQ(m.files.size(), 3u);
}

TEST_F(FilesTest, RemoveSelectedAndClear) {
  int invalidations = 0;
  m.invalidate = [&] { invalidations++; };
  m.addFiles({dir / "a.avi", dir / "b.BKM", dir / "link.h265"});
  // selected starts at -1, so this removes nothing; 3 is past the last of three rows, so the next
  // call removes nothing either.
  m.removeSelected();
  m.selected = 3;
  m.removeSelected();
  EXPECT_EQ(m.files.size(), 3u) << "no selection, or one out of range";
  EXPECT_EQ(invalidations, 0);

  // Removing the last row (index 2 of 3) moves the selection to the new last row, index 1.
  m.selected = 2;
  m.removeSelected();
  EXPECT_EQ(paths(), (std::vector<std::string>{dir / "a.avi", dir / "b.BKM"}));
  EXPECT_EQ(m.selected, 1) << "moves to the new last row";
  EXPECT_EQ(invalidations, 1);

  // Removing row 0 of two leaves index 0 selected, now pointing at b.BKM.
  m.selected = 0;
  m.removeSelected();
  EXPECT_EQ(paths(), (std::vector<std::string>{dir / "b.BKM"}));
  EXPECT_EQ(m.selected, 0);
  // Removing the only row leaves no valid index, so the selection becomes -1.
  m.removeSelected();
  EXPECT_EQ(m.selected, -1);
  EXPECT_TRUE(m.files.empty());

  m.addFiles({dir / "a.avi"});
  m.selected = 0;
  // setRunning makes the model act as if a batch ran, with no worker behind it, so both calls must
  // refuse.
  modelTesting::setRunning(m, true);
  m.removeSelected();
  EXPECT_EQ(m.files.size(), 1u) << "no removal while a batch runs";
  m.doClear();
  EXPECT_EQ(m.files.size(), 1u);
  modelTesting::setRunning(m, false);
  m.doClear();
  EXPECT_TRUE(m.files.empty());
  EXPECT_EQ(m.selected, -1);
}

TEST(Outputs, NoOutputTakesAListedInputOrAnotherRowsOutput) {
  TempDir dir;
  for (const char* f : {"a.avi", "a.bkm", "a.mp4", "x.mp4", "y.avi"}) writeFile(dir / f, "r");
  mkdir((dir / "out").c_str(), 0755);
  // "same" leads to dir itself, so an output folder spelled through it names the input folder
  // under another path; only identity on disk shows the clash.
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "same").c_str()), 0);

  struct Case {
    const char* name;
    std::vector<std::string> inputs;
    std::string outDir;
    std::vector<std::string> want;
    // clang-format off
  } cases[] = {
      {"two inputs with one base name", {"a.avi", "a.bkm"}, "", {"a.mp4", "a (2).mp4"}},
      {"a recording named .mp4 in its own folder", {"x.mp4"}, "", {"x (2).mp4"}},
      {"an output named like a listed input",
       {"a.avi", "a.mp4"},
       "",
       {"a (2).mp4", "a (3).mp4"}},
      {"another folder has room", {"a.avi", "x.mp4"}, dir / "out", {"out/a.mp4", "out/x.mp4"}},
      {"the output folder is the input folder under another name",
       {"x.mp4", "y.avi"},
       dir / "same",
       {"same/x (2).mp4", "same/y.mp4"}},
      {"the same folder spelled with a dot", {"x.mp4"}, dir.path() + "/./", {"x (2).mp4"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    std::vector<int> rows;
    for (const std::string& in : c.inputs) {
      // Each input becomes row i of the batch, with its path under dir; the expected outputs below
      // are relative to dir as well.
      m.files.push_back(newFileItem(dir / in, in));
      rows.push_back(static_cast<int>(rows.size()));
    }
    // Traced: for {"a.avi", "a.mp4"}, row 0's plain a.mp4 is a listed input, so it takes "a
    // (2).mp4"; row 1's plain a.mp4 is its own input and "a (2).mp4" is row 0's, so it takes "a
    // (3).mp4".
    m.assignOutputs(rows, c.outDir);
    for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(m.files[i].Output, dir / c.want[i]);
  }
}

TEST(Outputs, ARecordingAtTheOutputPathIsNeverReplaced) {
  // First bytes as the engine recognises them.
  const std::string bv = "\x05\x11\x15\x20" + std::string(60, '\0');
  std::string tdvr("\x00\x00\x01\xba", 4);
  tdvr += std::string(120, '\0') + "TDST" + std::string(40, '\0');
  const std::string xmeye = "264DV" + std::string(59, '\0');
  // An earlier conversion: an ISO BMFF file whose media data holds an
  // XMeye packet start code, which a first-bytes search would find.
  std::string mp4(
      "\x00\x00\x00\x18"
      "ftypisom\x00\x00\x02\x00isomiso2",
      24);
  mp4 += std::string("\x00\x00\x00\x10mdat\x00\x00\x01\xfc\x12\x34\x56\x78", 16);

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> existing;  // name, content
    std::string want;
  } cases[] = {
      {"a TDVR recording", {{"ch1.mp4", tdvr}}, "ch1 (2).mp4"},
      {"a BV recording", {{"ch1.mp4", bv}}, "ch1 (2).mp4"},
      {"an XMeye recording", {{"ch1.mp4", xmeye}}, "ch1 (2).mp4"},
      {"recordings at the first two names",
       {{"ch1.mp4", tdvr}, {"ch1 (2).mp4", bv}},
       "ch1 (3).mp4"},
      {"an earlier conversion is replaced", {{"ch1.mp4", mp4}}, "ch1.mp4"},
      {"an empty file is replaced", {{"ch1.mp4", ""}}, "ch1.mp4"},
      {"a recording, then an earlier conversion",
       {{"ch1.mp4", tdvr}, {"ch1 (2).mp4", mp4}},
       "ch1 (2).mp4"},
  };
  // The input itself is always a recording; only what already lies at the output names varies
  // between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "ch1.avi", bv);
    for (const auto& [name, content] : c.existing) writeFile(dir / name, content);
    // Each case runs twice: outputs beside the input, and in a subfolder holding copies of the
    // same existing files, so the result does not depend on whether the output folder is the
    // input's.
    for (const char* outDir : {"", "out"}) {
      SCOPED_TRACE(*outDir ? "other folder" : "own folder");
      const std::string folder = *outDir ? dir / outDir : dir.path();
      if (*outDir) {
        mkdir(folder.c_str(), 0755);
        for (const auto& [name, content] : c.existing) writeFile(folder + "/" + name, content);
      }
      Model m;
      m.files.push_back(newFileItem(dir / "ch1.avi", "ch1.avi"));
      // An empty folder puts the output beside the input.
      m.assignOutputs({0}, *outDir ? folder : "");
      EXPECT_EQ(m.files[0].Output, folder + "/" + c.want);
    }
  }
}

// Where the folder's file system folds case (FAT, exFAT: "CAM.MP4" and
// "cam.mp4" are one file, though their inode numbers may differ), a name is
// taken in every spelling; elsewhere spellings are names of their own.
TEST(Outputs, InAFolderThatFoldsCaseEverySpellingIsOneName) {
  TempDir dir;
  for (const char* f : {"CAM.MP4", "cam.avi"}) writeFile(dir / f, "r");
  for (bool folds : {true, false}) {
    SCOPED_TRACE(folds ? "folds case" : "keeps case");
    Model m;
    std::vector<std::string> asked;
    m.foldsCase = [&](const std::string& folder) {
      asked.push_back(folder);
      return folds;
    };
    m.files.push_back(newFileItem(dir / "CAM.MP4", "CAM.MP4"));
    m.files.push_back(newFileItem(dir / "cam.avi", "cam.avi"));
    // Folding traced: row 0's plain "CAM.mp4" is the listed input "CAM.MP4", so "CAM (2).mp4"; row
    // 1's "cam.mp4" is that input too, and "cam (2).mp4" is row 0's output, so "cam (3).mp4".
    m.assignOutputs({0, 1}, "");
    EXPECT_EQ(m.files[0].Output, dir / (folds ? "CAM (2).mp4" : "CAM.mp4"));
    EXPECT_EQ(m.files[1].Output, dir / (folds ? "cam (3).mp4" : "cam.mp4"));
    ASSERT_FALSE(asked.empty());
    // The outputs lie beside their inputs, so the folder asked is dir itself.
    for (const std::string& folder : asked) EXPECT_EQ(folder, dir.path());
  }
}

// The done row is not in the batch, yet its output stays reserved, so row 1 passes over "a.mp4" to
// "a (2).mp4" and row 0's output stays as it was.
TEST(Outputs, ADoneRowKeepsItsOutput) {
  TempDir dir;
  for (const char* f : {"a.avi", "a.bkm"}) writeFile(dir / f, "r");
  Model m;
  m.files.push_back(newFileItem(dir / "a.avi", "a.avi"));
  m.files[0].Status = StatusDone;
  m.files[0].Output = dir / "a.mp4";
  m.files.push_back(newFileItem(dir / "a.bkm", "a.bkm"));
  m.assignOutputs({1}, "");
  EXPECT_EQ(m.files[0].Output, dir / "a.mp4");
  EXPECT_EQ(m.files[1].Output, dir / "a (2).mp4");
}

// A conversion engine stand-in: records every call and, when held, makes
// each call wait until the test releases it. Fails inputs listed in failing.
struct FakeEngine {
  struct Call {
    std::string in, out, aspect;
    bool enhance;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::set<std::string> failing;
  bool held = false;
  // Each Send lets one held call return; 100 slots let the test release calls ahead of time
  // without blocking.
  base::Queue<int> release{100};

  ConvertFunc func() {
    // The function refers to this engine, so the engine must outlive every call the worker makes
    // through it.
    return [this](const std::string& in, const std::string& out, const ConvertOptions& o) {
      bool fail, wait;
      {
        std::lock_guard lock(mu);
        calls.push_back({in, out, o.Aspect, o.Enhance});
        fail = failing.count(in) > 0;
        wait = held;
      }
      // Blocks the worker's thread until the test sends on release.
      if (wait) release.Receive();
      return fail ? base::Errorf("cannot convert %s", in.c_str()) : base::Error();
    };
  }
  // A copy taken under the lock, since the worker may append meanwhile.
  std::vector<std::string> inputs() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.in);
    return out;
  }
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"one.avi", "two.bkm", "three.h264"}) writeFile(dir / f, "rec");
    // The setters save the settings, so the file goes into the temporary folder.
    m.configFile = dir / "config.ini";
  }

  bool start() {
    // setOutputDir saves the settings too, and puts every output under dir/out.
    m.setOutputDir(dir / "out");
    m.convert = engine.func();
    // The lambda holds its own copy of the shared pointer, so the worker's thread may call it
    // however the fixture ends; TrySend drops a wake-up rather than block when the queue is full.
    m.invalidate = [frames = frames_] { frames->TrySend(1); };
    return m.startConversion();
  }
  // Runs frames as the window would: one per invalidation, or at the time
  // planned for the batch's next messages, draining queues.
  void frame() {
    // A planned look replaces a wake-up, since the worker sends none while a frame is planned;
    // waiting on frames_ then would wait for ever.
    if (m.progressFrame() != std::chrono::steady_clock::time_point{}) {
      std::this_thread::sleep_until(m.progressFrame());
    } else {
      ASSERT_TRUE(frames_->Receive());
    }
    // drainEvents takes the current time, so a frame after a planned look that finds nothing may
    // end the plan.
    m.drainEvents();
  }
  // running() stays true until the frame that takes the end message, or finds the queue closed.
  void runToEnd() {
    while (m.running()) frame();
  }
  // Runs frames until the row reaches the status; it never returns when the status never comes.
  void waitUntil(int row, FileStatus status) {
    while (m.files[static_cast<size_t>(row)].Status != status) frame();
  }
  std::vector<FileStatus> statuses() const {
    std::vector<FileStatus> out;
    for (const FileItem& f : m.files) out.push_back(f.Status);
    return out;
  }

  TempDir dir;
  Model m;
  FakeEngine engine;
  std::shared_ptr<base::Queue<int>> frames_ = std::make_shared<base::Queue<int>>(1000);
};

TEST_F(WorkerTest, ConvertsEveryRowAndReportsErrors) {
  m.addFiles({dir / "one.avi", dir / "two.bkm", dir / "three.h264"});
  engine.failing.insert(dir / "two.bkm");
  // Aspect and filter set before start are the ones the batch must carry.
  m.setAspect("4:3");
  m.toggleFilterG711();
  ASSERT_TRUE(start());
  EXPECT_TRUE(m.running());
  // A second start while the batch runs returns false and changes nothing.
  EXPECT_FALSE(start()) << "one batch at a time";
  // Changed after the start; the engine's calls must still show 4:3 and the filter on.
  m.setAspect("16:9");
  m.toggleFilterG711();
  runToEnd();

  EXPECT_EQ(statuses(), (std::vector<FileStatus>{StatusDone, StatusError, StatusDone}));
  EXPECT_EQ(m.files[1].ErrMsg, "cannot convert " + dir / "two.bkm");
  EXPECT_EQ(m.files[0].ErrMsg, "");
  // The queue is dropped once the batch has ended.
  EXPECT_FALSE(modelTesting::progress(m));
  ASSERT_EQ(engine.calls.size(), 3u);
  EXPECT_EQ(engine.calls[0].out, dir / "out/one.mp4");
  EXPECT_EQ(engine.calls[2].out, dir / "out/three.mp4");
  EXPECT_EQ(engine.calls[1].aspect, "4:3") << "settings changed later do not reach the batch";
  EXPECT_TRUE(engine.calls[1].enhance);

  // The next batch resets the failed row, clears its error and skips done rows.
  engine.failing.clear();
  // Only the failed row is in this batch: the done rows are skipped.
  ASSERT_TRUE(start());
  EXPECT_EQ(m.files[1].Status, StatusWaiting);
  EXPECT_EQ(m.files[1].ErrMsg, "");
  runToEnd();
  EXPECT_EQ(statuses(), (std::vector<FileStatus>{StatusDone, StatusDone, StatusDone}));
  // Three calls in the first batch and one in the second, the last for two.bkm.
  EXPECT_EQ(engine.inputs().size(), 4u);
  EXPECT_EQ(engine.inputs().back(), dir / "two.bkm");
}

// 30 rows send 61 messages (converting and an outcome for each, then the end) through an 8-slot
// queue; the worker must wait on the full queue, not drop, while frames drain it.
TEST_F(WorkerTest, ManyRowsPassTheBoundedQueueWithoutLoss) {
  std::vector<std::string> paths;
  for (int i = 0; i < 30; i++) {
    paths.push_back(dir / ("r" + std::to_string(i) + ".avi"));
    writeFile(paths.back(), "rec");
  }
  m.addFiles(paths);
  ASSERT_TRUE(start());
  runToEnd();
  EXPECT_EQ(statuses(), std::vector<FileStatus>(30, StatusDone));
}

TEST_F(WorkerTest, StopBetweenTwoFiles) {
  m.addFiles({dir / "one.avi", dir / "two.bkm"});
  engine.held = true;
  ASSERT_TRUE(start());
  // The row shows converting once the worker has sent that message, before the held engine call
  // returns.
  waitUntil(0, StatusConverting);
  m.stopConversion();
  // Released after the stop, so the stop must be honoured between files, not by cutting the
  // current one short.
  engine.release.Send(1);
  runToEnd();
  // The file being converted ran to its end and shows its outcome; the next
  // file was never started.
  EXPECT_EQ(statuses(), (std::vector<FileStatus>{StatusDone, StatusWaiting}));
  EXPECT_EQ(engine.inputs(), std::vector<std::string>{dir / "one.avi"});
  // Each batch gets a fresh stop flag, so none is left raised once this batch ends.
  EXPECT_FALSE(m.stopRequested()) << "lowered at the end of the batch";

  // The next Start converts only the row never started.
  engine.held = false;
  ASSERT_TRUE(start());
  runToEnd();
  EXPECT_EQ(statuses(), (std::vector<FileStatus>{StatusDone, StatusDone}));
  EXPECT_EQ(engine.inputs(), (std::vector<std::string>{dir / "one.avi", dir / "two.bkm"}));
}

TEST_F(WorkerTest, AStoppedBatchLeavesNoRowConverting) {
  // The interrupted file's own outcome, whichever it is.
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "fails" : "succeeds");
    // The list is cleared between runs, which is allowed only because the earlier batch has ended.
    m.doClear();
    m.addFiles({dir / "one.avi", dir / "two.bkm"});
    engine.failing.clear();
    if (fails) engine.failing.insert(dir / "one.avi");
    engine.held = true;
    ASSERT_TRUE(start());
    waitUntil(0, StatusConverting);
    m.stopConversion();
    engine.release.Send(1);
    runToEnd();
    EXPECT_EQ(statuses(),
              (std::vector<FileStatus>{fails ? StatusError : StatusDone, StatusWaiting}));
    EXPECT_EQ(m.files[0].ErrMsg, fails ? "cannot convert " + dir / "one.avi" : "");
  }
  // A batch whose queue closes while a row converts (the worker gone
  // without its outcome): that row waits again.
  m.doClear();
  m.addFiles({dir / "one.avi"});
  // A fake batch with no worker: the model's queue is replaced by one holding just a converting
  // message for row 0, then closed.
  modelTesting::setRunning(m, true);
  auto& q = modelTesting::progress(m);
  q = std::make_shared<base::Queue<convMsg>>(kProgressSlots);
  ASSERT_TRUE(q->TrySend(convMsg{0, StatusConverting, {}, false}));
  q->Close();
  m.drainEvents();
  EXPECT_FALSE(m.running());
  // q is a reference to the model's own queue pointer, which the end of the batch resets.
  EXPECT_FALSE(q);
  EXPECT_EQ(statuses(), std::vector<FileStatus>{StatusWaiting});
}

TEST(Worker, LogsOneLinePerFailedFile) {
  // 16 slots hold all seven messages (two per file plus the end), so the worker, run here on the
  // test's thread with no reader, never blocks.
  auto q = std::make_shared<base::Queue<convMsg>>(16);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ::testing::internal::CaptureStderr();
  runWorker(
      q,
      {task{0, "/rec/full.avi", "/out/full.mp4"}, task{1, "/rec/good.avi", "/out/good.mp4"},
       task{2, "/rec/bad.bkm", "/out/bad.mp4"}},
      stop, std::make_shared<std::atomic<bool>>(false), {},
      [](const std::string& in, const std::string&, const ConvertOptions&) {
        // An error text with a line break: the log must still keep it to one line, with a space in
        // its place.
        if (in == "/rec/full.avi") return base::Errorf("write: No space left\non device");
        if (in == "/rec/bad.bkm") return base::Errorf("unknown input format");
        return base::Error();
      },
      nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l.substr(std::min(l.size(), size_t(20))));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "conversion failed: /rec/full.avi: write: No space left on device",
                       "conversion failed: /rec/bad.bkm: unknown input format"}))
      << err;
}

TEST_F(WorkerTest, ProgressWakesTheWindowOnlyWhenNoFrameIsPlanned) {
  using Clock = std::chrono::steady_clock;
  m.addFiles({dir / "one.avi", dir / "two.bkm", dir / "three.h264"});
  engine.held = true;
  ASSERT_TRUE(start());
  // Counts and empties the wake-ups that have reached the window so far.
  auto wakes = [&] {
    int n = 0;
    while (frames_->TryReceive()) n++;
    return n;
  };
  // The worker sends a row's converting message before calling the engine, so n calls mean row
  // n-1's converting message has been sent.
  auto convertingRow = [&](size_t calls) {
    ASSERT_TRUE(base::testing::WaitUntil([&] { return engine.inputs().size() >= calls; },
                                         std::to_string(calls) + " calls of the engine", 10s, 1ms));
  };
  // The first message wakes the window; its frame plans the next look.
  ASSERT_TRUE(frames_->Receive());
  const Clock::time_point t = Clock::now();
  m.drainEvents(t);
  EXPECT_EQ(statuses(), (std::vector<FileStatus>{StatusConverting, StatusWaiting, StatusWaiting}));
  // A frame that took messages plans its next look one interval later.
  EXPECT_EQ(m.progressFrame(), t + kProgressFrameInterval);

  // Two messages meanwhile wake nobody, and one frame takes both.
  engine.release.Send(1);
  convertingRow(2);
  // Row 0's done and row 1's converting came while a look was planned, so neither woke the window.
  EXPECT_EQ(wakes(), 0);
  m.drainEvents(t + 5ms);
  EXPECT_EQ(statuses(), (std::vector<FileStatus>{StatusDone, StatusConverting, StatusWaiting}));
  EXPECT_EQ(m.progressFrame(), t + 5ms + kProgressFrameInterval);
  // Before the planned time a frame that finds nothing changes nothing...
  m.drainEvents(t + 6ms);
  EXPECT_EQ(m.progressFrame(), t + 5ms + kProgressFrameInterval);
  // ... at it, the plan ends, and the next message wakes the window at once.
  m.drainEvents(m.progressFrame());
  EXPECT_EQ(m.progressFrame(), Clock::time_point{});
  engine.release.Send(1);
  convertingRow(3);
  // With the flag clear, row 2's converting message wakes the window exactly once.
  EXPECT_EQ(wakes(), 1);
  m.drainEvents(Clock::now());  // the frame that wake-up brings
  engine.release.Send(1);
  runToEnd();
  EXPECT_EQ(statuses(), std::vector<FileStatus>(3, StatusDone));
  EXPECT_EQ(m.progressFrame(), Clock::time_point{}) << "no frame planned after the batch";
}

TEST_F(WorkerTest, FilesAddedDuringABatchWaitForTheNext) {
  m.addFiles({dir / "one.avi"});
  // A file the running batch is about to write cannot be listed meanwhile.
  mkdir((dir / "out").c_str(), 0755);
  writeFile(dir / "out/one.mp4", "old output");
  engine.held = true;
  ASSERT_TRUE(start());
  // two.bkm is listed but waits; out/one.mp4 is refused, since the running batch is about to write
  // it.
  m.addFiles({dir / "two.bkm", dir / "out/one.mp4"});
  EXPECT_EQ(m.files.size(), 2u);
  m.doClear();
  // Clearing is refused as well; the list keeps both rows.
  EXPECT_EQ(m.files.size(), 2u) << "no clearing while a batch runs";
  engine.release.Send(1);
  runToEnd();
  // The row added during the batch was not in it, so it still waits and the engine saw only
  // one.avi.
  EXPECT_EQ(statuses(), (std::vector<FileStatus>{StatusDone, StatusWaiting}));
  EXPECT_EQ(engine.inputs(), std::vector<std::string>{dir / "one.avi"});

  // Once written, the output may be listed; its own output gets a new name.
  m.addFiles({dir / "out/one.mp4"});
  ASSERT_EQ(m.files.size(), 3u);
  engine.held = false;
  ASSERT_TRUE(start());
  runToEnd();
  // Its plain output is itself, which is also row 0's reserved output, so it gets "(2)".
  EXPECT_EQ(m.files[2].Output, dir / "out/one (2).mp4");
}

// Each row's conversion is told what it may replace (what was at its output
// when the batch started) and the names to take instead, passing over the
// other rows' outputs; the name its MP4 took becomes the row's output, which
// later rows pass over in turn.
TEST_F(WorkerTest, TheRowKnowsWhereItsMP4Went) {
  // Same base name as one.avi, so the two rows compete for out/one.mp4.
  writeFile(dir / "one.h264", "rec");
  mkdir((dir / "out").c_str(), 0755);
  // A file that is no recording: the first row's conversion may replace it.
  writeFile(dir / "out/one.mp4", "an earlier conversion");
  m.addFiles({dir / "one.avi", dir / "two.bkm", dir / "one.h264"});
  std::mutex mu;
  std::map<std::string, bool> replaceable;
  m.setOutputDir(dir / "out");
  m.invalidate = [frames = frames_] { frames->TrySend(1); };
  m.convert = [&](const std::string& in, const std::string& out, const ConvertOptions& o) {
    if (o.Name == nullptr) return base::Error("no output name rules");
    {
      std::lock_guard lock(mu);
      // Records, per output, whether a file was there to replace when the batch started.
      replaceable[baseName(out)] = o.Name->Replaceable.has_value();
    }
    // As the engine does when another program wrote the output meanwhile.
    if (in == dir / "one.avi") o.Name->Final = o.Name->Next();
    return base::Error();
  };
  ASSERT_TRUE(m.startConversion());
  runToEnd();
  EXPECT_EQ(statuses(), (std::vector<FileStatus>{StatusDone, StatusDone, StatusDone}));
  // Only out/one.mp4 existed at the start; the other rows' names were free.
  EXPECT_EQ(replaceable, (std::map<std::string, bool>{
                             {"one.mp4", true}, {"two.mp4", false}, {"one (2).mp4", false}}));
  EXPECT_EQ(m.files[0].Output, dir / "out/one (3).mp4") << "(2) is another row's";
  EXPECT_EQ(m.files[1].Output, dir / "out/two.mp4");
  EXPECT_EQ(m.files[2].Output, dir / "out/one (2).mp4");

  // out/one.mp4 is no row's output any more (row 0's MP4 went to "(3)"), so it may be listed.
  m.addFiles({dir / "out/one.mp4"});
  ASSERT_EQ(m.files.size(), 4u);
  ASSERT_TRUE(m.startConversion());
  runToEnd();
  // Its plain name is itself; "(2)" and "(3)" are done rows' outputs, so it takes "(4)".
  EXPECT_EQ(m.files[3].Output, dir / "out/one (4).mp4");
}

TEST_F(WorkerTest, ABatchOfDoneRowsEndsAtTheNextFrame) {
  // With an empty list, nothing starts.
  EXPECT_FALSE(start()) << "an empty list starts nothing";
  m.addFiles({dir / "one.avi"});
  m.files[0].Status = StatusDone;
  // A batch with no rows not done still starts; its worker sends only the end message, which the
  // next frame takes.
  ASSERT_TRUE(start());
  runToEnd();
  EXPECT_EQ(m.files[0].Status, StatusDone);
  EXPECT_TRUE(engine.inputs().empty());
}

TEST_F(WorkerTest, DialogResultsArriveOnTheirQueues) {
  // A stand-in dialog that answers only when the test opens its gate (a
  // FIFO), so the second request meets an open dialog.
  mkdir((dir / "bin").c_str(), 0755);
  ASSERT_EQ(mkfifo((dir / "gate").c_str(), 0644), 0);
  writeFile(dir / "bin/kdialog",
            "#!/bin/sh\n"
            "read -r answer < \"$KM_GATE\"\n"
            "printf '%s\\n' \"$@\" > \"$KM_LOG\"\n"
            "printf '%s\\r\\n' \"$answer\"\n",
            0755);
  testing::ScopedEnv path("PATH", (dir / "bin").c_str());
  testing::ScopedEnv gate("KM_GATE", (dir / "gate").c_str());
  testing::ScopedEnv log("KM_LOG", (dir / "args").c_str());
  m.invalidate = [frames = frames_] { frames->TrySend(1); };
  // The program's process id while it runs, 0 once it has ended.
  std::mutex mu;
  std::vector<int> attached;
  m.attachDialog = [&](int pid) {
    std::lock_guard l(mu);
    attached.push_back(pid);
  };
  // True when exactly one program was attached and then released with 0; clears the record for the
  // next dialog.
  auto attachedOne = [&] {
    std::lock_guard l(mu);
    const bool ok = attached.size() == 2 && attached[0] > 0 && attached[1] == 0;
    attached.clear();
    return ok;
  };
  // English, so the title argument checked below reads "Select files to convert".
  m.setLang(LangEN);

  m.doAddFiles();
  EXPECT_TRUE(m.dialogActive());
  // The file dialog is still open, so the folder request is refused and no folder result queue is
  // made.
  m.doChooseStorage();
  EXPECT_FALSE(modelTesting::holdsFolderResult(m)) << "one dialog at a time";
  // Opens the gate: the script reads this line and returns it as the chosen file.
  testing::writeFile(dir / "gate", dir / "one.avi");
  while (m.dialogActive()) frame();
  // The answered path is added even though it ended with a carriage return.
  EXPECT_EQ(m.files.size(), 1u);
  EXPECT_FALSE(modelTesting::holdsAddResult(m));
  EXPECT_TRUE(attachedOne()) << "the window attaches the program, then forgets it";
  EXPECT_NE(testing::readFile(dir / "args")->find("Select files to convert\n"), std::string::npos);

  m.setOutputDir("-old");
  m.doChooseStorage();
  testing::writeFile(dir / "gate", "/mnt/new");
  while (m.dialogActive()) frame();
  EXPECT_TRUE(attachedOne());
  EXPECT_EQ(m.outputDir(), "/mnt/new");
  EXPECT_EQ(testing::readFile(dir / "args"),
            "--getexistingdirectory\n./-old\n--title\nSave path\n");
  // Taking the dialog's folder also saves the settings.
  EXPECT_NE(testing::readFile(m.configFile)->find("\noutput_dir=/mnt/new\n"), std::string::npos)
      << "the new folder is saved";

  // A cancelled dialog changes nothing.
  writeFile(dir / "bin/kdialog", "#!/bin/sh\nread -r answer < \"$KM_GATE\"\nexit 1\n", 0755);
  m.doChooseStorage();
  testing::writeFile(dir / "gate", "x");
  while (m.dialogActive()) frame();
  EXPECT_TRUE(attachedOne());
  EXPECT_EQ(m.outputDir(), "/mnt/new");
}

TEST_F(WorkerTest, EndingTheDialogEndsItsProgramAndDropsItsResult) {
  struct Case {
    const char* label;
    const char* script;
    bool folder;
    // The trap case must take at least kDialogEndTimeout, the wait before SIGKILL.
    std::chrono::milliseconds atLeast;  // how long the end takes at least
  } cases[] = {
      {"the file dialog ends on SIGTERM", "", false, 0ms},
      {"the folder dialog ends on SIGTERM", "", true, 0ms},
      {"one that ignores it is killed", "trap '' TERM\n", true, Model::kDialogEndTimeout},
  };
  mkdir((dir / "bin").c_str(), 0755);
  testing::ScopedEnv path("PATH", (dir / "bin").c_str());
  // The stand-in's own signal: it has set itself up (the trap is in place).
  testing::ScopedEnv ready("KM_READY", (dir / "ready").c_str());
  m.invalidate = [frames = frames_] { frames->TrySend(1); };
  std::atomic<int> pid{-1};
  m.attachDialog = [&](int p) { pid = p; };
  const std::string before = m.outputDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removed before each case, so the wait below sees this case's script, not the last one's.
    unlink((dir / "ready").c_str());
    // A dialog that would answer only after a minute.
    writeFile(
        dir / "bin/zenity",
        std::string("#!/bin/sh\n") + c.script + ": > \"$KM_READY\"\n/bin/sleep 60\necho /x.avi\n",
        0755);
    if (c.folder) {
      m.doChooseStorage();
    } else {
      m.doAddFiles();
    }
    ASSERT_TRUE(m.dialogActive());
    ASSERT_TRUE(base::testing::WaitUntil([&] { return pid > 0; }, "the dialog to start", 10s, 5ms));
    const int dialog = pid;
    // Waits for the script itself, not just its process, so a trap is in place before endDialog
    // signals.
    ASSERT_TRUE(base::testing::WaitUntil([&] { return access((dir / "ready").c_str(), F_OK) == 0; },
                                         "the dialog's script to start", 10s, 5ms));
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    m.endDialog();
    const auto took = std::chrono::steady_clock::now() - start;
    // Ending a dialog on purpose writes nothing on standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a dialog ended on purpose";
    EXPECT_GE(took, c.atLeast);
    // The upper bound grows with LoadFactor so a slow machine does not fail the timing.
    EXPECT_LT(took, c.atLeast + 5s * base::testing::LoadFactor());
    EXPECT_FALSE(m.dialogActive());
    EXPECT_FALSE(modelTesting::holdsDialog(m));
    // The whole group is gone, the sleep too (which, orphaned, is reaped by
    // init: allow it a moment).
    EXPECT_TRUE(base::testing::WaitUntil([&] { return kill(-dialog, 0) != 0 && pid == 0; },
                                         "the dialog's group to end", 5s, 10ms));
    EXPECT_NE(kill(-dialog, 0), 0) << "the dialog's group still runs";
    EXPECT_EQ(pid, 0) << "the window still attaches the ended program";
    pid = -1;
    // The dialog's result was dropped: a later frame adds no file and keeps the output folder.
    m.drainEvents();
    EXPECT_EQ(m.files.size(), 0u);
    EXPECT_EQ(m.outputDir(), before);
  }
  m.endDialog();  // without a dialog: nothing
}

TEST(Model, SettingsAndTheme) {
  TempDir dir;
  Model m;
  savedSettings s;
  s.lang = LangEN;
  s.dark = true;
  s.aspect = "16:9";
  s.outputDir = "/v";
  m.configFile = dir / "config.ini";
  m.applySettings(s);
  EXPECT_EQ(m.pal(), darkPalette);
  // applySettings takes the settings without saving, so no settings file exists yet.
  EXPECT_FALSE(testing::readFile(m.configFile)) << "the settings read are not written back";
  // Each setter changes its setting and saves them all, in the order of the
  // menu's entries.
  struct Step {
    const char* name;
    std::function<void()> set;
    const char* want;
  } steps[] = {
      {"theme", [&] { m.toggleTheme(); },
       "lang=en\ndark=false\naspect=16:9\nfilter_g711=false\noutput_dir=/v\n"},
      {"language", [&] { m.setLang(LangRU); },
       "lang=ru\ndark=false\naspect=16:9\nfilter_g711=false\noutput_dir=/v\n"},
      {"aspect", [&] { m.setAspect("4:3"); },
       "lang=ru\ndark=false\naspect=4:3\nfilter_g711=false\noutput_dir=/v\n"},
      {"original aspect", [&] { m.setAspect(""); },
       "lang=ru\ndark=false\naspect=\nfilter_g711=false\noutput_dir=/v\n"},
      {"filter", [&] { m.toggleFilterG711(); },
       "lang=ru\ndark=false\naspect=\nfilter_g711=true\noutput_dir=/v\n"},
      {"output folder", [&] { m.setOutputDir("/mnt/rec"); },
       "lang=ru\ndark=false\naspect=\nfilter_g711=true\noutput_dir=/mnt/rec\n"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    // The first step finds no file; each later one removes the last save, so every step's content
    // comes from its own save alone.
    ASSERT_EQ(unlink(m.configFile.c_str()) == 0, st.name != steps[0].name);
    st.set();
    // Each save writes every setting in full, one section header first.
    EXPECT_EQ(testing::readFile(m.configFile), std::string("[kmconverter]\n") + st.want);
  }
  EXPECT_EQ(m.pal(), lightPalette);
  EXPECT_EQ(m.lang(), LangRU);
  EXPECT_EQ(m.aspect(), "");
  EXPECT_TRUE(m.filterG711());
  EXPECT_EQ(m.outputDir(), "/mnt/rec");
  // A save that fails says so, in one line.
  m.configFile = dir / "missing/config.ini";
  ::testing::internal::CaptureStderr();
  m.toggleTheme();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("settings: not saved: open " + dir / "missing/"), std::string::npos) << err;
  // The setting changed though the save failed: true again after the second toggle.
  EXPECT_TRUE(m.dark()) << "the setting holds for this run";
  // The drop's paths go in one bracket, separated by single spaces and kept as they are, spaces
  // included.
  EXPECT_EQ(dropLogLine({"/a b.avi", "/c.mp4"}), "DndEvent: [/a b.avi /c.mp4]");
}

// The pacing of progress frames alone: what the worker's wake-ups reach the
// window, and when the next look at the queue is planned.
TEST(ProgressPacer, WakesOnlyWhenNoFrameIsPlanned) {
  using Clock = progressPacer::Clock;
  using namespace std::chrono_literals;
  const Clock::time_point t0 = Clock::now();
  const auto interval = kProgressFrameInterval;
  // w: the worker's wake-up after a message; T: a frame at the time that
  // took messages; I: a frame at the time that found none, and whether it
  // must then look again; S: the batch's end.
  struct Op {
    char kind;
    std::chrono::nanoseconds at = 0ns;
    bool again = false;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    int wakes;                      // the window's invalidations
    std::chrono::nanoseconds plan;  // the planned look, from t0; -1 for none
  } cases[] = {
      {"the first message wakes", {{'w'}}, 1, -1ns},
      {"one wake-up until a frame takes the messages", {{'w'}, {'w'}, {'w'}}, 1, -1ns},
      {"a frame that takes plans the next look", {{'w'}, {'T', 0ns}}, 1, interval},
      {"messages meanwhile wake nobody", {{'w'}, {'T', 0ns}, {'w'}, {'w'}}, 1, interval},
      {"a frame before the plan changes nothing",
       {{'w'}, {'T', 0ns}, {'I', 5ms, false}, {'w'}},
       1,
       interval},
      {"the planned look that finds nothing ends the plan",
       {{'w'}, {'T', 0ns}, {'I', interval, true}},
       1,
       -1ns},
      {"then the next message wakes at once",
       {{'w'}, {'T', 0ns}, {'I', interval, true}, {'w'}},
       2,
       -1ns},
      {"a message taken before its wake-up needs none", {{'T', 0ns}, {'w'}}, 0, interval},
      {"an idle frame with nothing planned asks to look again", {{'I', 0ns, true}, {'w'}}, 1, -1ns},
      {"the end drops the plan", {{'w'}, {'T', 0ns}, {'S'}}, 1, -1ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    progressPacer p;
    int wakes = 0;
    // The function a batch's worker would call after each message; wakes counts what reaches the
    // window.
    InvalidateFunc wake = p.start([&] { wakes++; });
    for (const Op& op : c.ops) {
      switch (op.kind) {
        case 'w':
          wake();
          break;
        case 'T':
          p.took(t0 + op.at);
          break;
        case 'I':
          // idle returns true only when no look is planned any more; the caller must then look at
          // the queue once more.
          EXPECT_EQ(p.idle(t0 + op.at), op.again) << "at " << op.at.count();
          break;
        case 'S':
          p.stop();
          break;
      }
    }
    EXPECT_EQ(wakes, c.wakes);
    // A negative plan in a case stands for no planned look, the zero time.
    EXPECT_EQ(p.frame(), c.plan < 0ns ? Clock::time_point{} : t0 + c.plan);
  }
  // A new batch starts afresh, and the last batch's worker cannot wake it.
  progressPacer p;
  int first = 0, second = 0;
  InvalidateFunc old = p.start([&] { first++; });
  // The old batch's message wakes the window, and a frame takes it, setting the flag.
  old();
  p.took(t0);
  // start plans no frame and gives the new batch a fresh flag, clear, for its own function.
  InvalidateFunc now = p.start([&] { second++; });
  EXPECT_EQ(p.frame(), Clock::time_point{});
  // The old batch's function reaches only its own counter, which stays at 1; the new batch's first
  // message wakes its own window.
  old();
  now();
  EXPECT_EQ(first, 1) << "the new batch cleared the old one's flag";
  EXPECT_EQ(second, 1);
  // An empty invalidation gives an empty function, so the worker has nothing to call.
  EXPECT_FALSE(progressPacer().start(nullptr));
}

TEST(Worker, ClosesTheQueueOnEveryWayOut) {
  struct Case {
    const char* name;
    bool stopFirst;
    size_t messages;
  } cases[] = {{"to the end", false, 3}, {"stopped before the first file", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = std::make_shared<base::Queue<convMsg>>(kProgressSlots);
    // A stop raised before the first file makes the worker return with no message at all, yet the
    // queue must still be closed.
    auto stop = std::make_shared<std::atomic<bool>>(c.stopFirst);
    runWorker(
        q, {task{0, "/in.avi", "/in.mp4"}}, stop, std::make_shared<std::atomic<bool>>(false), {},
        [](const std::string&, const std::string&, const ConvertOptions&) { return base::Error(); },
        nullptr);
    std::vector<convMsg> got;
    while (auto msg = q->TryReceive()) got.push_back(*msg);
    // Done: closed and emptied, so the model's drain would end the batch.
    EXPECT_TRUE(q->Done());
    ASSERT_EQ(got.size(), c.messages);
    if (!got.empty()) {
      EXPECT_EQ(got[0].status, StatusConverting);
      EXPECT_EQ(got[1].status, StatusDone);
      // The end message comes last, with index -1 and done set.
      EXPECT_TRUE(got[2].done);
      EXPECT_EQ(got[2].index, -1);
    }
  }
}

TEST_F(WorkerTest, TheEngineReportsItsErrorsOnTheRows) {
  writeFile(dir / "text.avi", "not a recording");
  m.addFiles({dir / "text.avi"});
  m.invalidate = [frames = frames_] { frames->TrySend(1); };
  ASSERT_TRUE(m.startConversion()) << "with the engine, the default conversion";
  runToEnd();
  EXPECT_EQ(m.files[0].Status, StatusError);
  EXPECT_EQ(m.files[0].ErrMsg, "unknown input format");
}

}  // namespace
}  // namespace kmconverter

namespace kmconverter {
namespace {

TEST_F(WorkerTest, AbandoningCancelsTheCurrentFileAndWaitsUntilItIsGone) {
  struct Case {
    const char* name;
    int quickRows;  // converted at once before the one that waits to be cancelled
  } cases[] = {{"the worker is converting", 0},
               {"the worker waits on a full queue", int(kProgressSlots) * 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A model of its own, not the fixture's, so the fixture's engine and settings file are not
    // involved.
    Model m;
    std::vector<std::string> inputs;
    for (int i = 0; i <= c.quickRows; i++) {
      inputs.push_back(dir / ("r" + std::to_string(i) + ".avi"));
      writeFile(inputs.back(), "rec");
    }
    m.addFiles(inputs);
    savedSettings settings;
    settings.outputDir = dir / "out";
    // applySettings sets the folder without saving, and this model has no configFile of its own.
    m.applySettings(settings);
    std::atomic<bool> waiting{false}, cancelled{false}, returned{false};
    const std::string last = inputs.back();
    // Every file but the last converts at once; the last waits until the batch is cancelled.
    m.convert = [&](const std::string& in, const std::string&, const ConvertOptions& o) {
      if (in == last) {
        waiting = true;
        // Held until cancelled; a cancel that never comes fails the test
        // (the file then ends without one).
        const base::testing::Deadline deadline(std::chrono::seconds(30));
        while ((o.Cancel == nullptr || !o.Cancel->load()) && !deadline.Expired()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        cancelled = o.Cancel != nullptr && o.Cancel->load();
      }
      if (in == last) returned = true;
      // The last file ends with the cancelled error, which must not be logged as a failure.
      return in == last ? base::CancelledError() : base::Error();
    };
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(m.startConversion());
    if (c.quickRows == 0) {
      ASSERT_TRUE(base::testing::WaitUntil([&] { return waiting.load(); },
                                           "the last file's conversion to start", 10s, 1ms));
      // A stop alone lets the file finish.
      m.stopConversion();
      // The stop alone leaves the file running: 20 ms later it has seen no cancel.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(cancelled);
    } else {
      // Nobody drains: the worker blocks on its queue after kProgressSlots
      // messages.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Must return only once the worker has given up: either its cancelled file returned, or its
    // blocked send was released.
    m.abandonConversion();
    // The file in progress has returned; a stopped batch starts no other.
    EXPECT_EQ(returned.load(), c.quickRows == 0) << "the worker was still at work";
    EXPECT_EQ(cancelled.load(), c.quickRows == 0);
    EXPECT_FALSE(m.running());
    EXPECT_EQ(modelTesting::progress(m), nullptr);
    // Nothing on standard error: the cancelled file is not counted as failed, and the blocked case
    // had no failures.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a cancelled file is no failure";
    m.abandonConversion();  // nothing without a batch
  }
}

}  // namespace
}  // namespace kmconverter
