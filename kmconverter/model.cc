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

// The names and on-disk identities that an output must not take.
class Reserved {
 public:
  void add(const std::string& path) {
    names_.insert(absolutePath(path));
    FileId id;
    if (fileId(path, &id)) ids_.insert(id);
  }
  bool has(const std::string& path) const {
    if (names_.count(absolutePath(path))) return true;
    FileId id;
    return fileId(path, &id) && ids_.count(id);
  }

 private:
  std::unordered_set<std::string> names_;
  std::set<FileId> ids_;
};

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

bool acceptedExt(std::string_view path) {
  return base::HasExtension(path, {".avi", ".bkm", ".mp4", ".h264", ".h265"});
}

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

std::string numberedOutputPath(std::string_view input, std::string_view outDir, int n) {
  std::string folder = outDir.empty() ? base::DirName(input) : std::string(outDir);
  std::string name = baseName(input);
  std::string_view ext = base::Extension(input);
  if (!ext.empty() && name.size() >= ext.size() &&
      std::string_view(name).substr(name.size() - ext.size()) == ext) {
    name.resize(name.size() - ext.size());
  }
  if (n > 1) name += " (" + std::to_string(n) + ")";
  name += ".mp4";
  return base::CleanPath(folder + "/" + name);
}

std::string outputPath(std::string_view input, std::string_view outDir) {
  return numberedOutputPath(input, outDir, 1);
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
  Reserved pending;
  if (running) {
    for (const FileItem& f : files) {
      if (!f.Output.empty() && (f.Status == StatusWaiting || f.Status == StatusConverting)) {
        pending.add(f.Output);
      }
    }
  }
  for (const std::string& entry : paths) {
    std::string path(base::TrimSpace(entry));
    if (path.empty() || seen.count(path) || !acceptedExt(path)) continue;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (running && pending.has(path)) continue;
    std::string name = baseName(path);
    seen.insert(path);
    files.push_back(newFileItem(std::move(path), std::move(name)));
  }
}

void Model::removeSelected() {
  if (running || selected < 0 || static_cast<size_t>(selected) >= files.size()) return;
  files.erase(files.begin() + selected);
  if (static_cast<size_t>(selected) >= files.size()) selected = static_cast<int>(files.size()) - 1;
  if (invalidate) invalidate();
}

void Model::applySettings(const savedSettings& s) {
  lang = s.lang;
  dark = s.dark;
  aspect = s.aspect;
  filterG711 = s.filterG711;
  outputDir = s.outputDir;
  pal = paletteFor(dark);
}

void Model::toggleTheme() {
  dark = !dark;
  pal = paletteFor(dark);
}

void Model::persist() const {
  const std::string path = configFile.empty() ? configPath() : configFile;
  if (base::Error err = saveConfigTo(path, lang, dark, aspect, filterG711, outputDir)) {
    base::LogLine("settings: not saved: " + err.Message());
  }
}

std::shared_ptr<ChildProcess> Model::newDialogProc() {
  dialogAttached = false;
  // A frame to attach the dialog's window in.
  dialogProc = std::make_shared<ChildProcess>([inv = invalidate](int) {
    if (inv) inv();
  });
  return dialogProc;
}

void Model::endDialog() {
  if (!dialogActive || !dialogProc) return;
  dialogProc->terminate(SIGTERM);
  if (!dialogProc->waitReaped(kDialogEndTimeout)) {
    dialogProc->terminate(SIGKILL);
    if (!dialogProc->waitReaped(kDialogEndTimeout)) {
      base::LogLine("file dialog: the dialog program did not end");
    }
  }
  addResult.reset();
  folderResult.reset();
  dialogProc.reset();
  dialogActive = false;
}

void Model::doAddFiles() {
  if (dialogActive) return;
  std::string title(tr(lang).SelectFiles);
  dialogActive = true;
  addResult = std::make_shared<base::Queue<std::vector<std::string>>>(1);
  auto run = [q = addResult, title = std::move(title), parent = dialogParent,
              proc = newDialogProc(), inv = invalidate] {
    q->TrySend(openFileDialog(title, parent, proc.get()));
    if (inv) inv();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    // No thread for the dialog: an empty result, as for a dialog that failed.
    dialogProc->setReaped();
    addResult->TrySend({});
    if (invalidate) invalidate();
  }
}

void Model::doChooseStorage() {
  if (dialogActive) return;
  std::string title(tr(lang).SavePath);
  dialogActive = true;
  folderResult = std::make_shared<base::Queue<std::string>>(1);
  auto run = [q = folderResult, title = std::move(title), start = outputDir, parent = dialogParent,
              proc = newDialogProc(), inv = invalidate] {
    q->TrySend(openFolderDialog(title, start, parent, proc.get()));
    if (inv) inv();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    dialogProc->setReaped();
    folderResult->TrySend({});
    if (invalidate) invalidate();
  }
}

