/*
 * Builds a registry hive image in memory from a tree of TestHiveKey. Layout hands out 8-aligned
 * cells inside "hbin" bins that are multiples of 4096 bytes. Builder first writes one shared "sk"
 * record, then walks the tree depth first: for each key it writes an "nk" cell, its "vk" values
 * and data cells, the value list, its children and an "lh" subkey list. It records each key's
 * cells in TestHive::cells under the key's backslash path. BuildTestHive then puts a 4096-byte
 * "regf" header in front of the bins, and Seal writes the header's checksum last.
 */
#include "tests/support/hive_builder.h"

#include <algorithm>

namespace tk::test {
namespace {

// Stored in list fields when a key has no such list.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// With minor > 3, data longer than this is split into segments of at most this size. For example,
// 20000 bytes becomes 16344 plus 3656.
constexpr size_t kSegment = 16344;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

void Put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutText(std::vector<uint8_t>& out, size_t at, std::string_view text) {
  std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

// Base-37 hash over code units, with ASCII a..z uppercased. UTF-16 names take two little-endian
// bytes per unit. For example, "Ab" gives 65*37+66=2471.
uint32_t NameHash(const std::string& name, bool utf16) {
  uint32_t hash = 0;
  for (size_t i = 0; i < name.size(); i += utf16 ? 2 : 1) {
    uint32_t unit = static_cast<uint8_t>(name[i]) | (utf16 ? static_cast<uint8_t>(name[i + 1]) << 8 : 0);
    if (unit >= 'a' && unit <= 'z') unit -= 32;
    hash = hash * 37 + unit;
  }
  return hash;
}

// Cells in bins: a cell that does not fit what is left of a bin starts a
// new bin (the rest of the old one becomes a free cell).
class Layout {
 public:
  // Adds the 4-byte size field and rounds up to 8. For example, content 83 gives 88. The size is
  // stored negated to mark the cell as in use. The result is the offset within the bins.
  uint32_t Alloc(size_t content) {
    const size_t size = RoundUp(4 + content, 8);
    if (binEnd_ - used_ < size) NewBin(size);
    const size_t cell = used_;
    ::tk::test::Put32(bins_, cell, static_cast<uint32_t>(-static_cast<int32_t>(size)));
    used_ += size;
    return static_cast<uint32_t>(cell);
  }
  // The cell's content, from `offset` on.
  size_t At(uint32_t cell, size_t offset = 0) const { return size_t{cell} + 4 + offset; }
  std::vector<uint8_t>& bins() { return bins_; }
  // Writes the unused tail of the current bin as one free cell with a positive size.
  std::vector<uint8_t> Close() {
    if (binEnd_ > used_) ::tk::test::Put32(bins_, used_, static_cast<uint32_t>(binEnd_ - used_));
    return bins_;
  }

 private:
  // Turns the old bin's tail into a free cell. The new bin is the need plus the 32-byte header,
  // rounded to 4096. Its header records the bin's own offset and size, and the first cell follows
  // the header.
  void NewBin(size_t need) {
    if (binEnd_ > used_) ::tk::test::Put32(bins_, used_, static_cast<uint32_t>(binEnd_ - used_));
    const size_t start = bins_.size();
    const size_t size = RoundUp(32 + need, 4096);
    bins_.resize(start + size, 0);
    PutText(bins_, start, "hbin");
    ::tk::test::Put32(bins_, start + 4, static_cast<uint32_t>(start));
    ::tk::test::Put32(bins_, start + 8, static_cast<uint32_t>(size));
    used_ = start + 32;
    binEnd_ = start + size;
  }

  std::vector<uint8_t> bins_;
  size_t used_ = 0;
  size_t binEnd_ = 0;
};

class Builder {
 public:
  Builder(uint32_t minor, TestHive& out) : minor_(minor), out_(out) {}

  // The security record is allocated first, and its offsets 4 and 8 point back at itself. Its
  // count at 12 is written only after the recursion, once keys_ holds every key.
  uint32_t Build(const TestHiveKey& root) {
    // One security record that every key shares.
    const std::string descriptor("\x01\x00\x04\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);
    security_ = layout_.Alloc(20 + descriptor.size());
    auto& b = layout_.bins();
    PutText(b, layout_.At(security_), "sk");
    Put32(b, layout_.At(security_, 4), security_);
    Put32(b, layout_.At(security_, 8), security_);
    Put32(b, layout_.At(security_, 16), static_cast<uint32_t>(descriptor.size()));
    PutText(b, layout_.At(security_, 20), descriptor);
    // The root's path is the empty string, so its cells are stored under "".
    const uint32_t cell = Key(root, 0, "", true);
    Put32(layout_.bins(), layout_.At(security_, 12), keys_);
    return cell;
  }
  std::vector<uint8_t> Bins() { return layout_.Close(); }

 private:
  // The nk cell is allocated first, so it precedes its values and subkeys in the bins. Its fields
  // are written only after the children, once their cells and hashes are known.
  uint32_t Key(const TestHiveKey& key, uint32_t parent, const std::string& path, bool root) {
    ++keys_;
    const uint32_t nk = layout_.Alloc(0x4C + key.name.size());
    TestHiveCells cells;
    cells.key = nk;
    uint32_t maxValueName = 0;
    uint32_t maxData = 0;
    for (const TestHiveValue& value : key.values) {
      const uint32_t vk = layout_.Alloc(0x14 + value.name.size());
      auto& b = layout_.bins();
      PutText(b, layout_.At(vk), "vk");
      Put16(b, layout_.At(vk, 2), static_cast<uint16_t>(value.name.size()));
      Put32(b, layout_.At(vk, 0x0C), value.type);
      Put16(b, layout_.At(vk, 0x10), value.utf16Name ? 0 : 1);
      PutText(b, layout_.At(vk, 0x14), value.name);
      const size_t size = value.data.size();
      uint32_t dataCell = 0;
      // Data of up to 4 bytes sits inside the vk record, with the size's high bit set. Longer data
      // gets cells of its own.
      if (size <= 4) {
        Put32(b, layout_.At(vk, 4), static_cast<uint32_t>(size) | 0x80000000u);
        PutText(b, layout_.At(vk, 8), value.data);
      } else if (minor_ > 3 && size > kSegment) {
        std::vector<uint32_t> segments;
        for (size_t at = 0; at < size; at += kSegment) {
          const std::string part = value.data.substr(at, kSegment);
          const uint32_t segment = layout_.Alloc(part.size());
          PutText(layout_.bins(), layout_.At(segment), part);
          segments.push_back(segment);
        }
        const uint32_t list = layout_.Alloc(4 * segments.size());
        for (size_t i = 0; i < segments.size(); ++i) Put32(layout_.bins(), layout_.At(list, 4 * i), segments[i]);
        dataCell = layout_.Alloc(8);
        PutText(layout_.bins(), layout_.At(dataCell), "db");
        Put16(layout_.bins(), layout_.At(dataCell, 2), static_cast<uint16_t>(segments.size()));
        Put32(layout_.bins(), layout_.At(dataCell, 4), list);
      } else {
        dataCell = layout_.Alloc(size);
        PutText(layout_.bins(), layout_.At(dataCell), value.data);
      }
      if (size > 4) {
        Put32(layout_.bins(), layout_.At(vk, 4), static_cast<uint32_t>(size));
        Put32(layout_.bins(), layout_.At(vk, 8), dataCell);
      }
      cells.values.push_back(vk);
      cells.data.push_back(dataCell);
      // Lengths are counted in UTF-16 bytes: ASCII names are doubled, while UTF-16 names are
      // already bytes. For example, "Windows" gives 14.
      maxValueName = std::max<uint32_t>(maxValueName, static_cast<uint32_t>(value.name.size() * (value.utf16Name ? 1 : 2)));
      maxData = std::max<uint32_t>(maxData, static_cast<uint32_t>(size));
    }
    cells.valueList = kNone;
    if (!key.values.empty()) {
      cells.valueList = layout_.Alloc(4 * cells.values.size());
      for (size_t i = 0; i < cells.values.size(); ++i) {
        Put32(layout_.bins(), layout_.At(cells.valueList, 4 * i), cells.values[i]);
      }
    }
    std::vector<uint32_t> children;
    uint32_t maxSubkeyName = 0;
    for (const TestHiveKey& child : key.subkeys) {
      // For example, the child "Classes" under "Software" is recorded as "Software\Classes".
      children.push_back(Key(child, nk, path.empty() ? child.name : path + "\\" + child.name, false));
      maxSubkeyName = std::max<uint32_t>(maxSubkeyName, static_cast<uint32_t>(child.name.size() * (child.utf16Name ? 1 : 2)));
    }
    cells.subkeyList = kNone;
    if (!children.empty()) {
      // A 4-byte header, then 8 bytes per child: its nk cell and its NameHash.
      cells.subkeyList = layout_.Alloc(4 + 8 * children.size());
      auto& b = layout_.bins();
      PutText(b, layout_.At(cells.subkeyList), "lh");
      Put16(b, layout_.At(cells.subkeyList, 2), static_cast<uint16_t>(children.size()));
      for (size_t i = 0; i < children.size(); ++i) {
        Put32(b, layout_.At(cells.subkeyList, 4 + 8 * i), children[i]);
        Put32(b, layout_.At(cells.subkeyList, 8 + 8 * i), NameHash(key.subkeys[i].name, key.subkeys[i].utf16Name));
      }
    }
    auto& b = layout_.bins();
    PutText(b, layout_.At(nk), "nk");
    // Non-UTF-16 names get 0x20, and the root adds 0x0C.
    Put16(b, layout_.At(nk, 2), static_cast<uint16_t>((key.utf16Name ? 0 : 0x20) | (root ? 0x0C : 0)));
    Put32(b, layout_.At(nk, 0x10), parent);
    Put32(b, layout_.At(nk, 0x14), static_cast<uint32_t>(children.size()));
    Put32(b, layout_.At(nk, 0x1C), cells.subkeyList);
    Put32(b, layout_.At(nk, 0x20), kNone);
    Put32(b, layout_.At(nk, 0x24), static_cast<uint32_t>(key.values.size()));
    Put32(b, layout_.At(nk, 0x28), cells.valueList);
    Put32(b, layout_.At(nk, 0x2C), security_);
    Put32(b, layout_.At(nk, 0x30), kNone);
    Put32(b, layout_.At(nk, 0x34), maxSubkeyName);
    Put32(b, layout_.At(nk, 0x3C), maxValueName);
    Put32(b, layout_.At(nk, 0x40), maxData);
    Put16(b, layout_.At(nk, 0x48), static_cast<uint16_t>(key.name.size()));
    PutText(b, layout_.At(nk, 0x4C), key.name);
    // Siblings with equal names share a path, so the later one replaces the earlier entry here.
    out_.cells[path] = cells;
    return nk;
  }

  uint32_t minor_;
  TestHive& out_;
  Layout layout_;
  uint32_t security_ = 0;
  uint32_t keys_ = 0;
};

}  // namespace

// Writes little-endian. After changing header fields, Seal must run again.
void TestHive::Put32(size_t offset, uint32_t value) { ::tk::test::Put32(bytes, offset, value); }

uint32_t TestHive::Get32(size_t offset) const {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// XOR of the 127 dwords before 0x1FC. A result of 0 is stored as 1, and all ones as 0xFFFFFFFE.
void TestHive::Seal() {
  uint32_t sum = 0;
  for (size_t at = 0; at < 0x1FC; at += 4) sum ^= Get32(at);
  if (sum == 0) sum = 1;
  if (sum == 0xFFFFFFFFu) sum = 0xFFFFFFFEu;
  Put32(0x1FC, sum);
}

TestHive BuildTestHive(const TestHiveKey& root, uint32_t minorVersion) {
  TestHive hive;
  Builder builder(minorVersion, hive);
  const uint32_t rootCell = builder.Build(root);
  std::vector<uint8_t> bins = builder.Bins();
  // The header is 4096 bytes, so a cell's file offset is its cell offset plus 4096.
  hive.bytes.assign(4096, 0);
  PutText(hive.bytes, 0, "regf");
  hive.Put32(0x04, 1);
  hive.Put32(0x08, 1);
  hive.Put32(0x14, 1);
  hive.Put32(0x18, minorVersion);
  hive.Put32(0x1C, 0);
  hive.Put32(0x20, 1);
  hive.Put32(0x24, rootCell);
  hive.Put32(0x28, static_cast<uint32_t>(bins.size()));
  hive.Put32(0x2C, 1);
  hive.bytes.insert(hive.bytes.end(), bins.begin(), bins.end());
  hive.Seal();
  return hive;
}

// UTF-16LE bytes with a two-byte zero terminator. For example, u"C" becomes 'C',0,0,0.
std::string RegText(std::u16string_view text) {
  std::string out;
  for (char16_t unit : text) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  }
  return out + std::string(2, '\0');
}

// The given values go on ROOT\Software\Microsoft\Windows NT\CurrentVersion\Windows. Classes holds
// a 20000-byte value longer than kSegment, which is segmented for minor versions above 3.
TestHiveKey UserHiveWith(std::vector<TestHiveValue> values) {
  TestHiveKey windows{"Windows", std::move(values), {}};
  TestHiveKey currentVersion{"CurrentVersion", {{"ProgramFilesDir", 1, RegText(u"C:\\Program Files")}}, {windows}};
  TestHiveKey windowsNt{"Windows NT", {}, {currentVersion}};
  TestHiveKey classes{"Classes", {{"", 1, RegText(u"default")}, {"Big", 3, std::string(20000, 'b')}}, {}};
  TestHiveKey microsoft{"Microsoft", {}, {windowsNt}};
  TestHiveKey software{"Software", {}, {classes, microsoft}};
  return TestHiveKey{"ROOT", {}, {software}};
}

}  // namespace tk::test
