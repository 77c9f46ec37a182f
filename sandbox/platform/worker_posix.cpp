// The worker on Linux and other POSIX systems: spawned with the brief on a
// pipe at its stdin, its stderr a pipe, and the link and the answers at
// descriptors it is told of, in a process group of its own.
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

using posix::kAnswersFd;
using posix::kAnswersVariable;
using posix::kLinkFd;
using posix::kLinkVariable;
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
  int brief = -1;  // its stdin, until the brief is written whole
  std::string briefLeft;
  int answers = -1;
  std::string unsent;    // answers still to be written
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
  // Writes what it can of `left` on `fd` without waiting; a pipe nobody
  // reads any more is closed, and takes nothing more.
  static void send(int& fd, std::string& left) {
    while (fd >= 0 && !left.empty()) {
      const ssize_t n = write(fd, left.data(), left.size());
      if (n > 0) {
        left.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0 && errno != EAGAIN) {
          close(fd);
          fd = -1;
        }
        return;
      }
    }
  }
  void sendAll() {
    send(brief, briefLeft);
    // Its stdin ends with the brief: a module that reads it meets its end.
    if (brief >= 0 && briefLeft.empty()) {
      close(brief);
      brief = -1;
    }
    send(answers, unsent);
  }
  static constexpr std::size_t kReadBytes = std::size_t(1) << 20;
  // A worker that no longer reads its answers gets no more.
  static constexpr std::size_t kUnsentBytes = std::size_t(16) << 20;
};

