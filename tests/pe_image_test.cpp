// Kelvora.dll read as a file, as the host's loader and Windows itself read
// it: the export table, the descriptor's bytes with their relocations, the
// version resource, and (for every image of the build) the load
// configuration.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_harness.h"

namespace {

// [SECTION] A small reader of PE32+ images

class PeImage {
 public:
  // Reads the whole file into bytes_ and keeps the header fields the tests need. An early return
  // leaves valid_ false and dirs_ empty, so valid() must hold before dir(), exports() or the other
  // walks index dirs_.
  explicit PeImage(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
    // The offset of the PE signature is the four bytes at 0x3c, so 0x40 bytes are the least that
    // hold it. A file that cannot be opened gives no bytes and ends here too.
    if (bytes_.size() < 0x40) return;
    const std::uint32_t pe = u32(0x3c);
    if (u32(pe) != 0x00004550) return;  // "PE\0\0"
    const std::uint32_t coff = pe + 4;
    const std::uint16_t sections = u16(coff + 2);
    const std::uint32_t opt = coff + 20;
    if (u16(opt) != 0x20b) return;  // PE32+
    imageBase_ = u64(opt + 24);
    sizeOfImage_ = u32(opt + 56);
    dllCharacteristics_ = u16(opt + 70);
    // Directory i is an RVA and a size, eight bytes in all from opt + 112: the relocations, index
    // 5, are read at opt + 152 and opt + 156.
    for (int i = 0; i < 16; ++i) dirs_.push_back({u32(opt + 112 + i * 8), u32(opt + 116 + i * 8)});
    const std::uint32_t table = opt + u16(coff + 16);
    for (std::uint16_t i = 0; i < sections; ++i) {
      const std::uint32_t s = table + i * 40u;
      sections_.push_back({u32(s + 12), u32(s + 8), u32(s + 20), u32(s + 16)});
    }
    valid_ = true;
  }

  bool valid() const { return valid_; }
  std::uint64_t imageBase() const { return imageBase_; }
  std::uint32_t sizeOfImage() const { return sizeOfImage_; }
  std::uint16_t dllCharacteristics() const { return dllCharacteristics_; }
  struct Dir {
    std::uint32_t rva, size;
  };
  Dir dir(int index) const { return dirs_[static_cast<std::size_t>(index)]; }
  // The RVA of an address inside the image, or nothing.
  std::optional<std::uint32_t> rvaOf(std::uint64_t va) const {
    // The lower bound is tested first, since va - imageBase_ is unsigned and would wrap for a
    // smaller address.
    if (va < imageBase_ || va - imageBase_ >= sizeOfImage_) return std::nullopt;
    return static_cast<std::uint32_t>(va - imageBase_);
  }

  // Maps an RVA to its place in the file through the section that covers it: with va 0x1000 and
  // raw 0x400, RVA 0x1234 is at 0x634. An absent directory has RVA 0, which lies before the
  // sections, and so the walks below return empty results for it.
  std::optional<std::uint32_t> offsetOf(std::uint32_t rva) const {
    for (const auto& s : sections_)
      if (rva >= s.va && rva < s.va + std::max(s.vsize, s.rawSize)) return s.raw + (rva - s.va);
    return std::nullopt;
  }
  std::uint16_t u16(std::size_t at) const { return read<std::uint16_t>(at); }
  std::uint32_t u32(std::size_t at) const { return read<std::uint32_t>(at); }
  std::uint64_t u64(std::size_t at) const { return read<std::uint64_t>(at); }
  std::string textAt(std::uint32_t rva) const {
    auto off = offsetOf(rva);
    if (!off) return {};
    std::string s;
    for (std::size_t i = *off; i < bytes_.size() && bytes_[i]; ++i) s += bytes_[i];
    return s;
  }

  // Export name -> RVA.
  std::map<std::string, std::uint32_t> exports() const {
    std::map<std::string, std::uint32_t> out;
    auto dir = offsetOf(dirs_[0].rva);
    if (!dir) return out;
    const std::uint32_t names = u32(*dir + 24);
    const auto functions = offsetOf(u32(*dir + 28)), nameRvas = offsetOf(u32(*dir + 32)),
               ordinals = offsetOf(u32(*dir + 36));
    for (std::uint32_t i = 0; i < names; ++i) {
      const std::string name = textAt(u32(*nameRvas + i * 4));
      // The name's index selects an ordinal, and the ordinal selects the function: if the third
      // name has ordinal 0, its address is the first of the function table, not the third.
      const std::uint16_t ordinal = u16(*ordinals + i * 2);
      out[name] = u32(*functions + ordinal * 4u);
    }
    return out;
  }

