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

#include "base/exit_status.h"
#include "platform/platform.h"
#include "platform/spawn_posix.h"

namespace sandbox::platform {

namespace {

// The worker finds its link here; the number is its own, not the sandbox's.
constexpr const char* kLinkVariable = "QUARLEN_SANDBOX_LINK";
constexpr int kLinkFd = 3;
// How long a worker cut off from the sandbox waits to be ended by it.
constexpr int kCutOffMs = 2000;
// How long a worker whose link closed may take to show its end, if it is
// ending.
constexpr int kEndShowsMs = 200;
// As posix::childEnvironment() names the parent.
constexpr const char* kParentVariable = "QUARLEN_SANDBOX_PARENT";

// Above the standard streams and the link's number, so that no dup2 of the
// spawn lands a descriptor on itself (which would keep its close-on-exec).
int movedUp(int fd) {
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return moved;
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

bool posix::writeAll(int fd, std::string_view bytes) {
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

struct Worker::Impl {
  pid_t pid = 0;
  int link = -1;
  int errors = -1;
  int answers = -1;      // its stdin: the brief, then the answers
  std::string unsent;    // what is still to be written there
  bool linkOpen = true;  // the link still has a writer
  bool errorsOpen = true;
  bool exited = false;  // seen ended, not yet reaped
  bool reaped = false;

  bool hasExited() {
    siginfo_t info{};
    if (!exited && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      exited = true;
    return exited;
  }
  // Reads what is there without waiting, at most kReadBytes: what the
  // worker writes is taken in bounded pieces, however fast it comes. False
  // once the pipe has no writer left.
  static bool drain(int fd, std::string& into) {
    char buf[65536];
    for (std::size_t got = 0; got < kReadBytes;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      into.append(buf, static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Writes what it can of `unsent` without waiting.
  void send() {
    while (answers >= 0 && !unsent.empty()) {
      const ssize_t n = write(answers, unsent.data(), unsent.size());
      if (n > 0) {
        unsent.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0 && errno != EAGAIN) {  // nobody reads it any more
          close(answers);
          answers = -1;
        }
        return;
      }
    }
  }
  static constexpr std::size_t kReadBytes = std::size_t(1) << 20;
  // A worker that no longer reads its stdin gets no more answers.
  static constexpr std::size_t kUnsentBytes = std::size_t(16) << 20;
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
  impl_->answers = briefFds[1];
  for (int fd : {impl_->link, impl_->errors, impl_->answers}) fcntl(fd, F_SETFL, O_NONBLOCK);
  // Written as the worker reads it, by read(): a worker that writes much
  // before it reads its brief (a talkative loader) is read meanwhile.
  impl_->unsent = brief;
  impl_->send();
}

Worker::~Worker() {
  if (!impl_->reaped) end();
}

bool Worker::read(std::string& link, std::string& errors, int ms) {
  // Its end first, then what it wrote: everything written before it ended
  // is in the pipes by then. Not the pipes' ends: what it started may hold
  // them open, and write on.
  if (impl_->hasExited()) {
    Impl::drain(impl_->link, link);
    Impl::drain(impl_->errors, errors);
    return false;
  }
  // Each pipe on its own: a module may close or redirect its stderr, or
  // close the link, and the others go on.
  pollfd p[3];
  nfds_t count = 0;
  if (impl_->linkOpen) p[count++] = {impl_->link, POLLIN, 0};
  if (impl_->errorsOpen) p[count++] = {impl_->errors, POLLIN, 0};
  if (impl_->answers >= 0 && !impl_->unsent.empty()) p[count++] = {impl_->answers, POLLOUT, 0};
  if (count == 0) {
    // Nothing left to read or write: the worker is ending. Its end is
    // waited on, until a stop signal interrupts the wait.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT);
    return true;
  }
  poll(p, count, ms);
  if (impl_->linkOpen) impl_->linkOpen = Impl::drain(impl_->link, link);
  if (impl_->errorsOpen) impl_->errorsOpen = Impl::drain(impl_->errors, errors);
  impl_->send();
  return true;
}

bool Worker::endIfCutOff() {
  if (impl_->linkOpen || impl_->hasExited()) return false;
  // A worker that dies (killed from outside too) closes its link a moment
  // before its end shows; one cut off waits to be ended.
  for (int ms = 0; ms < kEndShowsMs; ++ms) {
    if (impl_->hasExited()) return false;
    usleep(1000);
  }
  kill(-impl_->pid, SIGKILL);
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  impl_->exited = true;
  return info.si_code == CLD_KILLED && info.si_status == SIGKILL;
}

void Worker::answer(std::string_view bytes) {
  if (impl_->answers < 0 || impl_->unsent.size() > Impl::kUnsentBytes) return;
  impl_->unsent += bytes;
  impl_->send();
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

void writeStderr(std::string_view bytes) { posix::writeAll(2, bytes); }

bool writeToSupervisor(std::string_view bytes) {
  struct Link {
    int fd = -1;
    struct stat pipe {};
  };
  static const Link link = [] {
    Link at;
    const char* text = std::getenv(kLinkVariable);
    at.fd = text ? std::atoi(text) : -1;
    // Not for the children it starts (a trial load) or the module's.
    if (at.fd >= 0 && (fcntl(at.fd, F_SETFD, FD_CLOEXEC) != 0 || fstat(at.fd, &at.pipe) != 0)) at.fd = -1;
    return at;
  }();
  if (link.fd < 0) return false;
  struct stat now {};
  const bool same = fstat(link.fd, &now) == 0 && now.st_dev == link.pipe.st_dev && now.st_ino == link.pipe.st_ino;
  if (same && posix::writeAll(link.fd, bytes)) return true;
  if (same && errno == EPIPE) return false;  // the sandbox is gone, and this process with it
  // The module closed the link or put another file in its place: the
  // sandbox sees its end at once and ends this process. Should something
  // the module started hold the link open, this process ends itself.
  for (int i = 0; i < kCutOffMs / 10; ++i) usleep(10 * 1000);
  _exit(kExitModuleCrashed);
}

}  // namespace sandbox::platform
