// The platform layer on Linux and other POSIX systems: this process, the
// children it starts, and the system loader. Files: files_posix.cpp.
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/neutral.h"
#include "platform/platform.h"
#include "platform/spawn_posix.h"

extern char** environ;

namespace sandbox::platform {

namespace fs = std::filesystem;

// [SECTION] This process

// A file replaced since start ends in " (deleted)"; the kernel's own link
// still reaches it.
fs::path selfPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/proc/self/exe";
  std::string path(buf, static_cast<std::size_t>(n));
  constexpr const char* kDeleted = " (deleted)";
  if (path.size() > std::strlen(kDeleted) && path.ends_with(kDeleted)) return "/proc/self/exe";
  return path;
}

unsigned long ownPid() { return static_cast<unsigned long>(getpid()); }

bool processGone(unsigned long pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* value = std::getenv(name); value && *value) return true;
  return false;
}

StandardStreams prepareStandardStreams() {
  StandardStreams closed;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) continue;
    if (fd == 0) closed.stdinClosed = true;
    if (fd == 1) closed.stdoutClosed = true;
  }
  return closed;
}

void watchStopSignals(void (*onStop)(int)) {
  struct sigaction stop {};
  stop.sa_handler = onStop;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = 0;  // no SA_RESTART: a blocked open or read returns at once
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &stop, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

// [SECTION] Child processes

namespace {

// Tells the child which process started it (see prepareChild).
constexpr const char* kParentAssignment = "QUARLEN_SANDBOX_PARENT=";

}  // namespace

namespace posix {

// The child's environment. A sanitizer build's child leaves crashes to the
// system, as a release build does, so that a crash reads the same in both,
// and has Mesa's llvmpipe draw on the calling thread: LeakSanitizer's check
// at exit faulted on llvmpipe's threads ("Tracer caught signal 11") in most
// runs of a headless picture on a loaded machine.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  auto named = [](const char* e, std::string_view name) {
    return std::string_view(e).starts_with(name) && e[name.size()] == '=';
  };
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, kParentAssignment, std::strlen(kParentAssignment)) != 0 && !named(*e, kLinkVariable) &&
        !named(*e, kAnswersVariable))
      env.emplace_back(*e);
  env.push_back(kParentAssignment + std::to_string(getpid()));
#if defined(KELVORA_SANITIZED)
  constexpr const char* kCrashesToTheSystem =
      "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";
  auto asan = std::find_if(env.begin(), env.end(), [](const std::string& v) { return v.starts_with("ASAN_OPTIONS="); });
  if (asan == env.end())
    env.push_back(std::string("ASAN_OPTIONS=") + kCrashesToTheSystem);
  else
    *asan += std::string(":") + kCrashesToTheSystem;
  if (std::none_of(env.begin(), env.end(), [](const std::string& v) { return v.starts_with("LP_NUM_THREADS="); }))
    env.emplace_back("LP_NUM_THREADS=0");
  // Nor a thread of Mesa's shader disk cache, which LeakSanitizer's tracer
  // also faulted on at exit, on a loaded machine.
  if (std::none_of(env.begin(), env.end(),
                   [](const std::string& v) { return v.starts_with("MESA_SHADER_CACHE_DISABLE="); }))
    env.emplace_back("MESA_SHADER_CACHE_DISABLE=true");
#endif
  return env;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The child leads a process group of its own: what it started is ended with
// it. Reaps the child; its wait status.
int endGroupAndReap(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);  // should it have left its group, the group is not it
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int spawnSelf(const std::vector<std::string>& args, posix_spawn_file_actions_t& actions,
              const std::vector<std::string>& moreEnvironment, pid_t& pid) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  const std::string exe = selfPath().string();
  std::vector<std::string> argTexts{exe};
  argTexts.insert(argTexts.end(), args.begin(), args.end());
  std::vector<std::string> env = childEnvironment();
  env.insert(env.end(), moreEnvironment.begin(), moreEnvironment.end());
  auto argv = pointersTo(argTexts);
  auto envp = pointersTo(env);
  const int failed = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return failed;
}

ChildEnd endOf(int status, std::string output) {
  ChildEnd end;
  end.output = std::move(output);
  if (WIFSIGNALED(status)) {
    end.how = ChildEnd::How::Signal;
    end.code = static_cast<unsigned long>(WTERMSIG(status));
    end.killed = WTERMSIG(status) == SIGKILL;
  } else {
    end.how = ChildEnd::How::Exited;
    end.code = static_cast<unsigned long>(WEXITSTATUS(status));
  }
  return end;
}

}  // namespace posix

namespace {

using namespace posix;

// Started with stdin /dev/null and stdout and stderr the pipe's write end;
// SIGPIPE back to its default (the sandbox ignores it). The child's pid, or
// the system's error.
// A pipe of a child's that runSelf reads, into the tail it keeps.
struct ChildPipe {
  int fd;
  std::string* into;
  bool open = true;
  // Reads what is there; false once the pipe has no writer left.
  bool drain() {
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0) keepTail(*into, {buf, static_cast<std::size_t>(n)});
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }
};

