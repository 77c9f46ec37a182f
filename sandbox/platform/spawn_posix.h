// What process_posix.cpp and worker_posix.cpp share of starting this
// program again. Only those two files include it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform.h"

namespace sandbox::platform::posix {

// The environment a child of the sandbox starts with: this process named as
// its parent, and a sanitizer's crash handlers off.
std::vector<std::string> childEnvironment();
// argv or envp for a spawn: the texts' buffers, null-terminated.
std::vector<char*> pointersTo(std::vector<std::string>& texts);
// Ends the child's process group and reaps the child; its wait status.
int endGroupAndReap(pid_t pid);
ChildEnd endOf(int status, std::string output);

}  // namespace sandbox::platform::posix
