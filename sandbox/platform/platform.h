// The system under the sandbox: one interface with one meaning on every
// platform, and behind it the files of each platform (process_posix.cpp,
// worker_posix.cpp and files_posix.cpp; their _windows twins), so that no
// other file of the sandbox asks which system it runs on. Everything here is
// called from the sandbox's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace sandbox::platform {

// A call the system refused: what was being done and the system's reason,
// as "WHAT: REASON" (or "WHAT" when it gave none).
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& what, const std::string& reason = {})
      : std::runtime_error(reason.empty() ? what : what + ": " + reason) {}
};

// A path as UTF-8 text, and back, the same on every platform (a path's
// narrow string on Windows is in the system's code page instead).
inline std::string utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}
inline std::filesystem::path pathOfUtf8(const std::string& text) {
  return std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size());
}

// How often a wait with nothing to read looks at a stop request and at a
// child's end.
inline constexpr int kLookMs = 50;

// [SECTION] This process

// The program's own file, as a debugger or valgrind would name it.
std::filesystem::path selfPath();
unsigned long ownPid();
// Whether no process has that number any more.
bool processGone(unsigned long pid);

// Which standard streams were closed when the program started. Each closed
// one is opened on the null device first, so that no file the run opens
// takes its number (a trace would take the console's lines).
struct StandardStreams {
  bool stdinClosed = false;
  bool stdoutClosed = false;
};
StandardStreams prepareStandardStreams();

// From here on the stop signals (SIGINT, SIGTERM, SIGHUP; Ctrl+C and Ctrl+Break
// on Windows) only call `onStop` with their number, and interrupt a blocking
// open or read; a write to a closed pipe fails instead of ending the process.
void watchStopSignals(void (*onStop)(int));

// Whether a window can be opened here: a display is named (DISPLAY or
// WAYLAND_DISPLAY on Linux); always on Windows.
bool hasDisplay();

// [SECTION] Exceptions

// Inside a catch block: the exception being handled, as its type and, for a
// std::exception, its what() text in quotes: `std::out_of_range ("vector::at")`.
// Where the type cannot be known: "an exception of a type the system does
// not name".
std::string exceptionInFlight();
// A type's name as its source writes it; the exception type being handled,
// or null when the system cannot tell.
std::string typeName(const std::type_info& type);
const std::type_info* typeInFlight();

// [SECTION] Child processes: this program started again

struct ChildEnd {
  enum class How { Exited, Signal, Exception, Stopped, NotStarted } how = How::NotStarted;
  unsigned long code = 0;  // exit status, signal number or exception code
  // Ended by the kill no process can catch (SIGKILL): from outside, a person
  // or the system short of memory, not a crash. Never set on Windows, which
  // cannot tell such an end from an exit.
  bool killed = false;
  std::string output;  // the last 64 KiB the child wrote on stdout and stderr
  std::string link;    // runSelf: the last 64 KiB it wrote on its link (writeToSupervisor)
  std::string why;     // NotStarted: the system's reason
};

// Starts this program with `args` (UTF-8; they arrive whole, whatever they
// hold), its stdin the null device, its stdout and stderr one pipe, a link
// of its own for its records (writeToSupervisor), in a process group of its
// own that dies with the sandbox; and waits for it, reading both. `stopping`
// is asked while it runs, a look at a time: true ends the child (and
// whatever it started) and the wait, as Stopped.
ChildEnd runSelf(const std::vector<std::string>& args, const std::function<bool()>& stopping);

// The child's own set-up, first thing: a crash ends it at once with the
// system's own report (no sanitizer's handler, no core file, no dialog).
void prepareChild();
// The arguments after the program's name, as the parent passed them.
std::vector<std::string> childArguments(int argc, char** argv);

// [SECTION] The worker: this program started again to play the run