  // Imported DLL (lower case) -> the names imported from it; "#N" for ordinals.
  std::map<std::string, std::set<std::string>> imports() const {
    std::map<std::string, std::set<std::string>> out;
    auto dir = offsetOf(dirs_[1].rva);
    if (!dir) return out;
    // Descriptors are 20 bytes, ended by one without a name RVA. Reads past the file give 0, so a
    // table cut short still stops the loop.
    for (std::size_t d = *dir; u32(d + 12) != 0; d += 20) {
      std::string dll = textAt(u32(d + 12));
      // Windows compares DLL names without case, and the tests look them up in lower case.
      for (char& c : dll) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto& names = out[dll];
      // The lookup table at offset 0 may be absent; the address table at 16 then holds the same
      // entries in the file.
      auto thunks = offsetOf(u32(d) ? u32(d) : u32(d + 16));
      if (!thunks) continue;
      for (std::size_t t = *thunks;; t += 8) {
        const std::uint64_t entry = u64(t);
        if (!entry) break;
        if (entry >> 63)
          names.insert("#" + std::to_string(entry & 0xffff));
        else
          names.insert(textAt(static_cast<std::uint32_t>(entry) + 2));  // past the hint
      }
    }
    return out;
  }

  // RVAs that the loader rebases (64-bit absolute addresses).
  std::set<std::uint32_t> relocated() const {
    std::set<std::uint32_t> out;
    auto off = offsetOf(dirs_[5].rva);
    if (!off) return out;
    std::size_t at = *off, end = *off + dirs_[5].size;
    while (at + 8 <= end) {
      // A block is an eight-byte header, the page's RVA and the block's length, and then 16-bit
      // entries. The top four bits of an entry are its type and the low twelve an offset: 0xA010
      // on page 0x3000 adds 0x3010.
      const std::uint32_t page = u32(at), block = u32(at + 4);
      // A length of 0 would not move the walk on at all, and the loop would have no end.
      if (block < 8) break;
      for (std::size_t e = at + 8; e + 2 <= at + block; e += 2) {
        const std::uint16_t entry = u16(e);
        if ((entry >> 12) == 10) out.insert(page + (entry & 0xfff));  // IMAGE_REL_BASED_DIR64
      }
      at += block;
    }
    return out;
  }

  // The raw VS_VERSIONINFO block of the first RT_VERSION resource.
  std::vector<unsigned char> versionInfo() const {
    // The resource tree has three levels: type, name and language. Offsets in the tree count from
    // its root, while the data entry at the bottom holds an RVA, which is why that one goes
    // through offsetOf.
    auto root = offsetOf(dirs_[2].rva);
    if (!root) return {};
    // Finds the entry with the id in one directory, or takes the first when no id is given. Named
    // and numbered entries share one array behind a 16-byte header, so the two counts are added.
    auto entry = [&](std::size_t dir, std::optional<std::uint32_t> id) -> std::optional<std::uint32_t> {
      const std::uint16_t named = u16(dir + 12), ids = u16(dir + 14);
      for (std::uint32_t i = 0; i < std::uint32_t(named) + ids; ++i) {
        const std::size_t e = dir + 16 + std::size_t{i} * 8;
        if (!id || u32(e) == *id) return u32(e + 4);
      }
      return std::nullopt;
    };
    auto level1 = entry(*root, 16u);  // RT_VERSION
    if (!level1 || !(*level1 & 0x80000000u)) return {};
    auto level2 = entry(*root + (*level1 & 0x7fffffffu), std::nullopt);
    if (!level2 || !(*level2 & 0x80000000u)) return {};
    auto level3 = entry(*root + (*level2 & 0x7fffffffu), std::nullopt);
    if (!level3) return {};
    const std::size_t data = *root + *level3;
    auto blob = offsetOf(u32(data));
    if (!blob) return {};
    return {bytes_.begin() + static_cast<long>(*blob), bytes_.begin() + static_cast<long>(*blob + u32(data + 4))};
  }

