#include "image_check.h"

#include <cstdint>
#include <cstring>

namespace sandbox {

namespace {

// Little-endian reads that the caller has bounds-checked.
template <class T>
T read(std::string_view bytes, std::uint64_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// Whether [at, at + size) lies inside the file, without overflow.
bool inside(std::string_view bytes, std::uint64_t at, std::uint64_t size) {
  return at <= bytes.size() && size <= bytes.size() - at;
}

std::string bytesText(std::uint64_t at, std::uint64_t size) {
  return "bytes " + std::to_string(at) + " to " + std::to_string(at + size);
}

}  // namespace

std::optional<std::string> elfProblem(std::string_view bytes) {
  constexpr std::uint64_t kHeader = 64, kProgramHeader = 56, kSectionHeader = 64;
  if (bytes.empty()) return "the file is empty";
  if (bytes.size() < 4 || std::memcmp(bytes.data(),
                                      "\x7f"
                                      "ELF",
                                      4) != 0)
    return "it is no ELF file";
  if (bytes.size() < kHeader)
    return "the file ends at byte " + std::to_string(bytes.size()) + ", inside its ELF header";
  if (bytes[4] != 2) return "it is no 64-bit ELF file";
  if (bytes[5] != 1) return "it is no little-endian ELF file";
  const auto phoff = read<std::uint64_t>(bytes, 32), shoff = read<std::uint64_t>(bytes, 40);
  const auto phentsize = read<std::uint16_t>(bytes, 54), phnum = read<std::uint16_t>(bytes, 56);
  const auto shentsize = read<std::uint16_t>(bytes, 58), shnum = read<std::uint16_t>(bytes, 60);
  if (phnum == 0) return "it has no program headers";
  if (phentsize != kProgramHeader) return "its program headers are " + std::to_string(phentsize) + " bytes, not 56";
  if (!inside(bytes, phoff, std::uint64_t(phnum) * phentsize))
    return "its program headers (" + bytesText(phoff, std::uint64_t(phnum) * phentsize) +
           ") lie past the end of the file at byte " + std::to_string(bytes.size());
  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::uint64_t ph = phoff + std::uint64_t(i) * phentsize;
    const auto type = read<std::uint32_t>(bytes, ph);
    const auto offset = read<std::uint64_t>(bytes, ph + 8), filesz = read<std::uint64_t>(bytes, ph + 32);
    constexpr std::uint32_t kLoad = 1, kDynamic = 2;
    if ((type == kLoad || type == kDynamic) && !inside(bytes, offset, filesz))
      return std::string(type == kLoad ? "its loadable segment " : "its dynamic segment ") + std::to_string(i) + " (" +
             bytesText(offset, filesz) + ") lies past the end of the file at byte " + std::to_string(bytes.size());
  }
  if (shnum != 0) {
    if (shentsize != kSectionHeader) return "its section headers are " + std::to_string(shentsize) + " bytes, not 64";
    if (!inside(bytes, shoff, std::uint64_t(shnum) * shentsize))
      return "its section headers (" + bytesText(shoff, std::uint64_t(shnum) * shentsize) +
             ") lie past the end of the file at byte " + std::to_string(bytes.size());
  }
  return std::nullopt;
}

std::optional<std::string> peProblem(std::string_view bytes) {
  if (bytes.empty()) return "the file is empty";
  if (bytes.size() < 2 || bytes[0] != 'M' || bytes[1] != 'Z') return "it is no Windows image";
  if (bytes.size() < 64) return "the file ends at byte " + std::to_string(bytes.size()) + ", inside its DOS header";
  const auto pe = read<std::uint32_t>(bytes, 0x3c);
  constexpr std::uint64_t kCoff = 20, kSection = 40;
  if (!inside(bytes, pe, 4 + kCoff))
    return "its PE header (" + bytesText(pe, 4 + kCoff) + ") lies past the end of the file at byte " +
           std::to_string(bytes.size());
  if (std::memcmp(bytes.data() + pe, "PE\0\0", 4) != 0) return "it has no PE signature";
  const auto sections = read<std::uint16_t>(bytes, pe + 6), optSize = read<std::uint16_t>(bytes, pe + 20);
  const std::uint64_t opt = pe + 4 + kCoff;
  if (!inside(bytes, opt, optSize))
    return "its optional header (" + bytesText(opt, optSize) + ") lies past the end of the file at byte " +
           std::to_string(bytes.size());
  if (optSize < 2 || read<std::uint16_t>(bytes, opt) != 0x20b) return "it is no 64-bit (PE32+) image";
  const std::uint64_t table = opt + optSize;
  if (!inside(bytes, table, sections * kSection))
    return "its section table (" + bytesText(table, sections * kSection) + ") lies past the end of the file at byte " +
           std::to_string(bytes.size());
  for (std::uint16_t i = 0; i < sections; ++i) {
    const std::uint64_t s = table + i * kSection;
    const auto rawSize = read<std::uint32_t>(bytes, s + 16), raw = read<std::uint32_t>(bytes, s + 20);
    if (rawSize != 0 && !inside(bytes, raw, rawSize))
      return "its section " + std::to_string(i) + " (" + bytesText(raw, rawSize) +
             ") lies past the end of the file at byte " + std::to_string(bytes.size());
  }
  return std::nullopt;
}

}  // namespace sandbox