// The sandbox's side. The worker is this program started with `args`: its
// stdin a pipe that carries `brief` and is then closed, its stdout the
// sandbox's own, its stderr a pipe the sandbox reads, the link, a pipe on
// which it writes what the sandbox keeps (writeToSupervisor), and a pipe
// of answers (answer()), which no module reads by accident as it may read
// stdin. It runs in a process group of its own (a job object on Windows)
// that ends with it: nothing it started outlives it, and it is ended even
// when the module took it out of its group. Owned and used by the
// sandbox's one thread.
class Worker {
 public:
  // Throws Failure when it cannot be started.
  Worker(const std::vector<std::string>& args, const std::string& brief);
  ~Worker();  // ends it as end() does
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Appends what the link and its stderr hold to `link` and `errors`,
  // waiting at most `ms` for more; false once the worker has ended and all
  // it wrote has been read.
  // Each pipe is read until its own end, and the brief is written as the
  // worker takes it, so none waits on another; each read takes at most a
  // bounded piece of each pipe.
  bool read(std::string& link, std::string& errors, int ms);
  // When the link has no writer left while the worker lives on (the module
  // closed it, or put another file in its place), ends the worker at once
  // and says true. False while the link is open, or when the worker was
  // ending by itself; end() tells how.
  bool endIfCutOff();
  // Writes `bytes` on its pipe of answers; nothing when it is gone.
  void answer(std::string_view bytes);
  // Passes a stop signal on, so that it ends its run as this process would;
  // true then. On Windows, where no signal reaches it, it is ended at once:
  // false.
  bool passStop(int sig);
  // Ends it and its group if it still runs (Stopped then), reaps it, and
  // says how it ended. Once only.
  ChildEnd end();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The worker's side: whether the sandbox started this process as its
// worker (a link to write on); not so when a person typed --worker.
bool startedAsWorker();
// Its brief, what stdin holds up to and with `last`, a
// whole line with its line break (or up to its end).
std::string readBrief(std::string_view last);
// Writes the whole of `bytes` on the link: Gone when there is no link or
// the sandbox no longer reads it; MadeNonBlocking when the module had made
// it non-blocking (it is blocking again, and `bytes` not written: the
// worker says so and ends, as the module broke its link). Once
// the module has closed the link or put another file in its place, it does
// not return: the worker waits for the sandbox to end it, and after a bound
// ends with status 7 itself (on Linux; on Windows it says Gone).
enum class LinkWrite { Written, Gone, MadeNonBlocking };
LinkWrite writeToSupervisor(std::string_view bytes);
// Waits at most `ms` for the sandbox's next answer, one line on the pipe of
// answers; false when none came (the sandbox is gone).
bool awaitSupervisor(int ms);

// The whole of `bytes` on stderr in one write where the system allows, so
// that a line is never split by another process writing there.
void writeStderr(std::string_view bytes);

// The system's name for a signal or an exception code, such as
// "SIGSEGV (Segmentation fault)" or "0xC0000005 (access violation)".
std::string signalName(unsigned long sig);
std::string exceptionName(unsigned long code);

// [SECTION] Files

// Why a file could not be opened to be read or written, with the system's
// error number, in the one wording every message of the sandbox uses after
// "cannot read ROLE 'FILE': " or "cannot write ROLE 'FILE': ": "no such
// file", "it is a directory", "its folder does not exist", or the system's
// own text ("Permission denied").
std::string openFailure(int err, bool writing);
// Before anything runs: why a file the run will write could not be, as
// openFailure() says it, or nothing. A file that is missing is made and
// removed again; one that is no regular file (a FIFO) is not opened.
std::optional<std::string> cannotWrite(const std::filesystem::path& file);

// A new file in `dir` named STEM + a few characters + EXT, made by this call
// alone (never an existing file), as private as the system makes one (mode
// 0600; on Windows hidden); nothing when the folder takes no new file.
std::optional<std::filesystem::path> newFile(const std::filesystem::path& dir, const std::string& stem,
                                             const std::string& ext);
// A new folder in `dir` named STEM + a few characters (mode 0700).
std::optional<std::filesystem::path> newFolder(const std::filesystem::path& dir, const std::string& stem);
// Whether this user made the file, and so may clean it up.
bool ownedByUser(const std::filesystem::path& file);

// A file or folder this run made and will remove itself, held while the
// run needs it. The process number in its name cannot tell a run that is
// gone from one in another pid namespace (a container) that shares the
// folder: held() can, in every process of the system. Released when
// destroyed; nothing is held where the path cannot be opened (Windows: a
// file in use is not removed anyway).
class Hold {
 public:
  Hold() = default;
  explicit Hold(const std::filesystem::path& path);
  ~Hold();  // NOLINT(performance-trivially-destructible): on POSIX it lets go of a lock
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  int fd_ = -1;
};
// Whether some process holds it now.
bool held(const std::filesystem::path& path);
// Whether a loaded library's file may be removed while it stays loaded.
bool loadedFileRemovable();
// Whether some process (a linker, a copy) has the file open for writing now;
// false when the system cannot tell.
bool openForWriting(const std::filesystem::path& file);

// What `file` is, links followed. `kind` names any other kind ("a FIFO");
// `reason` is the system's, when it cannot tell.
struct FileKind {
  enum class Is { Missing, Regular, Other, Unknown } is = Is::Unknown;
  std::string kind, reason;
};
FileKind kindOf(const std::filesystem::path& file);
// The whole of a regular file. Throws Failure("cannot read it", ...), or,
// for a file longer than `maxBytes`, Failure(longerThan(maxBytes)) before
// reading more than that.
std::string readFile(const std::filesystem::path& file, std::size_t maxBytes = SIZE_MAX);
// "it is longer than 16 MiB": the one wording of a file past a bound of
// whole MiB.
std::string longerThan(std::size_t maxBytes);
// Whether it can be opened for writing. Throws Failure("cannot write it", ...).
void checkWritable(const std::filesystem::path& file);

// A file written from its start (made, or emptied), which no process this
// one starts inherits. Each write hands the system all its bytes in one
// call, so that a kill of this process cuts no write short of its end.
class OutputFile {
 public:
  // False, with the system's reason in reason(), when it cannot be opened
  // (or the open was interrupted by a stop signal).
  bool open(const std::filesystem::path& file);
  // False once a write failed (a full disk), with its reason.
  bool write(std::string_view bytes);
  // False when it or an earlier write failed.
  bool close();
  const std::string& reason() const { return reason_; }
  OutputFile();
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

