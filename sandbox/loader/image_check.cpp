/*
 * Validates ELF and PE headers by bounds arithmetic alone, returning the first fault as a sentence
 * fragment, or nothing. Both entry points work outward from the fixed header: each offset or count
 * is tested against the file size before the bytes it points to are read, because the reader
 * callback leaves that duty to its caller. The ELF path then collects segments, checks their
 * layout, and only after that follows the dynamic table's addresses through them. The PE path
 * checks the data directories, then the sections, both against the image size in the optional
 * header. No state outlives a call.
 */
#include "loader/image_check.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace sandbox {

namespace {

// A little-endian field of a header that was read whole.
template <class T>
T field(const std::string& bytes, std::uint64_t at) {
  // Copying avoids a misaligned read, since a field may start at any byte of the string. Nothing
  // is bounds-checked here: the caller must have made sure that `at` plus the field's size fits.
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// Whether [at, at + length) lies inside [0, size), without overflow.
bool inside(std::uint64_t size, std::uint64_t at, std::uint64_t length) { return at <= size && length <= size - at; }

// The end shown is exclusive: two 56-byte program headers at offset 64 read as "bytes 64 to 176".
std::string past(const std::string& what, std::uint64_t at, std::uint64_t length, std::uint64_t size) {
  return what + " (bytes " + std::to_string(at) + " to " + std::to_string(at + length) +
         ") lies past the end of the file at byte " + std::to_string(size);
}

// Sixteen digits, the prefix and the terminator take 19 bytes at most, so the buffer cannot cut a
// 64-bit value short.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// [SECTION] ELF

// A user-space address on x86-64 is below 2^47: a segment reaching past it
// can never be mapped.
constexpr std::uint64_t kAddressSpace = std::uint64_t(1) << 47;

// The fields of a program header that the checks use. `index` counts all the file's program
// headers, also the skipped ones, so that a message points at the right entry.
struct Segment {
  std::uint16_t index;
  std::uint32_t type;
  std::uint64_t offset, vaddr, filesz, memsz;
};
constexpr std::uint32_t kLoad = 1, kDynamic = 2;

std::string segmentName(const Segment& s) {
  return std::string(s.type == kLoad ? "its loadable segment " : "its dynamic segment ") + std::to_string(s.index);
}

// Checks one segment on its own. The later checks build on it: once it passes, vaddr + memsz is at
// most 2^47, so sums of the two cannot wrap, and its file bytes may be read.
std::optional<std::string> segmentProblem(const Segment& s, std::uint64_t size) {
  if (!inside(size, s.offset, s.filesz)) return past(segmentName(s), s.offset, s.filesz, size);
  // The opposite is normal: memory beyond the file part is zero-filled, as for uninitialised data.
  if (s.filesz > s.memsz)
    return segmentName(s) + " holds " + std::to_string(s.filesz) + " bytes of the file but only " +
           std::to_string(s.memsz) + " of memory";
  if (!inside(kAddressSpace, s.vaddr, s.memsz))
    return segmentName(s) + " (" + std::to_string(s.memsz) + " bytes at " + hex(s.vaddr) +
           ") reaches past the address space";
  return std::nullopt;
}

// The loader maps loadable segments in order, each above the one before.
std::optional<std::string> layoutProblem(const std::vector<Segment>& loads) {
  // Needs segments that passed segmentProblem. Comparing neighbours is enough: if each starts at
  // or after the end of the one before, no two can overlap.
  if (loads.empty()) return "it has no loadable segment";
  for (std::size_t i = 1; i < loads.size(); ++i) {
    const Segment &before = loads[i - 1], &s = loads[i];
    if (s.vaddr < before.vaddr) return segmentName(s) + " lies below " + segmentName(before) + " before it";
    // Touching is allowed: after a segment at 0x1000 with 0x800 bytes of memory, the next may
    // start at 0x1800 but not at 0x17ff.
    if (s.vaddr < before.vaddr + before.memsz) return segmentName(s) + " overlaps " + segmentName(before);
  }
  return std::nullopt;
}

// The file-backed part of the loadable segment that holds [vaddr, vaddr + length).
const Segment* holding(const std::vector<Segment>& loads, std::uint64_t vaddr, std::uint64_t length) {
  // The test of vaddr against the start must come first, or the subtraction would wrap. With 0x200
  // file bytes at 0x1000, 16 bytes at 0x11f8 are refused: they start 504 bytes in, where only 8 of
  // the 512 remain.
  for (const auto& s : loads)
    if (vaddr >= s.vaddr && inside(s.filesz, vaddr - s.vaddr, length)) return &s;
  return nullptr;
}

// The dynamic table's addresses and sizes, which the loader follows before
// any of the module's code runs.
struct DynamicTag {
  std::int64_t tag;
  const char* name;
  std::int64_t sizeTag;  // 0: the address alone must lie in the file's image
};
// Each row pairs an address tag with the tag giving its size in bytes; DT_STRTAB (5), for one,
// takes its length from DT_STRSZ (10). A tag that the module lacks is skipped.
constexpr std::array<DynamicTag, 12> kDynamicTags = {{
    {5, "DT_STRTAB", 10},
    {6, "DT_SYMTAB", 0},
    {7, "DT_RELA", 8},
    {23, "DT_JMPREL", 2},
    {25, "DT_INIT_ARRAY", 27},
    {26, "DT_FINI_ARRAY", 28},
    {4, "DT_HASH", 0},
    {0x6ffffef5, "DT_GNU_HASH", 0},
    {0x6ffffff0, "DT_VERSYM", 0},
    {0x6ffffffe, "DT_VERNEED", 0},
    {0x6ffffffc, "DT_VERDEF", 0},
    {3, "DT_PLTGOT", 0},
}};

std::optional<std::string> dynamicProblem(const std::string& table, const std::vector<Segment>& loads) {
  // The entries up to DT_NULL, read once.
  std::vector<std::pair<std::int64_t, std::uint64_t>> entries;
  // An entry is a signed 8-byte tag and an 8-byte value. The bound keeps both reads inside the
  // table even when it has no DT_NULL or ends in a partial entry.
  for (std::size_t at = 0; at + 16 <= table.size(); at += 16) {
    const auto tag = field<std::int64_t>(table, at);
    if (tag == 0) break;
    entries.emplace_back(tag, field<std::uint64_t>(table, at + 8));
  }
  // The first entry with the tag wins; an absent tag gives nothing, which differs from a value of
  // 0.
  auto value = [&](std::int64_t tag) -> std::optional<std::uint64_t> {
    for (const auto& [t, v] : entries)
      if (t == tag) return v;
    return std::nullopt;
  };
  for (const auto& d : kDynamicTags) {
    const auto address = value(d.tag);
    if (!address) continue;
    // An address without a size of its own is tested as one byte, so it must point at a byte
    // really present in the file.
    const std::uint64_t length = d.sizeTag ? value(d.sizeTag).value_or(0) : 1;
    if (!holding(loads, *address, length))
      return "its dynamic table's " + std::string(d.name) + " (" + std::to_string(length) + " bytes at " +
             hex(*address) + ") lies outside the file's loadable segments";
  }
  // Without a DT_STRSZ the size counts as 0, so that any library or path name in the table is
  // refused.
  const std::uint64_t strsz = value(10).value_or(0);
  // These values are offsets into the string table, not addresses, so they are compared with its
  // size: in a table of 100 bytes, 99 passes and 100 does not. DT_NEEDED may occur many times,
  // hence the walk over all entries instead of a lookup.
  for (const auto& [tag, offset] : entries) {
    constexpr std::int64_t kNeeded = 1, kSoname = 14, kRpath = 15, kRunpath = 29;
    if ((tag == kNeeded || tag == kSoname || tag == kRpath || tag == kRunpath) && offset >= strsz)
      return "its dynamic table names a string at " + std::to_string(offset) + ", past its string table of " +
             std::to_string(strsz) + " bytes";
  }
  return std::nullopt;
}

// `table` must hold `phnum` whole entries of 56 bytes. Each relevant segment is checked alone as
// it is parsed, then the loadable ones together, and last the dynamic table, which needs the full
// list to resolve its addresses.
std::optional<std::string> programProblem(const ReadAt& read, std::uint64_t size, const std::string& table,
                                          std::uint16_t phnum) {
  std::vector<Segment> loads;
  std::optional<Segment> dynamic;
  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::uint64_t ph = std::uint64_t(i) * 56;
    const Segment s{i,
                    field<std::uint32_t>(table, ph),
                    field<std::uint64_t>(table, ph + 8),
                    field<std::uint64_t>(table, ph + 16),
                    field<std::uint64_t>(table, ph + 32),
                    field<std::uint64_t>(table, ph + 40)};
    // Other segment types are passed over unchecked, so a file is not refused for what they hold.
    if (s.type != kLoad && s.type != kDynamic) continue;
    if (auto problem = segmentProblem(s, size)) return problem;
    if (s.type == kLoad) loads.push_back(s);
    if (s.type == kDynamic && !dynamic) dynamic = s;
  }
  if (auto problem = layoutProblem(loads)) return problem;
  if (!dynamic) return "it has no dynamic segment, so it is no shared library";
  const Segment* home = holding(loads, dynamic->vaddr, dynamic->filesz);
  // The table is read here by file offset but found by the loader through its address, so both
  // must lead to the same bytes. If the home segment maps offset 0x2000 at 0x3000, a table at
  // address 0x3100 must have offset 0x2100.
  if (!home || dynamic->offset - home->offset != dynamic->vaddr - home->vaddr)
    return segmentName(*dynamic) + " lies outside the file's loadable segments";
  // Bounded like the rest: a dynamic table is a few hundred bytes.
  constexpr std::uint64_t kMaxDynamic = 1 << 20;
  return dynamicProblem(read(dynamic->offset, std::min(dynamic->filesz, kMaxDynamic)), loads);
}

// [SECTION] PE

constexpr std::array<const char*, 16> kDirectoryNames = {
    "export",         "import",       "resource",       "exception", "security",           "base relocation",
    "debug",          "architecture", "global pointer", "TLS",       "load configuration", "bound import",
    "import address", "delay import", "COM descriptor", "reserved"};

// The offsets are those of the PE32+ optional header, so the caller tests its magic number first.
// The 112-byte minimum covers every fixed field read here, and also the image size that peProblem
// reads again afterwards.
std::optional<std::string> directoryProblem(const std::string& opt, std::uint64_t size) {
  constexpr std::uint64_t kCount = 108, kFirst = 112, kImageSize = 56;
  if (opt.size() < kFirst) return "its optional header is " + std::to_string(opt.size()) + " bytes, too short";
  const auto count = field<std::uint32_t>(opt, kCount);
  // The limit of 16 also keeps the index into kDirectoryNames in range. Sixteen directories need
  // 112 + 128 = 240 bytes of header.
  if (count > 16 || kFirst + std::uint64_t(count) * 8 > opt.size())
    return "its optional header claims " + std::to_string(count) + " data directories, more than it holds";
  const auto imageSize = field<std::uint32_t>(opt, kImageSize);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto rva = field<std::uint32_t>(opt, kFirst + i * 8), length = field<std::uint32_t>(opt, kFirst + i * 8 + 4);
    // A directory of length zero is absent, whatever address it carries.
    if (length == 0) continue;
    // The security directory alone is a file offset; the rest are image addresses.
    const bool inFile = i == 4;
    if (inside(inFile ? size : imageSize, rva, length)) continue;
    return "its " + std::string(kDirectoryNames[i]) + " directory (" + std::to_string(length) + " bytes at " +
           hex(rva) + ") lies outside the " + (inFile ? "file" : "image of " + std::to_string(imageSize) + " bytes");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> elfProblem(const ReadAt& read, std::uint64_t size) {
  constexpr std::uint64_t kHeader = 64, kProgramHeader = 56, kSectionHeader = 64;
  if (size == 0) return "the file is empty";
  // The literal is split because a hex escape takes in every hex digit that follows, and the E
  // would be one.
  if (size < 4 || read(0, 4) !=
                      "\x7f"
                      "ELF")
    return "it is no ELF file";
  if (size < kHeader) return "the file ends at byte " + std::to_string(size) + ", inside its ELF header";
  const std::string header = read(0, kHeader);
  if (header[4] != 2) return "it is no 64-bit ELF file";
  if (header[5] != 1) return "it is no little-endian ELF file";
  constexpr std::uint16_t kSharedObject = 3, kX8664 = 62;
  if (field<std::uint16_t>(header, 16) != kSharedObject) return "it is no shared object";
  if (field<std::uint16_t>(header, 18) != kX8664) return "it is built for another machine than x86-64";
  const auto phoff = field<std::uint64_t>(header, 32), shoff = field<std::uint64_t>(header, 40);
  const auto phentsize = field<std::uint16_t>(header, 54), phnum = field<std::uint16_t>(header, 56);
  const auto shentsize = field<std::uint16_t>(header, 58), shnum = field<std::uint16_t>(header, 60);
  if (phnum == 0) return "it has no program headers";
  // programProblem steps through the table in fixed strides of 56, so another entry size would
  // make it read the wrong fields.
  if (phentsize != kProgramHeader) return "its program headers are " + std::to_string(phentsize) + " bytes, not 56";
  const std::uint64_t phsize = std::uint64_t(phnum) * phentsize;
  if (!inside(size, phoff, phsize)) return past("its program headers", phoff, phsize, size);
  if (auto problem = programProblem(read, size, read(phoff, phsize), phnum)) return problem;
  // A module without section headers is accepted, and its offset and entry size are then ignored.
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
  // The 4-byte offset of the PE header fills the last bytes of the 64-byte DOS header, which is
  // why that header must be whole.
  const auto pe = field<std::uint32_t>(read(0, kDos), 0x3c);
  if (!inside(size, pe, 4 + kCoff)) return past("its PE header", pe, 4 + kCoff, size);
  const std::string coff = read(pe, 4 + kCoff);
  // The length is given explicitly because a string built from the bare literal would stop at its
  // first zero byte.
  if (coff.compare(0, 4, std::string("PE\0\0", 4)) != 0) return "it has no PE signature";
  constexpr std::uint16_t kAmd64 = 0x8664, kDll = 0x2000;
  if (field<std::uint16_t>(coff, 4) != kAmd64) return "it is built for another machine than x64";
  if (!(field<std::uint16_t>(coff, 22) & kDll)) return "it is no DLL (its header lacks the DLL flag)";
  // Offsets in `coff` include the 4 signature bytes, so the section count at byte 2 of the COFF
  // header is read at 6.
  const auto sections = field<std::uint16_t>(coff, 6), optSize = field<std::uint16_t>(coff, 20);
  const std::uint64_t opt = pe + 4 + kCoff;
  if (!inside(size, opt, optSize)) return past("its optional header", opt, optSize, size);
  const std::string optional = read(opt, optSize);
  if (optSize < 2 || field<std::uint16_t>(optional, 0) != 0x20b) return "it is no 64-bit (PE32+) image";
  if (auto problem = directoryProblem(optional, size)) return problem;
  // The section table starts right after the optional header's declared size; three sections take
  // 120 bytes.
  const std::uint64_t at = opt + optSize, tableSize = sections * kSection;
  if (!inside(size, at, tableSize)) return past("its section table", at, tableSize, size);
  const std::string table = read(at, tableSize);
  const auto imageSize = field<std::uint32_t>(optional, 56);
  for (std::uint16_t i = 0; i < sections; ++i) {
    const auto virtualSize = field<std::uint32_t>(table, i * kSection + 8),
               address = field<std::uint32_t>(table, i * kSection + 12),
               rawSize = field<std::uint32_t>(table, i * kSection + 16),
               raw = field<std::uint32_t>(table, i * kSection + 20);
    // A section with no raw data, such as uninitialised memory, has nothing in the file, so its
    // file offset is ignored.
    if (rawSize != 0 && !inside(size, raw, rawSize))
      return past("its section " + std::to_string(i), raw, rawSize, size);
    // Ending exactly at the image's end is allowed: 0x1000 bytes at 0x4000 fit an image of 0x5000.
    if (!inside(imageSize, address, virtualSize))
      return "its section " + std::to_string(i) + " (" + std::to_string(virtualSize) + " bytes at " + hex(address) +
             ") lies outside the image of " + std::to_string(imageSize) + " bytes";
  }
  return std::nullopt;
}

}  // namespace sandbox
