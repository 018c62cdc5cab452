// The file list, its rules (accepted names, sizes, output names) and the
// batch conversion worker. Nothing here needs the GUI toolkit: the window's
// invalidation and the conversion engine come in as functions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "converter/converter.h"
#include "kmconverter/config.h"
#include "kmconverter/i18n.h"
#include "kmconverter/theme.h"

namespace kmconverter {

class ChildProcess;

// The state of one row.
enum FileStatus : int {
  StatusWaiting = 0,
  StatusConverting = 1,
  StatusDone = 2,
  StatusError = 3,
};

// One row of the file list.
struct FileItem {
  std::string Path;  // as accepted by addFiles: trimmed, otherwise unchanged
  std::string Name;  // the last element of Path
  int64_t Size = 0;  // bytes when added; 0 when the status query failed
  FileStatus Status = StatusWaiting;
  std::string ErrMsg;  // text of the last failed conversion; cleared at a start
  // The output file given to this row by the last batch that included it
  // (empty before); once done, the file its MP4 took, which may be a later
  // numbered name when another program wrote the first meanwhile. A done
  // row keeps it reserved: no later row's output may take the same name.
  std::string Output;

  // The row's status word: any value other than converting, done and error
  // reads as waiting.
  std::string_view statusText(const UIStrings& s) const;
};

// One unit of work for the worker: the row's index when the batch started,
// its input and the output file chosen for it, with what the finished MP4
// may replace there and the names it takes instead (see
// converter::OutputName).
struct task {
  int idx = 0;
  std::string path;
  std::string output;
  // The file at output when the batch started, which the MP4 may replace;
  // none when nothing was there.
  std::optional<converter::FileStamp> replaceable = std::nullopt;
  // The next name for the MP4 when output, and each name before, is taken
  // by a file that came since the batch started; empty for none.
  std::function<std::string()> next = nullptr;
};

// One progress message from the worker. index is -1 and done true only in the
// end message; err is set only with StatusError, output (the path the MP4
// took) only with StatusDone.
struct convMsg {
  int index = 0;
  FileStatus status = StatusWaiting;
  std::string err;
  bool done = false;
  std::string output = {};
};

// The conversion options handed to the engine: Aspect is empty for the
// recording's own ratio, or "4:3" or "16:9"; Enhance is the "G711 filter".
using ConvertOptions = converter::Options;

// Converts one recording (input path, output path, options); an error value
// on failure. Runs on the worker's thread, one call at a time. The
// application passes converter::Convert; tests pass stand-ins.
using ConvertFunc =
    std::function<base::Error(const std::string&, const std::string&, const ConvertOptions&)>;

// True when the file system of a folder folds case (see
// converter::FoldsCase); the application passes that, tests stand-ins.
using FoldsCaseFunc = std::function<bool(const std::string& folder)>;

// Makes the window run a frame soon; callable from any thread.
using InvalidateFunc = std::function<void()>;

// Keeps the windows of the dialog program pid above the application's
// window, those it has and those it maps later (0: the program has ended);
// callable from any thread. The dialog programs cannot all be told their
// parent window (zenity leaves its file chooser unattached whatever it is
// told), so the window attaches them itself.
using AttachDialogFunc = std::function<void(int pid)>;

// The progress queue holds this many messages.
inline constexpr size_t kProgressSlots = 8;

// The shortest time between two frames that show progress: no more than 60
// frames a second, the rate of common displays (the window server may give
// no vertical sync to pace them).
inline constexpr std::chrono::nanoseconds kProgressFrameInterval{1'000'000'000 / 60};

// True when the final path element ends in .avi, .bkm, .mp4, .h264 or .h265,
// in any case.
bool acceptedExt(std::string_view path);

// "%d B" below 1024, else the count in the largest unit (KB, MB, ... EB) whose
// integer quotient is at least 1, with one decimal: "1.5 KB".
std::string humanSize(int64_t bytes);

// The plain output name: the output folder (or the input's folder when
// outDir is empty) joined with the input's base name less its extension plus
// ".mp4", cleaned.
std::string outputPath(std::string_view input, std::string_view outDir);

// outputPath with " (n)" before ".mp4", shortened to fit the folder's
// longest name (converter::NumberedOutputName); n = 1 is the plain name.
std::string numberedOutputPath(std::string_view input, std::string_view outDir, int n);

// A row for path, with its size from a status query (0 if that fails).
FileItem newFileItem(std::string path, std::string name);

// Paces the frames that show a batch's progress. The worker wakes the
// window (through wake's function) only while its flag is clear, and sets
// it when it does; a frame that takes messages keeps it set and plans the
// next look at the queue one kProgressFrameInterval later, so that
// messages that come meanwhile wait and are all taken by that one frame. A
// planned frame that finds nothing clears the flag again, and the next
// message wakes the window at once.
class progressPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // A new batch: no frame planned, and the next message wakes the window.
  // The function the batch's worker calls after each message: inv, unless
  // a frame is planned or a wake-up is on its way. Empty when inv is.
  InvalidateFunc start(InvalidateFunc inv);
  // The frame at now took messages: the next look is at now plus the
  // interval.
  void took(Clock::time_point now);
  // The frame at now found no message. False while a planned look is still
  // to come; true once none is planned any more, with the flag cleared: the
  // caller must look at the queue once more, since a message sent before
  // the flag was cleared woke nobody (and call took when it finds one).
  bool idle(Clock::time_point now);
  // The batch has ended: no frame planned.
  void stop() { frame_ = {}; }

  // The time of the planned look; the zero time when none is planned. The
  // UI asks the window for a frame at that time.
  Clock::time_point frame() const { return frame_; }

 private:
  std::shared_ptr<std::atomic<bool>> woken_ = std::make_shared<std::atomic<bool>>(false);
  Clock::time_point frame_{};
};

// The application state that needs no toolkit: settings, the file list, the
// batch that runs over it and the open dialog. Owned and changed by the UI
// thread only; the worker and the dialog threads get copies and talk back
// through their queues (and the stop flag), then invalidate the window.
//
// Invariants: at most one dialog's result queue is set; selected is -1 or a
// valid index after every change made here.
class Model {
 public:
  // Settings. Each setter changes the setting and saves them all (see
  // persist), also when the value stays the same.
  Lang lang() const { return lang_; }
  bool dark() const { return dark_; }
  const std::string& aspect() const { return aspect_; }  // empty, "4:3" or "16:9"
  bool filterG711() const { return filterG711_; }
  // Empty: each output beside its input.
  const std::string& outputDir() const { return outputDir_; }
  // The light or the dark palette, as dark() says.
  const Palette& pal() const { return pal_; }
  void setLang(Lang l);
  // Switches between the light and the dark palette.
  void toggleTheme();
  void setAspect(std::string aspect);
  void toggleFilterG711();
  void setOutputDir(std::string dir);