Worker::Worker(const std::vector<std::string>& args, const std::string& brief) : impl_(std::make_unique<Impl>()) {
  int fds[4][2];
  int made = 0;
  for (; made < 4; ++made)
    if (pipe2(fds[made], O_CLOEXEC) != 0) break;
  if (made < 4) {
    const int err = errno;
    for (int i = 0; i < made; ++i)
      for (int fd : fds[i]) close(fd);
    throw Failure("cannot start the worker process", std::strerror(err));
  }
  auto& [linkFds, briefFds, errorFds, answerFds] = fds;
  // Whatever the worker's processes start is found again at its end.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const int linkWrite = movedUp(linkFds[1]), briefRead = movedUp(briefFds[0]), errorWrite = movedUp(errorFds[1]),
            answerRead = movedUp(answerFds[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, briefRead, 0);
  posix_spawn_file_actions_adddup2(&actions, errorWrite, 2);
  posix_spawn_file_actions_adddup2(&actions, linkWrite, kLinkFd);
  posix_spawn_file_actions_adddup2(&actions, answerRead, kAnswersFd);
  const int failed = posix::spawnSelf(args, actions,
                                      {std::string(kLinkVariable) + "=" + std::to_string(kLinkFd),
                                       std::string(kAnswersVariable) + "=" + std::to_string(kAnswersFd)},
                                      impl_->pid);
  for (int fd : {linkWrite, briefRead, errorWrite, answerRead}) close(fd);
  if (failed != 0) {
    for (int fd : {linkFds[0], briefFds[1], errorFds[0], answerFds[1]}) close(fd);
    throw Failure("cannot start the worker process", std::strerror(failed));
  }
  impl_->link = linkFds[0];
  impl_->errors = errorFds[0];
  impl_->brief = briefFds[1];
  impl_->answers = answerFds[1];
  for (int fd : {impl_->link, impl_->errors, impl_->brief, impl_->answers}) fcntl(fd, F_SETFL, O_NONBLOCK);
  // Written as the worker reads it, by read(): a worker that writes much
  // before it reads its brief (a talkative loader) is read meanwhile.
  impl_->briefLeft = brief;
  impl_->sendAll();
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
  pollfd p[4];
  nfds_t count = 0;
  if (impl_->linkOpen) p[count++] = {impl_->link, POLLIN, 0};
  if (impl_->errorsOpen) p[count++] = {impl_->errors, POLLIN, 0};
  if (impl_->brief >= 0) p[count++] = {impl_->brief, POLLOUT, 0};
  if (impl_->answers >= 0 && !impl_->unsent.empty()) p[count++] = {impl_->answers, POLLOUT, 0};
  if (count == 0) {
    // Nothing left to read or write: its end is looked at, as the stop
    // signals and the call bound are, a look at a time.
    poll(nullptr, 0, ms);
    return true;
  }
  poll(p, count, ms);
  if (impl_->linkOpen) impl_->linkOpen = Impl::drain(impl_->link, link);
  if (impl_->errorsOpen) impl_->errorsOpen = Impl::drain(impl_->errors, errors);
  impl_->sendAll();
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
  kill(impl_->pid, SIGKILL);
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  impl_->exited = true;
  return info.si_code == CLD_KILLED && info.si_status == SIGKILL;
}

void Worker::answer(std::string_view bytes) {
  if (impl_->answers < 0 || impl_->unsent.size() > Impl::kUnsentBytes) return;
  impl_->unsent += bytes;
  impl_->sendAll();
}

bool Worker::passStop(int sig) {
  if (!impl_->hasExited()) kill(impl_->pid, sig);
  return true;
}

ChildEnd Worker::end() {
  const bool running = !impl_->hasExited();
  const int status = posix::endGroupAndReap(impl_->pid);
  impl_->reaped = true;
  endOrphans();
  close(impl_->link);
  close(impl_->errors);
  for (int fd : {impl_->brief, impl_->answers})
    if (fd >= 0) close(fd);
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

namespace {

// A descriptor the sandbox handed the worker, as its variable names it: not
// for the children the worker starts (a trial load) or the module's. Taken
// before the module loads (readBrief), so that no exec of the module's
// inherits it. -1 when there is none.
int handedFd(const char* variable) {
  const char* text = std::getenv(variable);
  const int fd = text ? std::atoi(text) : -1;
  return fd >= 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 ? fd : -1;
}

int answersFd() {
  static const int fd = handedFd(kAnswersVariable);
  return fd;
}

struct Link {
  int fd = handedFd(kLinkVariable);
  struct stat pipe {};
};

const Link& link() {
  static const Link at = [](Link made) {
    return made.fd >= 0 && fstat(made.fd, &made.pipe) != 0 ? Link{-1} : made;
  }({});
  return at;
}

}  // namespace

std::string readBrief(std::string_view last) {
  answersFd();
  link();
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
  const int fd = answersFd();
  if (fd < 0) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (char c;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
  }
}

void writeStderr(std::string_view bytes) { posix::writeAll(2, bytes); }

LinkWrite writeToSupervisor(std::string_view bytes) {
  const Link& to = link();
  if (to.fd < 0) return LinkWrite::Gone;
  struct stat now {};
  const bool same = fstat(to.fd, &now) == 0 && now.st_dev == to.pipe.st_dev && now.st_ino == to.pipe.st_ino;
  if (same) {
    // Only the module sets that flag here (the sandbox's end is another
    // open file): found every time, not only when a write would block.
    if (const int flags = fcntl(to.fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) != 0) {
      fcntl(to.fd, F_SETFL, flags & ~O_NONBLOCK);
      return LinkWrite::MadeNonBlocking;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(to.fd, bytes.data() + done, bytes.size() - done);
      if (n > 0)
        done += static_cast<std::size_t>(n);
      else if (n == 0 || errno != EINTR)
        break;
    }
    if (done == bytes.size()) return LinkWrite::Written;
    if (errno == EPIPE) return LinkWrite::Gone;  // the sandbox is gone, and this process with it
  }
  // The module closed the link or put another file in its place: the
  // sandbox sees its end at once and ends this process. Should something
  // the module started hold the link open, this process ends itself.
  for (int i = 0; i < kCutOffMs / 10; ++i) usleep(10 * 1000);
  _exit(kExitModuleCrashed);
}

}  // namespace sandbox::platform