 private:
  struct Open;                  // the system's own: a descriptor, or a HANDLE on Windows
  std::unique_ptr<Open> open_;  // none until opened, and once closed
  bool failed_ = false;
  std::string reason_;
};

// [SECTION] Replacing a file whole, as a careful editor saves one

// Before anything runs: the folder of `target` takes the temporary file a
// replace writes (throws Failure("its directory takes no new file", ...)),
// and the temporary files of runs whose process is gone are removed.
void prepareReplace(const std::filesystem::path& target);
// The longest replaceLocked() waits for another process's lock.
inline constexpr int kLockWaitSeconds = 10;
// What replaceLocked() found where a regular file was: `kind` as FileKind
// names it ("a FIFO").
class NotRegular : public Failure {
 public:
  explicit NotRegular(std::string what) : Failure("it is " + what), kind(std::move(what)) {}
  std::string kind;
};
// Under an exclusive advisory lock on `target` that follows renames (on
// Windows none: two runs ending at one moment may keep only one's text),
// `merge` turns the file's text as it is now into the new text, which goes
// to a fresh temporary file beside it, with the file's permission bits and
// owner, flushed to disk and renamed over it. The lock is waited for at most
// kLockWaitSeconds, and no longer once `stopping` says true; the file is
// read only when it is a regular file (NotRegular for a FIFO, a device, a
// socket, never opened blocking) of at most `maxBytes`. Throws Failure; on
// any failure the file is left as it was.
void replaceLocked(const std::filesystem::path& target, std::size_t maxBytes, const std::function<bool()>& stopping,
                   const std::function<std::string(const std::string&)>& merge);

// [SECTION] Libraries

// The system loader: a handle or null; the symbol or null; the loader's
// last reason in its own words.
void* openLibrary(const std::filesystem::path& file);
void* findSymbol(void* library, const char* name);
void closeLibrary(void* library);
std::string libraryError();
// Whether the system loader still has this file mapped.
bool libraryMapped(const std::filesystem::path& file);
// The file names of the libraries a loaded library imports, as its image
// names them (its DT_NEEDED entries; the DLLs of its import table).
std::vector<std::string> importedLibraries(void* library);

// The image format the system loader reads.
enum class ImageFormat { Elf, Pe };
ImageFormat nativeImageFormat();

}  // namespace sandbox::platform