 private:
  template <class T>
  T read(std::size_t at) const {
    // A read that would pass the end gives 0. memcpy is used because the offset need not be
    // aligned for T; the bytes are taken in the machine's own order, which fits the format on a
    // little-endian host.
    T v{};
    if (at + sizeof(T) <= bytes_.size()) std::memcpy(&v, bytes_.data() + at, sizeof(T));
    return v;
  }
  struct Section {
    std::uint32_t va, vsize, raw, rawSize;
  };
  std::vector<char> bytes_;
  bool valid_ = false;
  std::uint64_t imageBase_ = 0;
  std::uint32_t sizeOfImage_ = 0;
  std::uint16_t dllCharacteristics_ = 0;
  std::vector<Dir> dirs_;
  std::vector<Section> sections_;
};

// A String entry of the version block: its UTF-16 key, then (aligned to
// four bytes) its UTF-16 value.
std::string versionString(const std::vector<unsigned char>& blob, const std::string& key) {
  // The key is searched for as UTF-16 with its terminator, so a longer key that merely begins with
  // it does not match.
  std::vector<unsigned char> wide;
  for (char c : key) {
    wide.push_back(static_cast<unsigned char>(c));
    wide.push_back(0);
  }
  wide.push_back(0);
  wide.push_back(0);
  for (std::size_t i = 0; i + wide.size() <= blob.size(); i += 2) {
    if (std::memcmp(blob.data() + i, wide.data(), wide.size()) != 0) continue;
    // Rounds up to the next multiple of four from the block's start: a 24-byte key found at 6 ends
    // at 30, and its value is read from 32.
    std::size_t v = (i + wide.size() + 3) & ~std::size_t(3);
    std::string value;
    for (; v + 1 < blob.size() && (blob[v] || blob[v + 1]); v += 2) value += static_cast<char>(blob[v]);
    return value;
  }
  return {};
}

const PeImage& dll() {
  static const PeImage image(KELVORA_MODULE);
  return image;
}

// [SECTION] Tests

TEST(KelvoraDll, ExportsExactlyTheEntriesAndThePluginBase) {
  ASSERT_TRUE(dll().valid());
  std::set<std::string> names;
  for (const auto& [name, rva] : dll().exports()) names.insert(name);
  const std::set<std::string>& expected = harness::kExpectedExports;
  EXPECT_EQ(names, expected);
}

// What an MSVC-built host expects of the module's imports: the SDK's members
// under MSVC decoration, the heap of the one UCRT, MSVC's own runtime DLLs,
// and nothing of another C runtime.
TEST(KelvoraDll, ImportsTheSdkAndTheRuntimeAsAnMsvcBuildDoes) {
  const auto imports = dll().imports();
  ASSERT_TRUE(imports.count("pluginsdk.dll"));
  // MSVC's decorated C++ names begin with '?'. An import by ordinal, which imports() gives as
  // "#N", fails here as well.
  for (const auto& name : imports.at("pluginsdk.dll")) EXPECT_EQ(name.substr(0, 1), "?") << name;

  auto isUcrt = [](const std::string& dll) { return dll == "ucrtbase.dll" || dll.rfind("api-ms-win-crt-", 0) == 0; };
  // Gathers the DLLs that supply malloc or free. Were malloc from ucrtbase.dll and free from
  // msvcrt.dll, it would hold two, and memory from one heap would be returned to another.
  std::set<std::string> heapFrom;
  for (const auto& [dll, names] : imports) {
    SCOPED_TRACE(dll);
    for (const char* fn : {"malloc", "free"})
      if (names.count(fn)) heapFrom.insert(dll);
    const bool known = dll == "pluginsdk.dll" || isUcrt(dll) || dll == "vcruntime140.dll" ||
                       dll.rfind("msvcp140", 0) == 0 || dll == "kernel32.dll";
    EXPECT_TRUE(known) << "unexpected import of " << dll;
    EXPECT_NE(dll, "msvcrt.dll");
    EXPECT_EQ(dll.find("libstdc++"), std::string::npos);
    EXPECT_EQ(dll.find("libgcc"), std::string::npos);
    EXPECT_EQ(dll.find("winpthread"), std::string::npos);
  }
  ASSERT_EQ(heapFrom.size(), 1u) << "malloc and free from one runtime";
  EXPECT_TRUE(isUcrt(*heapFrom.begin())) << *heapFrom.begin();
  EXPECT_TRUE(imports.count("vcruntime140.dll"));
  EXPECT_TRUE(imports.count("msvcp140.dll"));
  // Four are required above: the SDK, one UCRT DLL for the heap, vcruntime140 and msvcp140. That
  // leaves room for one more, such as kernel32.dll.
  EXPECT_LE(imports.size(), 5u) << "Dear ImGui's clipboard and IME code is not linked in";
}

// Every image the build links carries what an image linked with Microsoft's
// runtime carries: the load-configuration directory with the /GS cookie, and
// Control Flow Guard with the entries the host calls indirectly among its
// valid targets.
TEST(WindowsImages, CarryLoadConfigAndControlFlowGuard) {
  constexpr int kLoadConfig = 10;
  constexpr std::uint16_t kGuardCf = 0x4000;
  constexpr std::uint32_t kInstrumented = 0x100, kFunctionTable = 0x400;
  for (const char* file : {KELVORA_MODULE, PLUGINSDK_FILE, SANDBOX_FILE}) {
    SCOPED_TRACE(file);
    const PeImage image(file);
    ASSERT_TRUE(image.valid());
    EXPECT_TRUE(image.dllCharacteristics() & kGuardCf);
    const auto dir = image.dir(kLoadConfig);
    ASSERT_NE(dir.rva, 0u);
    EXPECT_EQ(dir.size, 0x140u);
    auto at = image.offsetOf(dir.rva);
    ASSERT_TRUE(at);
    EXPECT_EQ(image.u32(*at), 0x140u) << "Size";
    // The cookie, still at the value MSVC's runtime starts it with.
    const auto cookie = image.rvaOf(image.u64(*at + 0x58));
    // The structure holds absolute addresses, so a field passes through rvaOf and then offsetOf
    // before its target can be read.
    ASSERT_TRUE(cookie);
    EXPECT_EQ(image.u64(*image.offsetOf(*cookie)), 0x00002B992DDFA232ull);
    const std::uint32_t flags = image.u32(*at + 0x90);
    EXPECT_EQ(flags & (kInstrumented | kFunctionTable), kInstrumented | kFunctionTable);
    ASSERT_TRUE(image.rvaOf(image.u64(*at + 0x70))) << "check pointer";
    ASSERT_TRUE(image.rvaOf(image.u64(*at + 0x78))) << "dispatch pointer";
    const auto table = image.rvaOf(image.u64(*at + 0x80));
    ASSERT_TRUE(table);
    const std::uint64_t count = image.u64(*at + 0x88);
    // A table entry is a four-byte RVA followed by as many extra bytes as the top four bits of the
    // flags say: with 1 there, entries are 5 bytes apart. Only the RVA is kept.
    const std::uint32_t stride = 4 + (flags >> 28);
    std::set<std::uint32_t> targets;
    for (std::uint64_t i = 0; i < count; ++i) targets.insert(image.u32(*image.offsetOf(*table) + i * stride));
    if (std::string(file) == KELVORA_MODULE)
      for (const char* entry : {"getPlugin", "deleteMe"})
        EXPECT_TRUE(targets.count(image.exports().at(entry))) << entry;
  }
}

TEST(KelvoraDll, DescriptorBytesPointIntoTheModuleAndAreRelocated) {
  const auto exports = dll().exports();
  ASSERT_TRUE(exports.count("exports"));
  const std::uint32_t at = exports.at("exports");
  auto off = dll().offsetOf(at);
  ASSERT_TRUE(off);
  EXPECT_EQ(dll().u32(*off + 0), 95u);
  EXPECT_EQ(dll().u32(*off + 4), 0u);
  EXPECT_EQ(dll().u32(*off + 40), 1u);
  EXPECT_EQ(dll().u32(*off + 44), 0u);

  const auto relocated = dll().relocated();
  // Returns the RVA a pointer field leads to, and checks on the way that it lies in the image and
  // is among the loader's relocations. Without a relocation the field would keep its address for
  // the preferred base after the module is loaded elsewhere.
  auto rvaOf = [&](std::size_t field) {
    const std::uint64_t va = dll().u64(*off + field);
    EXPECT_GE(va, dll().imageBase());
    EXPECT_LT(va - dll().imageBase(), dll().sizeOfImage()) << "field " << field << " points outside the module";
    EXPECT_TRUE(relocated.count(at + static_cast<std::uint32_t>(field))) << "field " << field << " is not rebased";
    return static_cast<std::uint32_t>(va - dll().imageBase());
  };
  const std::string source = dll().textAt(rvaOf(8));
  EXPECT_EQ(source.substr(source.size() - std::string("Kelvora.cpp").size()), "Kelvora.cpp") << source;
  EXPECT_EQ(dll().textAt(rvaOf(16)), "Kelvora");
  EXPECT_EQ(dll().textAt(rvaOf(24)), "Kelvora");
  EXPECT_EQ(dll().textAt(rvaOf(32)), "1.1.0.57");
  EXPECT_EQ(rvaOf(48), exports.at("getPlugin"));
  EXPECT_EQ(rvaOf(56), exports.at("deleteMe"));
}

TEST(KelvoraDll, VersionResourceNamesTheModuleAndItsVersion) {
  const auto blob = dll().versionInfo();
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(versionString(blob, "FileVersion"), "1.1.0.57");
  EXPECT_EQ(versionString(blob, "ProductVersion"), "1.1.0.57");
  EXPECT_EQ(versionString(blob, "InternalName"), "Kelvora.dll");
  EXPECT_EQ(versionString(blob, "OriginalFilename"), "Kelvora.dll");
}

}  // namespace
