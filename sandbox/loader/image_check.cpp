#include "image_check.h"

#include <cstring>

namespace sandbox {

namespace {

// A little-endian field of a header that was read whole.
template <class T>
T field(const std::string& bytes, std::uint64_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// Whether [at, at + length) lies inside a file of `size` bytes, without overflow.
bool inside(std::uint64_t size, std::uint64_t at, std::uint64_t length) { return at <= size && length <= size - at; }

std::string past(const std::string& what, std::uint64_t at, std::uint64_t length, std::uint64_t size) {
  return what + " (bytes " + std::to_string(at) + " to " + std::to_string(at + length) +
         ") lies past the end of the file at byte " + std::to_string(size);
}

}  // namespace

std::optional<std::string> elfProblem(const ReadAt& read, std::uint64_t size) {
  constexpr std::uint64_t kHeader = 64, kProgramHeader = 56, kSectionHeader = 64;
  if (size == 0) return "the file is empty";
  if (size < 4 || read(0, 4) !=
                      "\x7f"
                      "ELF")
    return "it is no ELF file";
  if (size < kHeader) return "the file ends at byte " + std::to_string(size) + ", inside its ELF header";
  const std::string header = read(0, kHeader);
  if (header[4] != 2) return "it is no 64-bit ELF file";
  if (header[5] != 1) return "it is no little-endian ELF file";
  const auto phoff = field<std::uint64_t>(header, 32), shoff = field<std::uint64_t>(header, 40);
  const auto phentsize = field<std::uint16_t>(header, 54), phnum = field<std::uint16_t>(header, 56);
  const auto shentsize = field<std::uint16_t>(header, 58), shnum = field<std::uint16_t>(header, 60);
  if (phnum == 0) return "it has no program headers";
  if (phentsize != kProgramHeader) return "its program headers are " + std::to_string(phentsize) + " bytes, not 56";
  const std::uint64_t phsize = std::uint64_t(phnum) * phentsize;
  if (!inside(size, phoff, phsize)) return past("its program headers", phoff, phsize, size);
  const std::string table = read(phoff, phsize);
  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::uint64_t ph = std::uint64_t(i) * phentsize;
    const auto type = field<std::uint32_t>(table, ph);
    const auto offset = field<std::uint64_t>(table, ph + 8), filesz = field<std::uint64_t>(table, ph + 32);
    constexpr std::uint32_t kLoad = 1, kDynamic = 2;
    if ((type == kLoad || type == kDynamic) && !inside(size, offset, filesz))
      return past(std::string(type == kLoad ? "its loadable segment " : "its dynamic segment ") + std::to_string(i),
                  offset, filesz, size);
  }
  if (shnum != 0) {
    if (shentsize != kSectionHeader) return "its section headers are " + std::to_string(shentsize) + " bytes, not 64";
    const std::uint64_t shsize = std::uint64_t(shnum) * shentsize;
    if (!inside(size, shoff, shsize)) return past("its section headers", shoff, shsize, size);
  }
  return std::nullopt;
}

std::optional<std::string> peProblem(const ReadAt& read, std::uint64_t size) {
  constexpr std::uint64_t kDos = 64, kCoff = 20, kSection = 40;
  if (size == 0) return "the file is empty";
  if (size < 2 || read(0, 2) != "MZ") return "it is no Windows image";
  if (size < kDos) return "the file ends at byte " + std::to_string(size) + ", inside its DOS header";
  const auto pe = field<std::uint32_t>(read(0, kDos), 0x3c);
  if (!inside(size, pe, 4 + kCoff)) return past("its PE header", pe, 4 + kCoff, size);
  const std::string coff = read(pe, 4 + kCoff);
  if (coff.compare(0, 4, std::string("PE\0\0", 4)) != 0) return "it has no PE signature";
  const auto sections = field<std::uint16_t>(coff, 6), optSize = field<std::uint16_t>(coff, 20);
  const std::uint64_t opt = pe + 4 + kCoff;
  if (!inside(size, opt, optSize)) return past("its optional header", opt, optSize, size);
  if (optSize < 2 || field<std::uint16_t>(read(opt, 2), 0) != 0x20b) return "it is no 64-bit (PE32+) image";
  const std::uint64_t at = opt + optSize, tableSize = sections * kSection;
  if (!inside(size, at, tableSize)) return past("its section table", at, tableSize, size);
  const std::string table = read(at, tableSize);
  for (std::uint16_t i = 0; i < sections; ++i) {
    const auto rawSize = field<std::uint32_t>(table, i * kSection + 16),
               raw = field<std::uint32_t>(table, i * kSection + 20);
    if (rawSize != 0 && !inside(size, raw, rawSize))
      return past("its section " + std::to_string(i), raw, rawSize, size);
  }
  return std::nullopt;
}

}  // namespace sandbox