void Model::drainEvents(std::chrono::steady_clock::time_point now) {
  if (addResult) {
    if (std::optional<std::vector<std::string>> paths = addResult->TryReceive()) {
      addResult.reset();
      dialogActive = false;
      dialogProc.reset();
      if (!paths->empty()) addFiles(*paths);
    }
  }
  if (folderResult) {
    if (std::optional<std::string> dir = folderResult->TryReceive()) {
      folderResult.reset();
      dialogActive = false;
      dialogProc.reset();
      if (!dir->empty()) {
        outputDir = std::move(*dir);
        persist();
      }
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
  if (running) return;
  files.clear();
  selected = -1;
}

void Model::assignOutputs(const std::vector<int>& batch, std::string_view outDir) {
  Reserved taken;
  std::vector<bool> inBatch(files.size(), false);
  for (int idx : batch) inBatch[static_cast<size_t>(idx)] = true;
  for (size_t i = 0; i < files.size(); i++) {
    taken.add(files[i].Path);
    if (!inBatch[i] && !files[i].Output.empty()) taken.add(files[i].Output);
  }
  for (int idx : batch) {
    FileItem& f = files[static_cast<size_t>(idx)];
    // Each earlier candidate is reserved, so at most files.size() * 2 + 1
    // names, and the recordings that lie in the folder, are ever tried.
    std::string out;
    for (int n = 1;; n++) {
      out = numberedOutputPath(f.Path, outDir, n);
      if (!taken.has(out) && !isRecording(out)) break;
    }
    taken.add(out);
    f.Output = std::move(out);
  }
}

bool Model::startConversion() {
  if (running || files.empty()) return false;
  if (!convert) base::Fatal("startConversion: no conversion function");
  std::vector<int> rows;
  for (size_t i = 0; i < files.size(); i++) {
    if (files[i].Status == StatusDone) continue;
    files[i].Status = StatusWaiting;
    files[i].ErrMsg.clear();
    rows.push_back(static_cast<int>(i));
  }
  running = true;
  stopReq = std::make_shared<std::atomic<bool>>(false);
  cancelReq = std::make_shared<std::atomic<bool>>(false);
  progress = std::make_shared<base::Queue<convMsg>>(kProgressSlots);
  assignOutputs(rows, outputDir);
  ConvertOptions opts;
  opts.Aspect = aspect;
  opts.Enhance = filterG711;
  // What is at each output now may be replaced; whatever comes there later
  // is kept (see converter::OutputName).
  auto reserved = std::make_shared<Reserved>();
  for (const FileItem& f : files) {
    reserved->add(f.Path);
    if (!f.Output.empty()) reserved->add(f.Output);
  }
  std::vector<task> batch;
  batch.reserve(rows.size());
  for (int idx : rows) {
    const FileItem& f = files[static_cast<size_t>(idx)];
    task t{idx, f.Path, f.Output, false};
    if (auto there = converter::StampOf(f.Output); there && !S_ISDIR(there->Mode)) {
      t.replaceable = there;
    }
    t.next = nextNames(reserved, f.Path, outputDir);
    batch.push_back(std::move(t));
  }
  progressWake = std::make_shared<std::atomic<bool>>(false);
  progressFrame = {};
  // The worker's messages wake the window only when no frame is planned to
  // take them (see progressWake).
  InvalidateFunc wake;
  if (invalidate) {
    wake = [flag = progressWake, inv = invalidate] {
      if (!flag->exchange(true)) inv();
    };
  }
  try {
    std::thread(runWorker, progress, std::move(batch), stopReq, cancelReq, std::move(opts), convert,
                std::move(wake))
        .detach();
  } catch (const std::system_error&) {
    // No thread to run the batch: the closed queue ends it on the next drain,
    // with every row still waiting.
    progress->Close();
  }
  return true;
}

void Model::stopConversion() { stopReq->store(true); }

void Model::abandonConversion() {
  if (!progress) return;
  stopReq->store(true);
  cancelReq->store(true);
  // Taking every message keeps the worker from waiting on a full queue; the
  // queue is closed only once the worker is done with the files.
  while (progress->Receive()) {
  }
  running = false;
  progress.reset();
  progressFrame = {};
}

void Model::removeLeftovers() const {
  converter::RemoveStaleTempDirs();
  converter::RemoveStalePartialFiles(outputDir);
}

void Model::drainProgress(std::chrono::steady_clock::time_point now) {
  if (!progress) return;
  if (takeProgress()) {
    if (progress) progressFrame = now + kProgressFrameInterval;
    return;
  }
  if (progressFrame != std::chrono::steady_clock::time_point{} && now < progressFrame) return;
  // Nothing came since the last look: the next message wakes the window at
  // once. One sent after that look and before the flag was cleared found
  // the flag set and woke nobody: look once more.
  progressFrame = {};
  progressWake->store(false);
  if (takeProgress() && progress) {
    progressWake->store(true);
    progressFrame = now + kProgressFrameInterval;
  }
}

bool Model::takeProgress() {
  bool took = false;
  for (;;) {
    std::optional<convMsg> msg = progress->TryReceive();
    if (!msg) {
      if (!progress->Done()) return took;
    }
    took = true;
    if (!msg || msg->done) {
      running = false;
      stopReq->store(false);
      progress.reset();
      progressFrame = {};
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
      progress->Send(
          convMsg{t.idx, StatusDone, {}, false, name.Final.empty() ? t.output : name.Final});
    }
    notify();
    if (stop->load()) return;
  }
  progress->Send(convMsg{-1, StatusWaiting, {}, true});
  notify();
}

}  // namespace kmconverter