  // Takes the settings read at start-up, without saving them; the palette
  // follows dark.
  void applySettings(const savedSettings& s);

  std::vector<FileItem> files;
  int selected = -1;

  // A batch runs: from startConversion until the frame that takes its end.
  bool running() const { return progress_ != nullptr; }
  // The running batch has been asked to stop after its current file.
  bool stopRequested() const { return stopReq_->load(); }
  // A file or folder dialog is open: from doAddFiles or doChooseStorage
  // until the frame that takes its result.
  bool dialogActive() const { return addResult_ || folderResult_; }
  // The time of the frame planned to take the batch's next messages; the
  // zero time when none is planned (see progressPacer).
  std::chrono::steady_clock::time_point progressFrame() const { return pacer_.frame(); }

  // The window's invalidation, callable from any thread; may be empty.
  InvalidateFunc invalidate;
  // The window's attachment of the open dialog program's windows; may be
  // empty.
  AttachDialogFunc attachDialog;
  // The conversion engine the worker calls.
  ConvertFunc convert = converter::Convert;
  // Whether a folder's file system folds case: there "CAM.MP4" and
  // "cam.mp4" are one file, whatever their identities on disk say, and an
  // output passes over every spelling of a reserved name.
  FoldsCaseFunc foldsCase = converter::FoldsCase;
  // Where persist writes; empty means configPath().
  std::string configFile;

  // Appends one row per usable entry, in order. Skips blank entries (after
  // trimming white space), paths already listed (also within this call),
  // unsupported extensions, paths that cannot be examined, anything that is
  // not a regular file (directories, FIFOs, devices: a FIFO would block the
  // worker for ever), and, while a batch runs, files that batch is about to
  // write. Files added while a batch runs wait for the next batch. Does not
  // invalidate the window.
  void addFiles(const std::vector<std::string>& paths);

  // Removes the selected row and invalidates the window; nothing while a
  // batch runs or with no valid selection. The selection moves to the new
  // last row when it was the last.
  void removeSelected();

  // Empties the list; nothing while a batch runs.
  void doClear();

  // Opens the file dialog (titled SelectFiles) or the folder dialog (titled
  // SavePath, starting in outputDir) on a thread of its own; nothing while
  // either dialog is open. The program's process id goes to attachDialog
  // once it runs, and 0 once it has ended. The result is taken by
  // drainEvents.
  void doAddFiles();
  void doChooseStorage();

  // Starts a batch over every row not done, with the current output folder
  // and options (later changes do not reach it): nothing while a batch runs
  // or when the list is empty. Resets those rows to waiting, gives each a
  // distinct output name (see assignOutputs) and starts the worker thread.
  // True when a batch was started.
  bool startConversion();

  // Asks the running batch to stop after its current file.
  void stopConversion();

  // Ends the running batch for the program's exit, at once: the file being
  // converted is cancelled, and this waits until the worker has given up
  // and closed its queue, so that the conversion's temporary folder and
  // partial output are gone when it returns (a media library that cannot be
  // interrupted finishes the file first). Nothing without a batch. The
  // batch's messages are dropped; the rows are left as they are.
  void abandonConversion();

