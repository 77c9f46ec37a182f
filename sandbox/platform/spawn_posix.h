// What the POSIX files share: starting this program again (process_posix.cpp
// and worker_posix.cpp) and the one write loop. Private to its room: only
// the POSIX files include it.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace sandbox::platform::posix {

// Where a child of the sandbox finds the link it writes its records on, and
// the worker the sandbox's answers: the variables name the descriptors.
inline constexpr const char* kLinkVariable = "QUARLEN_SANDBOX_LINK";
inline constexpr int kLinkFd = 3;
inline constexpr const char* kAnswersVariable = "QUARLEN_SANDBOX_ANSWERS";
inline constexpr int kAnswersFd = 4;

// The environment a child of the sandbox starts with: this process named as
// its parent, none of this process's own link or answers, and a sanitizer's
// crash handlers off.
std::vector<std::string> childEnvironment();
// argv or envp for a spawn: the texts' buffers, null-terminated.
std::vector<char*> pointersTo(std::vector<std::string>& texts);
// Starts this program with `args`, the file actions `actions` (destroyed
// here) and childEnvironment() with `moreEnvironment`: SIGPIPE back to its
// default (the sandbox ignores it), leading a process group of its own. 0,
// or the system's error.
int spawnSelf(const std::vector<std::string>& args, posix_spawn_file_actions_t& actions,
              const std::vector<std::string>& moreEnvironment, pid_t& pid);
// Ends the child's process group and reaps the child; its wait status.
int endGroupAndReap(pid_t pid);
ChildEnd endOf(int status, std::string output);
// Writes the whole of `bytes`, again after an interrupted write; false, with
// errno set, when a write fails (the reader is gone, the disk is full).
bool writeAll(int fd, std::string_view bytes);

}  // namespace sandbox::platform::posix
