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

// What is wrong with an ELF64 (little-endian, x86-64) shared object of
// `size` bytes: the header, the program and section headers and every
// loadable segment must lie inside the file; each segment's file part fit
// its memory part and the address space; loadable segments ascend without
// overlapping; the dynamic segment lie inside one of them, and the dynamic
// table's addresses inside their file-backed parts. Nothing when it is sound.
std::optional<std::string> elfProblem(const ReadAt& read, std::uint64_t size);

// What is wrong with a PE32+ x64 DLL of `size` bytes: the DLL flag must be
// set; the DOS and PE headers, the optional header, the section table and
// every section's raw data must lie inside the file; every data directory
// and section inside the image. Nothing when it is sound.
std::optional<std::string> peProblem(const ReadAt& read, std::uint64_t size);

}  // namespace sandbox
