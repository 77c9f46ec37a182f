// The probe's child on Linux: this very program (/proc/self/exe), its stdin
// /dev/null, its stdout and stderr one pipe, read until it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "module_probe.h"
#include "module_probe_internal.h"
#include "stop_request.h"

extern char** environ;

namespace sandbox {

namespace {

// The program's own file. A debugger or valgrind reports the program's path
// here; a file replaced since start ends in " (deleted)", and the kernel's
// own link still reaches it.
std::string selfPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/proc/self/exe";
  std::string path(buf, static_cast<std::size_t>(n));
  constexpr const char* kDeleted = " (deleted)";
  if (path.size() > std::strlen(kDeleted) && path.ends_with(kDeleted)) return "/proc/self/exe";
  return path;
}

// Tells the child which process started it (see prepareProbeChild).
constexpr const char* kParentVariable = "QUARLEN_SANDBOX_PARENT=";

// The child's environment. A sanitizer build's child leaves crashes to the
// system, as a release build does, so that a crash reads the same in both.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, kParentVariable, std::strlen(kParentVariable)) != 0) env.emplace_back(*e);
  env.push_back(kParentVariable + std::to_string(getpid()));
#if defined(KELVORA_SANITIZED)
  constexpr const char* kCrashesToTheSystem =
      "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";
  auto asan = std::find_if(env.begin(), env.end(), [](const std::string& v) { return v.starts_with("ASAN_OPTIONS="); });
  if (asan == env.end())
    env.push_back(std::string("ASAN_OPTIONS=") + kCrashesToTheSystem);
  else
    *asan += std::string(":") + kCrashesToTheSystem;
#endif
  return env;
}

// The child leads a process group of its own: what a module forks during
// its trial is ended with it. Reaps the child; its wait status.
int endGroupAndReap(pid_t pid) {
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The end of a child that finished, from its wait status.
ProbeEnd endOf(int status, std::string output) {
  ProbeEnd end;
  end.output = std::move(output);
  if (WIFSIGNALED(status)) {
    end.how = ProbeEnd::How::Signal;
    end.code = static_cast<unsigned long>(WTERMSIG(status));
  } else {
    end.how = ProbeEnd::How::Exited;
    end.code = static_cast<unsigned long>(WEXITSTATUS(status));
  }
  return end;
}

// How often a stop request and the child's end are looked at while it runs.
constexpr int kLookMs = 50;

}  // namespace

ProbeEnd runProbeChild(const std::filesystem::path& file, const std::string& shownAs) {
  ProbeEnd end;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    end.why = std::strerror(errno);
    return end;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  // The sandbox ignores SIGPIPE; the child takes the default again.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  const std::string exe = selfPath(), module = file.string();
  std::string arg = kProbeArgument, name = shownAs;
  char* argv[] = {const_cast<char*>(exe.c_str()), arg.data(), const_cast<char*>(module.c_str()), name.data(), nullptr};
  std::vector<std::string> env = childEnvironment();
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipeFds[1]);
  if (failed != 0) {
    close(pipeFds[0]);
    end.why = std::strerror(failed);
    return end;
  }

  // Read while the child runs, for as long as it takes: a slow load is the
  // module's right, a hang the user's to stop. The child's own end decides,
  // not the pipe's: anything it started may hold the pipe open.
  fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  std::string output;
  // Reads what is there; false once the pipe has no writer left.
  auto drain = [&] {
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) keepTail(output, buf, static_cast<std::size_t>(n));
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  };
  bool pipeOpen = true;
  while (stopRequested() == 0) {
    // Seen ended but not yet reaped, the child keeps its group's number from
    // being reused while whatever the module left running there is ended.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      drain();
      close(pipeFds[0]);
      return endOf(endGroupAndReap(pid), std::move(output));
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    if (pipeOpen && poll(&p, 1, kLookMs) > 0)
      pipeOpen = drain();
    else if (!pipeOpen)  // a closed pipe polls ready for good
      std::this_thread::sleep_for(std::chrono::milliseconds(kLookMs));
  }
  close(pipeFds[0]);
  endGroupAndReap(pid);
  end.how = ProbeEnd::How::Stopped;
  end.output = std::move(output);
  return end;
}

std::string signalName(unsigned long sig) {
  const int n = static_cast<int>(sig);
  const char* abbrev = sigabbrev_np(n);
  const std::string name = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(n);
  const char* text = strsignal(n);
  return text ? name + " (" + text + ")" : name;
}

std::string exceptionName(unsigned long code) { return std::to_string(code); }

void prepareProbeChild() {
  // The child dies with the sandbox, even one killed without a word (and
  // ends at once if that has already happened).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string parentVariable(kParentVariable, std::strlen(kParentVariable) - 1);
  if (const char* parent = std::getenv(parentVariable.c_str()))
    if (std::strtol(parent, nullptr, 10) != static_cast<long>(getppid())) _exit(1);
  // A crash is the report: the default action, no core file.
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) std::signal(sig, SIG_DFL);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
}

bool probeArguments(int argc, char** argv, std::filesystem::path& file, std::string& shownAs) {
  if (argc != 4) return false;
  file = argv[2];
  shownAs = argv[3];
  return true;
}

}  // namespace sandbox
