#include "kmconverter/model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "kmconverter/filedialog_linux.h"

namespace kmconverter {
namespace {

// The identity of an existing file, through symbolic links.
struct FileId {
  dev_t dev;
  ino_t ino;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

bool fileId(const std::string& path, FileId* id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

// The names and on-disk identities that an output must not take. In a
// folder whose file system folds case, a name is taken in every spelling.
class Reserved {
 public:
  explicit Reserved(FoldsCaseFunc foldsCase) : foldsCase_(std::move(foldsCase)) {}

  void add(const std::string& path) {
    std::string abs = absolutePath(path);
    folded_.insert(foldedName(abs));
    names_.insert(std::move(abs));
    FileId id;
    if (fileId(path, &id)) ids_.insert(id);
  }
  bool has(const std::string& path) const {
    const std::string abs = absolutePath(path);
    if (names_.count(abs)) return true;
    FileId id;
    if (fileId(path, &id) && ids_.count(id)) return true;
    return foldsCase_ && folded_.count(foldedName(abs)) && foldsCase_(base::DirName(abs));
  }

 private:
  // The folder as it stands and the name case-folded: a folder's own case
  // counts on the file system above it.
  static std::string foldedName(const std::string& abs) {
    return base::DirName(abs) + "/" + converter::FoldCase(baseName(abs));
  }

  FoldsCaseFunc foldsCase_;
  std::unordered_set<std::string> names_;
  std::unordered_set<std::string> folded_;
  std::set<FileId> ids_;
};

// The one way the reserved names are made: every listed input when inputs
// is set, and the output of each row that output(row) picks.
std::shared_ptr<Reserved> reservedNames(const std::vector<FileItem>& files,
                                        const FoldsCaseFunc& foldsCase, bool inputs,
                                        const std::function<bool(size_t row)>& output) {
  auto reserved = std::make_shared<Reserved>(foldsCase);
  for (size_t i = 0; i < files.size(); i++) {
    if (inputs) reserved->add(files[i].Path);
    if (!files[i].Output.empty() && output(i)) reserved->add(files[i].Output);
  }
  return reserved;
}

// True when path begins like an ISO BMFF file (ISO/IEC 14496-12: the first
// box is "ftyp"), as every MP4 file this program writes does.
bool isoBmff(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  char head[8];
  ssize_t n;
  do {
    n = pread(fd.get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  return n == sizeof head && std::string_view(head + 4, 4) == "ftyp";
}

// True when an existing file at path is a recording the engine could
// convert: one the user may keep beside its conversions (a TDVR recording is
// an ".mp4" file itself), which an output must never replace. An earlier
// conversion's MP4 is not one, even when its media data happens to hold
// bytes that look like an XMeye packet start.
bool isRecording(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return converter::DetectFormat(path) != converter::Format::Unknown && !isoBmff(path);
}

// The names for a row's MP4 when its own is taken at the end of its
// conversion (another program wrote there meanwhile): the numbered names
// after it, passing over every name reserved when the batch started (the
// listed inputs and the rows' outputs), so that it never takes a later
// row's. Each call gives the next; where a file exists, the engine's rename
// that never replaces passes it over.
std::function<std::string()> nextNames(std::shared_ptr<const Reserved> reserved, std::string input,
                                       std::string outDir) {
  return [reserved = std::move(reserved), input = std::move(input), outDir = std::move(outDir),
          n = 1]() mutable {
    for (;;) {
      std::string out = numberedOutputPath(input, outDir, ++n);
      if (!reserved->has(out)) return out;
    }
  };
}

}  // namespace

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return base::CleanPath(path);
  auto wd = base::WorkingDir();
  std::string cwd = wd.ok() ? *wd : std::string();
  cwd += '/';
  cwd += path;
  return base::CleanPath(cwd);
}

bool acceptedExt(std::string_view path) { return converter::IsRecordingName(path); }

std::string humanSize(int64_t bytes) {
  char buf[64];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%" PRId64 " B", bytes);
    return buf;
  }
  int64_t div = 1024;
  int exp = 0;
  for (int64_t q = bytes / 1024; q >= 1024; q /= 1024) {
    div *= 1024;
    exp++;
  }
  std::snprintf(buf, sizeof buf, "%.1f %cB", static_cast<double>(bytes) / static_cast<double>(div),
                "KMGTPE"[exp]);
  return buf;
}

std::string outputPath(std::string_view input, std::string_view outDir) {
  std::string folder = outDir.empty() ? base::DirName(input) : std::string(outDir);
  std::string name = baseName(input);
  std::string_view ext = base::Extension(input);
  if (!ext.empty() && name.size() >= ext.size() &&
      std::string_view(name).substr(name.size() - ext.size()) == ext) {
    name.resize(name.size() - ext.size());
  }
  name += ".mp4";
  return base::CleanPath(folder + "/" + name);
}

std::string numberedOutputPath(std::string_view input, std::string_view outDir, int n) {
  return converter::NumberedOutputName(outputPath(input, outDir), n);
}

std::string_view FileItem::statusText(const UIStrings& s) const {
  switch (Status) {
    case StatusConverting:
      return s.LabelConverting;
    case StatusDone:
      return s.LabelReady;
    case StatusError:
      return s.LabelError;
    default:
      return s.LabelWaiting;
  }
}

FileItem newFileItem(std::string path, std::string name) {
  FileItem item;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) item.Size = st.st_size;
  item.Path = std::move(path);
  item.Name = std::move(name);
  return item;
}

void Model::addFiles(const std::vector<std::string>& paths) {
  std::unordered_set<std::string> seen;
  for (const FileItem& f : files) seen.insert(f.Path);
  // Outputs the running batch has yet to write: listing one as an input
  // would let the batch write over a listed input.
  std::shared_ptr<const Reserved> pending;
  if (running()) {
    pending = reservedNames(files, foldsCase, false, [&](size_t i) {
      return files[i].Status == StatusWaiting || files[i].Status == StatusConverting;
    });
  }
  for (const std::string& entry : paths) {
    std::string path(base::TrimSpace(entry));
    if (path.empty() || seen.count(path) || !acceptedExt(path)) continue;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (pending && pending->has(path)) continue;
    std::string name = baseName(path);
    seen.insert(path);
    files.push_back(newFileItem(std::move(path), std::move(name)));
  }
}

void Model::removeSelected() {
  if (running() || selected < 0 || static_cast<size_t>(selected) >= files.size()) return;
  files.erase(files.begin() + selected);
  if (static_cast<size_t>(selected) >= files.size()) selected = static_cast<int>(files.size()) - 1;
  if (invalidate) invalidate();
}

void Model::applySettings(const savedSettings& s) {
  lang_ = s.lang;
  dark_ = s.dark;
  aspect_ = s.aspect;
  filterG711_ = s.filterG711;
  outputDir_ = s.outputDir;
  pal_ = paletteFor(dark_);
}

void Model::setLang(Lang l) {
  lang_ = l;
  persist();
}

void Model::toggleTheme() {
  dark_ = !dark_;
  pal_ = paletteFor(dark_);
  persist();
}

void Model::setAspect(std::string aspect) {
  aspect_ = std::move(aspect);
  persist();
}

void Model::toggleFilterG711() {
  filterG711_ = !filterG711_;
  persist();
}

void Model::setOutputDir(std::string dir) {
  outputDir_ = std::move(dir);
  persist();
}

void Model::persist() const {
  const std::string path = configFile.empty() ? configPath() : configFile;
  if (base::Error err = saveConfigTo(path, lang_, dark_, aspect_, filterG711_, outputDir_)) {
    base::LogLine("settings: not saved: " + err.Message());
  }
}

void Model::endDialog() {
  if (!dialogActive() || !dialogProc_) return;
  dialogProc_->terminate(SIGTERM);
  if (!dialogProc_->waitReaped(kDialogEndTimeout)) {
    dialogProc_->terminate(SIGKILL);
    if (!dialogProc_->waitReaped(kDialogEndTimeout)) {
      base::LogLine("file dialog: the dialog program did not end");
    }
  }
  addResult_.reset();
  folderResult_.reset();
  dialogProc_.reset();
}

template <typename T, typename Dialog>
void Model::openDialog(std::shared_ptr<base::Queue<T>>& q, Dialog dialog) {
  q = std::make_shared<base::Queue<T>>(1);
  // The window attaches the program's windows from when it runs until it
  // has ended, before its result can reach the UI thread (and a next dialog
  // start).
  dialogProc_ = std::make_shared<ChildProcess>(attachDialog);
  auto run = [q, dialog = std::move(dialog), proc = dialogProc_, attach = attachDialog,
              inv = invalidate] {
    T result = dialog(proc.get());
    if (attach) attach(0);
    q->TrySend(std::move(result));
    if (inv) inv();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    // No thread for the dialog: an empty result, as for a dialog that failed.
    dialogProc_->setReaped();
    q->TrySend({});
    if (invalidate) invalidate();
  }
}

void Model::doAddFiles() {
  if (dialogActive()) return;
  openDialog(addResult_, [title = std::string(tr(lang_).SelectFiles)](ChildProcess* proc) {
    return openFileDialog(title, proc);
  });
}

void Model::doChooseStorage() {
  if (dialogActive()) return;
  openDialog(folderResult_,
             [title = std::string(tr(lang_).SavePath), start = outputDir_](ChildProcess* proc) {
               return openFolderDialog(title, start, proc);
             });
}

void Model::drainEvents(std::chrono::steady_clock::time_point now) {
  if (addResult_) {
    if (std::optional<std::vector<std::string>> paths = addResult_->TryReceive()) {
      addResult_.reset();
      dialogProc_.reset();
      if (!paths->empty()) addFiles(*paths);
    }
  }
  if (folderResult_) {
    if (std::optional<std::string> dir = folderResult_->TryReceive()) {
      folderResult_.reset();
      dialogProc_.reset();
      if (!dir->empty()) setOutputDir(std::move(*dir));
    }
  }
  drainProgress(now);
}

std::string dropLogLine(const std::vector<std::string>& files) {
  std::string line = "DndEvent: [";
  for (size_t i = 0; i < files.size(); i++) {
    if (i > 0) line += ' ';
    line += files[i];
  }
  line += ']';
  return line;
}

void Model::doClear() {
  if (running()) return;
  files.clear();
  selected = -1;
}

void Model::assignOutputs(const std::vector<int>& batch, std::string_view outDir) {
  std::vector<bool> inBatch(files.size(), false);
  for (int idx : batch) inBatch[static_cast<size_t>(idx)] = true;
  std::shared_ptr<Reserved> taken =
      reservedNames(files, foldsCase, true, [&](size_t i) { return !inBatch[i]; });
  for (int idx : batch) {
    FileItem& f = files[static_cast<size_t>(idx)];
    // Each earlier candidate is reserved, so at most files.size() * 2 + 1
    // names, and the recordings that lie in the folder, are ever tried.
    std::string out;
    for (int n = 1;; n++) {
      out = numberedOutputPath(f.Path, outDir, n);
      if (!taken->has(out) && !isRecording(out)) break;
    }
    taken->add(out);
    f.Output = std::move(out);
  }
}

bool Model::startConversion() {
  if (running() || files.empty()) return false;
  if (!convert) base::Fatal("startConversion: no conversion function");
  std::vector<int> rows;
  for (size_t i = 0; i < files.size(); i++) {
    if (files[i].Status == StatusDone) continue;
    files[i].Status = StatusWaiting;
    files[i].ErrMsg.clear();
    rows.push_back(static_cast<int>(i));
  }
  stopReq_ = std::make_shared<std::atomic<bool>>(false);
  cancelReq_ = std::make_shared<std::atomic<bool>>(false);
  progress_ = std::make_shared<base::Queue<convMsg>>(kProgressSlots);
  assignOutputs(rows, outputDir_);
  ConvertOptions opts;
  opts.Aspect = aspect_;
  opts.Enhance = filterG711_;
  // What is at each output now may be replaced; whatever comes there later
  // is kept (see converter::OutputName).
  std::shared_ptr<const Reserved> reserved =
      reservedNames(files, foldsCase, true, [](size_t) { return true; });
  std::vector<task> batch;
  batch.reserve(rows.size());
  for (int idx : rows) {
    const FileItem& f = files[static_cast<size_t>(idx)];
    task t{idx, f.Path, f.Output};
    if (auto there = converter::StampOf(f.Output); there && !S_ISDIR(there->Mode)) {
      t.replaceable = there;
    }
    t.next = nextNames(reserved, f.Path, outputDir_);
    batch.push_back(std::move(t));
  }
  // The worker's messages wake the window only when no frame is planned to
  // take them.
  InvalidateFunc wake = pacer_.start(invalidate);
  try {
    std::thread(runWorker, progress_, std::move(batch), stopReq_, cancelReq_, std::move(opts),
                convert, std::move(wake))
        .detach();
  } catch (const std::system_error&) {
    // No thread to run the batch: the closed queue ends it on the next drain,
    // with every row still waiting.
    progress_->Close();
  }
  return true;
}

void Model::stopConversion() { stopReq_->store(true); }

void Model::abandonConversion() {
  if (!progress_) return;
  stopReq_->store(true);
  cancelReq_->store(true);
  // Taking every message keeps the worker from waiting on a full queue; the
  // queue is closed only once the worker is done with the files.
  while (progress_->Receive()) {
  }
  progress_.reset();
  pacer_.stop();
}

void Model::removeLeftovers() const {
  converter::RemoveStaleTempDirs();
  converter::RemoveStalePartialFiles(outputDir_);
}

InvalidateFunc progressPacer::start(InvalidateFunc inv) {
  // A flag of its own: a worker of an earlier batch still about to wake
  // the window cannot touch this one's.
  woken_ = std::make_shared<std::atomic<bool>>(false);
  frame_ = {};
  if (!inv) return nullptr;
  return [flag = woken_, inv = std::move(inv)] {
    if (!flag->exchange(true)) inv();
  };
}

void progressPacer::took(Clock::time_point now) {
  // Set already when the worker woke the window for these messages; set
  // here too for one taken before its worker got to the flag, whose wake-up
  // the planned frame makes needless.
  woken_->store(true);
  frame_ = now + kProgressFrameInterval;
}

bool progressPacer::idle(Clock::time_point now) {
  if (frame_ != Clock::time_point{} && now < frame_) return false;
  frame_ = {};
  woken_->store(false);
  return true;
}

void Model::drainProgress(std::chrono::steady_clock::time_point now) {
  if (!progress_) return;
  if (takeProgress()) {
    if (progress_) pacer_.took(now);
    return;
  }
  // Nothing came since the last look. Once the planned look is due, the
  // next message wakes the window at once; one sent after the look and
  // before the flag was cleared found the flag set and woke nobody: look
  // once more.
  if (pacer_.idle(now) && takeProgress() && progress_) pacer_.took(now);
}

bool Model::takeProgress() {
  bool took = false;
  for (;;) {
    std::optional<convMsg> msg = progress_->TryReceive();
    if (!msg) {
      if (!progress_->Done()) return took;
    }
    took = true;
    if (!msg || msg->done) {
      stopReq_->store(false);
      progress_.reset();
      pacer_.stop();
      // Nothing converts once the batch has ended: a row whose outcome never
      // arrived waits for the next batch.
      for (FileItem& f : files) {
        if (f.Status == StatusConverting) f.Status = StatusWaiting;
      }
      return took;
    }
    if (msg->index >= 0 && static_cast<size_t>(msg->index) < files.size()) {
      FileItem& f = files[static_cast<size_t>(msg->index)];
      f.Status = msg->status;
      f.ErrMsg = std::move(msg->err);
      if (msg->status == StatusDone && !msg->output.empty()) f.Output = std::move(msg->output);
    }
  }
}

void logFailure(std::string_view path, std::string_view err) {
  std::string line = "conversion failed: ";
  line += path;
  line += ": ";
  line += err;
  // One line a file, whatever the text holds.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  base::LogLine(line);
}

void runWorker(std::shared_ptr<base::Queue<convMsg>> progress, std::vector<task> batch,
               std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> cancel,
               ConvertOptions opts, ConvertFunc convert, InvalidateFunc invalidate) {
  auto notify = [&] {
    if (invalidate) invalidate();
  };
  // Closes the queue on every way out; the frame that follows sees a stopped
  // batch end even though a stop sends no message.
  struct Finish {
    base::Queue<convMsg>& q;
    const InvalidateFunc& invalidate;
    ~Finish() {
      q.Close();
      if (invalidate) invalidate();
    }
  } finish{*progress, invalidate};

  opts.Cancel = cancel.get();
  std::unordered_set<std::string> swept;
  for (const task& t : batch) {
    if (stop->load()) return;
    progress->Send(convMsg{t.idx, StatusConverting, {}, false});
    notify();
    if (std::string folder = base::DirName(t.output); swept.insert(folder).second) {
      converter::RemoveStalePartialFiles(folder);
    }
    converter::OutputName name{t.replaceable, t.next, {}};
    opts.Name = &name;
    base::Error err = convert(t.path, t.output, opts);
    opts.Name = nullptr;
    // The file's outcome is reported even when a stop came meanwhile: the
    // conversion ran to its end, and its MP4 may well be written.
    if (err) {
      if (!cancel->load()) logFailure(t.path, err.Message());
      progress->Send(convMsg{t.idx, StatusError, err.Message(), false});
    } else {
      progress->Send(convMsg{t.idx, StatusDone, {}, false, std::move(name.Final)});
    }
    notify();
    if (stop->load()) return;
  }
  progress->Send(convMsg{-1, StatusWaiting, {}, true});
  notify();
}

}  // namespace kmconverter