  // Ends the open dialog program for the program's exit: SIGTERM to it, and
  // SIGKILL when it has not ended within kDialogEndTimeout; returns once its
  // thread has reaped it (or has given up waiting). Nothing without a
  // dialog. Its result is dropped.
  void endDialog();
  static constexpr std::chrono::milliseconds kDialogEndTimeout{2000};

  // Removes what runs that were killed or crashed left: the engine's stale
  // temporary folders, and the stale partial files in outputDir. Called once
  // at start-up; what live conversions hold stays.
  void removeLeftovers() const;

  // The per-frame intake, never blocking: the file dialog's paths are added,
  // the folder dialog's folder (when not empty) becomes outputDir and is
  // saved, and every ready progress message is applied. The batch ends when
  // the end message arrives or the queue is found closed; no row is left
  // converting then (one whose outcome never came is waiting again).
  void drainEvents(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // Chooses the output of every row in batch (row indices, in order) for the
  // folder outDir. A row gets outputPath of its input, or, when that file is
  // a listed input, the output of a done row, or the output of an earlier row
  // of this batch (by name, case-folded where the folder's file system
  // folds case, or, when it exists, by identity on disk), the
  // first numbered name "name (2).mp4", "name (3).mp4", ... that is none of
  // those. An existing file that the engine recognises as a recording
  // (listed or not) is passed over the same way; any other existing file,
  // such as an earlier conversion's MP4, is replaced, if it is still the
  // same file when the MP4 is finished (startConversion gives each task the
  // stamp and the names to take instead). So no input or other recording is
  // written over and no two rows share an output.
  void assignOutputs(const std::vector<int>& batch, std::string_view outDir);

 private:
  // The tests' view of the batch's queue.
  friend struct modelTesting;

  // Writes the settings to the settings file; a failure is logged in one
  // line on standard error (the settings then hold for this run only).
  void persist() const;
  // Runs the dialog (which returns its result) on a thread of its own, with
  // a fresh dialogProc_, and sends its result on q; nothing while a dialog
  // is open.
  template <typename T, typename Dialog>
  void openDialog(std::shared_ptr<base::Queue<T>>& q, Dialog dialog);
  void drainProgress(std::chrono::steady_clock::time_point now);
  // Takes every ready message; false when none was ready.
  bool takeProgress();

  Lang lang_ = LangRU;
  bool dark_ = false;
  std::string aspect_;
  bool filterG711_ = false;
  std::string outputDir_;
  Palette pal_ = lightPalette;

  // The running batch's stop request, shared with its worker (with
  // cancelReq_ the only state the two share). A new one is made for every
  // batch.
  std::shared_ptr<std::atomic<bool>> stopReq_ = std::make_shared<std::atomic<bool>>(false);
  // The running batch's cancel request: set only when the program exits, it
  // also stops the file being converted (converter::Options::Cancel). Made
  // anew for every batch, like stopReq_.
  std::shared_ptr<std::atomic<bool>> cancelReq_ = std::make_shared<std::atomic<bool>>(false);
  // The running batch's messages; set exactly while it runs.
  std::shared_ptr<base::Queue<convMsg>> progress_;
  progressPacer pacer_;

  // The open dialog program, shared with the dialog thread that runs it;
  // set while a dialog is open (one of the result queues is set).
  std::shared_ptr<ChildProcess> dialogProc_;
  std::shared_ptr<base::Queue<std::vector<std::string>>> addResult_;  // 1 slot
  std::shared_ptr<base::Queue<std::string>> folderResult_;            // 1 slot
};

// The log line for a drop when KMDEBUG is set: "DndEvent: [/a /b]".
std::string dropLogLine(const std::vector<std::string>& files);

// Logs one line on standard error for a file that failed to convert: its
// path and the error text.
void logFailure(std::string_view path, std::string_view err);

// The worker's body, run on its own thread: converts the batch in order,
// sending "converting" and then "done" or "error" for each file (invalidate
// after each message; each failure is also logged), then the end message.
// The stop flag is checked before and after each file; when it is set the
// worker returns with no further message, after reporting the outcome of the
// file it was converting. The cancel flag goes to the engine with each file
// (opts.Cancel); a file cancelled by it is not logged as failed. Before the
// first file bound for a folder, the stale partial files of killed runs are
// removed from that folder. The queue is closed on every way out, after the
// last send and after the last file operation.
void runWorker(std::shared_ptr<base::Queue<convMsg>> progress, std::vector<task> batch,
               std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> cancel,
               ConvertOptions opts, ConvertFunc convert, InvalidateFunc invalidate);

// Path and text helpers shared by the application's files.

// The last element of path, trailing slashes ignored; "." for an empty path,
// "/" for a path of slashes only.
std::string baseName(std::string_view path);
// path made absolute against the working directory, then cleaned.
std::string absolutePath(std::string_view path);

}  // namespace kmconverter