// Waits a look at most for either pipe, and reads what came. Closed pipes
// poll ready for good: they are not waited on, and the child's end is
// looked at, as `stopping` is.
void lookAt(std::span<ChildPipe> pipes) {
  pollfd polled[2];
  nfds_t count = 0;
  for (const auto& p : pipes)
    if (p.open && count < 2) polled[count++] = {p.fd, POLLIN, 0};
  poll(count ? polled : nullptr, count, kLookMs);
  for (auto& p : pipes)
    if (p.open) p.open = p.drain();
}

int spawnSelf(const std::vector<std::string>& args, int writeEnd, int linkEnd, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd, 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd, 2);
  posix_spawn_file_actions_adddup2(&actions, linkEnd, posix::kLinkFd);
  return posix::spawnSelf(args, actions, {std::string(posix::kLinkVariable) + "=" + std::to_string(posix::kLinkFd)},
                          pid);
}

}  // namespace

ChildEnd runSelf(const std::vector<std::string>& args, const std::function<bool()>& stopping) {
  ChildEnd end;
  int outFds[2], linkFds[2];
  if (pipe2(outFds, O_CLOEXEC) != 0) {
    end.why = std::strerror(errno);
    return end;
  }
  if (pipe2(linkFds, O_CLOEXEC) != 0) {
    end.why = std::strerror(errno);
    for (int fd : outFds) close(fd);
    return end;
  }
  pid_t pid = 0;
  const int failed = spawnSelf(args, outFds[1], linkFds[1], pid);
  close(outFds[1]);
  close(linkFds[1]);
  if (failed != 0) {
    close(outFds[0]);
    close(linkFds[0]);
    end.why = std::strerror(failed);
    return end;
  }

  // Read while the child runs, for as long as it takes. The child's own end
  // decides, not the pipes': anything it started may hold them open.
  ChildPipe pipes[] = {{outFds[0], &end.output}, {linkFds[0], &end.link}};
  for (const auto& p : pipes) fcntl(p.fd, F_SETFL, O_NONBLOCK);
  auto closeAll = [&] {
    for (const auto& p : pipes) close(p.fd);
  };
  while (!stopping()) {
    // Seen ended but not yet reaped, the child keeps its group's number from
    // being reused while whatever it left running there is ended.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      for (auto& p : pipes) p.drain();
      closeAll();
      ChildEnd ended = endOf(endGroupAndReap(pid), std::move(end.output));
      ended.link = std::move(end.link);
      return ended;
    }
    lookAt(pipes);
  }
  closeAll();
  endGroupAndReap(pid);
  end.how = ChildEnd::How::Stopped;
  return end;
}

void prepareChild() {
  // The child dies with the sandbox, even one killed without a word (and
  // ends at once if that has already happened).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string parentVariable(kParentAssignment, std::strlen(kParentAssignment) - 1);
  if (const char* parent = std::getenv(parentVariable.c_str()))
    if (std::strtol(parent, nullptr, 10) != static_cast<long>(getppid())) _exit(1);
  // A crash is the report: the default action, no core file.
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) std::signal(sig, SIG_DFL);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
}

std::vector<std::string> childArguments(int argc, char** argv) { return {argv + std::min(argc, 1), argv + argc}; }

std::string signalName(unsigned long sig) {
  const int n = static_cast<int>(sig);
  const char* abbrev = sigabbrev_np(n);
  const std::string name = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(n);
  const char* text = strsignal(n);
  return text ? name + " (" + text + ")" : name;
}

std::string exceptionName(unsigned long code) { return std::to_string(code); }

std::string typeName(const std::type_info& type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && readable ? readable : type.name();
  std::free(readable);
  return name;
}

const std::type_info* typeInFlight() { return abi::__cxa_current_exception_type(); }

// [SECTION] Libraries

void* openLibrary(const fs::path& file) { return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* findSymbol(void* library, const char* name) {
  dlerror();
  return dlsym(library, name);
}

void closeLibrary(void* library) { dlclose(library); }

std::string libraryError() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

bool libraryMapped(const fs::path& file) {
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// The dynamic table as the loader left it in memory: DT_STRTAB relocated to
// its address.
std::vector<std::string> importedLibraries(void* library) {
  std::vector<std::string> names;
  link_map* map = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld) return names;
  const char* strings = nullptr;
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d)
    if (d->d_tag == DT_STRTAB) strings = reinterpret_cast<const char*>(d->d_un.d_ptr);
  if (!strings) return names;
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d)
    if (d->d_tag == DT_NEEDED) names.emplace_back(strings + d->d_un.d_val);
  return names;
}

ImageFormat nativeImageFormat() { return ImageFormat::Elf; }

}  // namespace sandbox::platform
