// The worker on Linux and other POSIX systems: spawned with the brief on a
// pipe at its stdin, its stderr a pipe, and the link at a descriptor it is
// told of, in a process group of its own.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform.h"
#include "spawn_posix.h"

namespace sandbox::platform {

namespace {

// The worker finds its link here; the number is its own, not the sandbox's.
constexpr const char* kLinkVariable = "QUARLEN_SANDBOX_LINK";
constexpr int kLinkFd = 3;
// As posix::childEnvironment() names the parent.
constexpr const char* kParentVariable = "QUARLEN_SANDBOX_PARENT";

// Above the standard streams and the link's number, so that no dup2 of the
// spawn lands a descriptor on itself (which would keep its close-on-exec).
int movedUp(int fd) {
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return moved;
}

// False when the reader is gone.
bool writeAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0)
      done += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR)
      return false;
  }
  return true;
}

// This process's children, as the kernel lists them.
std::vector<pid_t> ownChildren() {
  std::vector<pid_t> children;
  const long self = static_cast<long>(getpid());
  DIR* proc = opendir("/proc");
  if (!proc) return children;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64], stat[512];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "PID (NAME) STATE PPID ...": the name may hold anything, a ')' too.
    const char* afterName = std::strrchr(stat, ')');
    long parent = 0;
    if (afterName && std::sscanf(afterName + 1, " %*c %ld", &parent) == 1 && parent == self)
      children.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return children;
}

// What the worker started comes to this process, its subreaper, when its
// own parent goes, even after leaving the worker's group and session: each
// is ended and reaped, and what it started in turn, until none is left.
void endOrphans() {
  for (;;) {
    for (pid_t child : ownChildren()) kill(child, SIGKILL);
    int status = 0;
    const pid_t reaped = waitpid(-1, &status, 0);
    if (reaped < 0 && errno != EINTR) return;  // no child left
  }
}

}  // namespace

struct Worker::Impl {
  pid_t pid = 0;
  int link = -1;
  int errors = -1;
  int answers = -1;     // its stdin, after the brief
  bool exited = false;  // seen ended, not yet reaped
  bool reaped = false;

  bool hasExited() {
    siginfo_t info{};
    if (!exited && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      exited = true;
    return exited;
  }
  // Reads what is there without waiting.
  static void drain(int fd, std::string& into) {
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
  }
};

Worker::Worker(const std::vector<std::string>& args, const std::string& brief) : impl_(std::make_unique<Impl>()) {
  int linkFds[2], briefFds[2], errorFds[2];
  if (pipe2(linkFds, O_CLOEXEC) != 0) throw Failure("cannot start the worker process", std::strerror(errno));
  if (pipe2(briefFds, O_CLOEXEC) != 0 || pipe2(errorFds, O_CLOEXEC) != 0) {
    const int err = errno;
    for (int fd : {linkFds[0], linkFds[1], briefFds[0], briefFds[1]}) close(fd);
    throw Failure("cannot start the worker process", std::strerror(err));
  }
  // Whatever the worker's processes start is found again at its end.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const int linkWrite = movedUp(linkFds[1]), briefRead = movedUp(briefFds[0]), errorWrite = movedUp(errorFds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, briefRead, 0);
  posix_spawn_file_actions_adddup2(&actions, errorWrite, 2);
  posix_spawn_file_actions_adddup2(&actions, linkWrite, kLinkFd);
  const int failed =
      posix::spawnSelf(args, actions, {std::string(kLinkVariable) + "=" + std::to_string(kLinkFd)}, impl_->pid);
  for (int fd : {linkWrite, briefRead, errorWrite}) close(fd);
  if (failed != 0) {
    for (int fd : {linkFds[0], briefFds[1], errorFds[0]}) close(fd);
    throw Failure("cannot start the worker process", std::strerror(failed));
  }
  impl_->link = linkFds[0];
  impl_->errors = errorFds[0];
  fcntl(impl_->link, F_SETFL, O_NONBLOCK);
  fcntl(impl_->errors, F_SETFL, O_NONBLOCK);
  // The worker reads its whole brief before it writes anything; a worker
  // gone before it read it all is found by read().
  writeAll(briefFds[1], brief);
  impl_->answers = briefFds[1];
}

Worker::~Worker() {
  if (!impl_->reaped) end();
}

bool Worker::read(std::string& link, std::string& errors, int ms) {
  // Its end first, then what it wrote: everything written before it ended
  // is in the pipes by then. Not the pipes' ends: what it started may hold
  // them open.
  if (impl_->hasExited()) {
    Impl::drain(impl_->link, link);
    Impl::drain(impl_->errors, errors);
    return false;
  }
  pollfd p[2] = {{impl_->link, POLLIN, 0}, {impl_->errors, POLLIN, 0}};
  const int ready = poll(p, 2, ms);
  const bool data = ready > 0 && ((p[0].revents | p[1].revents) & POLLIN);
  Impl::drain(impl_->link, link);
  Impl::drain(impl_->errors, errors);
  if (ready > 0 && !data) {
    // Both closed: the worker is ending. Its end is waited on, until a stop
    // signal interrupts the wait.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT);
  }
  return true;
}

void Worker::answer(std::string_view bytes) {
  if (impl_->answers >= 0 && !writeAll(impl_->answers, bytes)) {
    close(impl_->answers);
    impl_->answers = -1;
  }
}

void Worker::passStop(int sig) {
  if (!impl_->hasExited()) kill(impl_->pid, sig);
}

ChildEnd Worker::end() {
  const bool running = !impl_->hasExited();
  const int status = posix::endGroupAndReap(impl_->pid);
  impl_->reaped = true;
  endOrphans();
  close(impl_->link);
  close(impl_->errors);
  if (impl_->answers >= 0) close(impl_->answers);
  if (!running) return posix::endOf(status, {});
  ChildEnd stopped;
  stopped.how = ChildEnd::How::Stopped;
  return stopped;
}

bool startedAsWorker() {
  const char* link = std::getenv(kLinkVariable);
  const char* parent = std::getenv(kParentVariable);
  struct stat st {};
  return link && parent && std::strtol(parent, nullptr, 10) == static_cast<long>(getppid()) &&
         fstat(std::atoi(link), &st) == 0 && S_ISFIFO(st.st_mode);
}

std::string readBrief(std::string_view last) {
  // Nothing follows the brief until the worker first speaks, so it ends
  // where a read ends.
  std::string brief;
  const std::string ending = "\n" + std::string(last);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return brief;
    brief.append(buf, static_cast<std::size_t>(n));
    if (brief.ends_with(ending) || brief == ending.substr(1)) return brief;
  }
}

bool awaitSupervisor(int ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (char c;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{0, POLLIN, 0};
    const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
  }
}

void writeStderr(std::string_view bytes) { writeAll(2, bytes); }

bool writeToSupervisor(std::string_view bytes) {
  static const int fd = [] {
    const char* text = std::getenv(kLinkVariable);
    const int link = text ? std::atoi(text) : -1;
    // Not for the children it starts (a trial load) or the module's.
    if (link >= 0 && fcntl(link, F_SETFD, FD_CLOEXEC) != 0) return -1;
    return link;
  }();
  return fd >= 0 && writeAll(fd, bytes);
}

}  // namespace sandbox::platform
