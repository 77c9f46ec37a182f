// A file the user named, in both spellings: `given` as written, which every
// message shows, and `path`, absolute, which is what the sandbox opens. The
// command line's files are fixed so once, before any module runs
// (app/options.h), so that a module that changes directory moves none of
// them; the rooms below take the pair and make no path of their own.
#pragma once

#include <filesystem>
#include <string>

namespace sandbox {

struct NamedFile {
  std::string given;
  std::filesystem::path path;
};

}  // namespace sandbox
