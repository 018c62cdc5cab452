#include "converter/leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/testing.h"

namespace converter::internal {
namespace {

TEST(PartialFileNameTest, OnlyTheMediaLibrarysPattern) {
  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {".cam1.mp4.a1b2c3d4.part", true},
      {"..mp4.abcdefgh.part", true},  // the output of an input named ".avi"
      {".a b (2).mp4.00000000.part", true},
      {"cam1.mp4.a1b2c3d4.part", false},   // not hidden
      {".cam1.mp4.A1B2C3D4.part", false},  // not the library's alphabet
      {".cam1.mp4.a1b2c3d.part", false},   // seven characters
      {".cam1.avi.a1b2c3d4.part", false},  // not an MP4
      {".mp4.a1b2c3d4.part", false},
      {".cam1.mp4.part", false},
      {".cam1.mp4.a1b2c3d4.partial", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPartialFileName(c.name), c.want);
  }
}

// The fixture of the scans: a private $TMPDIR and output folder.
class StaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(tmp_);
    std::filesystem::create_directory(out_);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    unsetenv("TMPDIR");
  }

  // A partial file, locked on a descriptor that the caller keeps.
  base::UniqueFd lockedPart(const std::string& name) {
    base::UniqueFd fd(open((out_ + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_EQ(flock(fd.get(), LOCK_EX), 0);
    return fd;
  }

  // A child process that makes a temporary folder and a locked partial file
  // named part and reports the folder's name; it then either waits to be
  // killed (alive) or ends without removing anything, as a killed run does.
  std::string child(const std::string& part, bool alive) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      auto dir = TempDir::Create(Format::XMeye);
      if (!dir.ok()) _exit(1);
      base::UniqueFd fd = lockedPart(part);
      std::ofstream(dir->path() + "/video.h264") << "stream";
      std::string name = std::filesystem::path(dir->path()).filename();
      if (write(fds[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) _exit(1);
      close(fds[1]);
      if (alive) pause();
      _exit(0);  // no destructor runs
    }
    close(fds[1]);
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    EXPECT_GT(n, 0);
    if (alive) {
      children_.push_back(pid);
    } else {
      waitpid(pid, nullptr, 0);
    }
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }

  bool inTmp(const std::string& name) const { return std::filesystem::exists(tmp_ + "/" + name); }
  bool inOut(const std::string& name) const {
    return std::filesystem::symlink_status(out_ + "/" + name).type() !=
           std::filesystem::file_type::not_found;
  }

  base::testing::TempDir folder_;
  std::string tmp_ = folder_ / "tmp";
  std::string out_ = folder_ / "out";
  std::vector<pid_t> children_;
};

TEST_F(StaleTest, TheScansRemoveOnlyWhatNoLiveProcessHolds) {
  const std::string live = child(".live.mp4.aaaaaaaa.part", true);
  const std::string dead = child(".dead.mp4.bbbbbbbb.part", false);
  // This process's own are as live as another's.
  auto own = TempDir::Create(Format::BV);
  ASSERT_TRUE(own.ok());
  base::UniqueFd ownPart = lockedPart(".own.mp4.cccccccc.part");
  // Left unlocked: a killed run's folder of each kind and its partial file,
  // and what only looks like them.
  for (const char* d : {"kmconverter-bv-x1", "kmconverter-td-x2", "kmconverter-other-x3"}) {
    std::filesystem::create_directories(tmp_ + "/" + d + "/sub");
  }
  for (const char* f : {".stale.mp4.dddddddd.part", "notes.part", ".cam.avi.eeeeeeee.part"}) {
    std::ofstream(out_ + "/" + f) << "x";
  }
  std::filesystem::create_directory(folder_ / "elsewhere");
  std::ofstream(folder_ / "elsewhere/keep") << "k";
  std::filesystem::create_directory_symlink(folder_ / "elsewhere", tmp_ + "/kmconverter-xm-link");
  std::filesystem::create_symlink(folder_ / "elsewhere/keep", out_ + "/.ln.mp4.ffffffff.part");
  ASSERT_EQ(mkfifo((out_ + "/.fifo.mp4.gggggggg.part").c_str(), 0600), 0);

  RemoveStaleTempDirs();
  RemoveStalePartialFiles(out_);

  const struct {
    std::string name;
    bool inTmp;  // else in the output folder
    bool kept;
  } want[] = {
      {live, true, true},
      {".live.mp4.aaaaaaaa.part", false, true},
      {dead, true, false},
      {".dead.mp4.bbbbbbbb.part", false, false},
      {std::filesystem::path(own->path()).filename(), true, true},
      {".own.mp4.cccccccc.part", false, true},
      {"kmconverter-bv-x1", true, false},
      {"kmconverter-td-x2", true, false},
      {"kmconverter-other-x3", true, true},
      {"kmconverter-xm-link", true, true},
      {".stale.mp4.dddddddd.part", false, false},
      {"notes.part", false, true},
      {".cam.avi.eeeeeeee.part", false, true},
      {".ln.mp4.ffffffff.part", false, true},
      {".fifo.mp4.gggggggg.part", false, true},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(w.inTmp ? inTmp(w.name) : inOut(w.name), w.kept);
  }
  EXPECT_TRUE(std::filesystem::exists(folder_ / "elsewhere/keep"));

  // Once the live child is gone, its files are stale too.
  kill(children_[0], SIGKILL);
  waitpid(children_[0], nullptr, 0);
  children_.clear();
  RemoveStaleTempDirs();
  RemoveStalePartialFiles(out_);
  EXPECT_FALSE(inTmp(live));
  EXPECT_FALSE(inOut(".live.mp4.aaaaaaaa.part"));
  EXPECT_TRUE(inTmp(std::filesystem::path(own->path()).filename()));
  EXPECT_TRUE(inOut(".own.mp4.cccccccc.part"));
}

TEST_F(StaleTest, ATempDirIsLockedForItsLifeAndRemovedWithItsFiles) {
  std::string path;
  {
    auto dir = TempDir::Create(Format::TDVR);
    ASSERT_TRUE(dir.ok());
    path = dir->path();
    EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("kmconverter-td-"))
        << path;
    std::ofstream(path + "/audio.alaw") << "a";
    TempDir moved = std::move(*dir);
    base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(flock(fd.get(), LOCK_EX | LOCK_NB), -1) << "not locked";
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(TempDir::Create(Format::Unknown).ok());
}

}  // namespace
}  // namespace converter::internal
