// The module file's own structure, checked before the system loader maps it:
// a file cut short or with a damaged header must be refused with a message,
// not fault inside dlopen or LoadLibrary.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sandbox {

// The file's bytes at [offset, offset + size), which the caller has checked
// lie inside the file. Only the headers and tables are read, never the
// segments themselves: a module is checked at every load.
using ReadAt = std::function<std::string(std::uint64_t offset, std::uint64_t size)>;

// What is wrong with an ELF64 (little-endian) shared object of `size` bytes:
// the header, the program headers, every loadable segment and the section
// headers must lie inside the file. Nothing when it is sound.
std::optional<std::string> elfProblem(const ReadAt& read, std::uint64_t size);

// What is wrong with a PE32+ image of `size` bytes: the DOS and PE headers,
// the optional header, the section table and every section's raw data must
// lie inside the file. Nothing when it is sound.
std::optional<std::string> peProblem(const ReadAt& read, std::uint64_t size);

}  // namespace sandbox
