// The module file's own structure, checked before the system loader maps it:
// a file cut short or with a damaged header must be refused with a message,
// not fault inside dlopen or LoadLibrary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sandbox {

// What is wrong with an ELF64 (little-endian) shared object: the header, the
// program headers, every loadable segment and the section headers must lie
// inside the file. Nothing when it is sound.
std::optional<std::string> elfProblem(std::string_view bytes);

// What is wrong with a PE32+ image: the DOS and PE headers, the optional
// header, the section table and every section's raw data must lie inside the
// file. Nothing when it is sound.
std::optional<std::string> peProblem(std::string_view bytes);

}  // namespace sandbox
