/*
 * Parses and walks a registry hive held in memory, turning each read that fails its bounds into an
 * error that names the cell at fault. Parse checks the header and the chain of bins and records
 * each bin's start and size. Cell then maps a cell offset to its bin and returns the content of an
 * in-use cell. Key, Values, Subkeys and Data decode records out of those cells, Find follows names
 * from the root through Subkeys, and CheckWhole reads each reachable key, value and data.
 */
#include "platform/hive/hive_image.h"

#include <algorithm>
#include <unordered_set>

#include "common/utf16.h"

namespace tk::platform::hive {
namespace {

constexpr size_t kBinHeaderSize = 32;
constexpr uint16_t kCompressedKeyName = 0x20;
constexpr uint16_t kCompressedValueName = 0x01;
constexpr uint32_t kInlineDataFlag = 0x80000000u;
// Windows keeps at most 512 levels of keys.
constexpr size_t kMaxDepth = 512;
// A key's record with its cell's size field, at the least.
constexpr size_t kSmallestKeyCell = 0x50;

std::string At(std::string_view what, uint32_t cell) { return std::string(what) + " at cell " + std::to_string(cell); }

// Folds only ASCII A to Z; every other unit comes back unchanged.
char16_t AsciiLower(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit; }

// A compressed name takes one unit per byte; any other name needs an even length and takes one
// 16-bit unit per pair of bytes.
HiveRead<HiveName> ReadName(ByteView cell, size_t offset, size_t length, bool compressed, uint32_t where) {
  auto bytes = cell.Sub(offset, length);
  if (!bytes) return HiveRead<HiveName>::Fail(At("a name longer than its cell", where));
  HiveName name;
  if (compressed) {
    for (uint8_t b : *bytes) name.units.push_back(b);
  } else {
    if (length % 2 != 0) return HiveRead<HiveName>::Fail(At("a UTF-16 name of an odd length", where));
    for (size_t i = 0; i < length; i += 2) name.units.push_back(static_cast<char16_t>(*bytes->U16At(i)));
  }
  return {std::move(name), {}};
}

}  // namespace

// XORs the 32-bit words before the checksum field at 0x1FC, words 0 to 126, with missing words
// read as 0; a result of 0xFFFFFFFF becomes 0xFFFFFFFE and a result of 0 becomes 1.
uint32_t HiveHeaderChecksum(ByteView header) {
  uint32_t sum = 0;
  for (size_t off = 0; off < kHiveChecksum; off += 4) sum ^= header.U32At(off).value_or(0);
  if (sum == 0xFFFFFFFFu) return 0xFFFFFFFEu;
  if (sum == 0) return 1;
  return sum;
}

// A unit of 0x80 or more never matches, so a non-ASCII name never equals any ascii text.
bool HiveName::Is(std::string_view ascii) const {
  if (units.size() != ascii.size()) return false;
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i] >= 0x80 || AsciiLower(units[i]) != AsciiLower(static_cast<unsigned char>(ascii[i]))) return false;
  }
  return true;
}

std::string HiveName::Utf8() const {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // A high surrogate followed by a low one joins into one code point, e.g. D83D DE00 gives
    // 0x1F600; a surrogate of either kind standing alone becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

HiveRead<HiveImage> HiveImage::Parse(std::vector<uint8_t> bytes) {
  using R = HiveRead<HiveImage>;
  ByteView view(bytes.data(), bytes.size());
  // The size check comes first, so the dereferences of header fields below, all within the first
  // 4096 bytes, have bytes to read.
  if (bytes.size() < kHiveHeaderSize || !view.EqualsAt(0, "regf")) return R::Fail("not a registry hive");
  const uint32_t major = *view.U32At(0x14);
  const uint32_t minor = *view.U32At(0x18);
  if (major != 1 || minor < 3 || minor > 6) {
    return R::Fail("a hive of format " + std::to_string(major) + "." + std::to_string(minor) + ", not 1.3 to 1.6");
  }
  if (*view.U32At(0x1C) != 0 || *view.U32At(0x20) != 1) return R::Fail("not a primary hive file");
  if (HiveHeaderChecksum(view) != *view.U32At(kHiveChecksum)) return R::Fail("its header's checksum is wrong");
  const uint32_t binsSize = *view.U32At(kHiveBinsSize);
  if (binsSize == 0 || binsSize % kHiveBinAlignment != 0) {
    return R::Fail("its header's length of the bins (" + std::to_string(binsSize) + ") is not a multiple of 4096");
  }
  if (!Fits(bytes.size(), kHiveHeaderSize, binsSize)) {
    return R::Fail("its header's length of the bins (" + std::to_string(binsSize) + ") goes past the file's end");
  }
  std::vector<std::pair<uint32_t, uint32_t>> bins;
  // Walks the bins from the first; each needs the hbin signature, its own offset recorded, and a
  // size in whole 4096-byte units no larger than what is left, so the walk ends exactly at
  // binsSize.
  for (uint32_t at = 0; at < binsSize;) {
    const size_t file = kHiveHeaderSize + at;
    const uint32_t size = view.U32At(file + 8).value_or(0);
    if (!view.EqualsAt(file, "hbin") || view.U32At(file + 4) != at || size < kHiveBinAlignment ||
        size % kHiveBinAlignment != 0 || size > binsSize - at) {
      return R::Fail("the bin at " + std::to_string(at) + " is not where its header's length says");
    }
    bins.emplace_back(at, size);
    at += size;
  }
  // Another bin signature right after the stated length means the header counts too few bins.
  if (view.EqualsAt(kHiveHeaderSize + size_t{binsSize}, "hbin")) {
    return R::Fail("its header's length of the bins (" + std::to_string(binsSize) + ") leaves bins out");
  }
  // The root offset is not checked here; Root reads it through Key, which checks it like any other
  // cell.
  const uint32_t root = *view.U32At(0x24);
  return R{HiveImage(std::move(bytes), minor, binsSize, root, std::move(bins)), {}};
}

HiveRead<ByteView> HiveImage::Cell(uint32_t cell) const {
  using R = HiveRead<ByteView>;
  // upper_bound finds the first bin starting past cell, so the bin before it is the only one that
  // can hold the cell.
  auto bin = std::upper_bound(bins_.begin(), bins_.end(), cell,
                              [](uint32_t at, const std::pair<uint32_t, uint32_t>& b) { return at < b.first; });
  if (bin == bins_.begin() || cell % 8 != 0) return R::Fail(At("an offset outside the bins", cell));
  --bin;
  const uint64_t binEnd = uint64_t{bin->first} + bin->second;
  if (cell < bin->first + kBinHeaderSize || cell >= binEnd) return R::Fail(At("an offset outside the bins", cell));
  ByteView view(bytes_.data(), bytes_.size());
  const auto raw = view.U32At(kHiveHeaderSize + size_t{cell});
  // The size field is read as signed, and a negative value marks a cell in use; 64 bits keep the
  // negation of the smallest int32 from overflowing.
  const int64_t size = raw ? static_cast<int32_t>(*raw) : 0;
  if (size >= 0) return R::Fail(At("a free cell in use", cell));
  const uint64_t length = static_cast<uint64_t>(-size);
  // The length counts the 4-byte size field and must be a multiple of 8 ending within the same
  // bin, e.g. size -16 gives 12 bytes of content.
  if (length < 8 || length % 8 != 0 || length > binEnd - cell) return R::Fail(At("a cell past its bin", cell));
  return {view.Sub(kHiveHeaderSize + size_t{cell} + 4, static_cast<size_t>(length) - 4), {}};
}

HiveRead<HiveKey> HiveImage::Root() const { return Key(root_); }

HiveRead<HiveKey> HiveImage::Key(uint32_t cell) const {
  using R = HiveRead<HiveKey>;
  auto view = Cell(cell);
  if (!view.value) return R::Fail(view.error);
  ByteView nk = *view.value;
  // The record has 0x4C bytes of fixed fields before its name; the name's length is at 0x48 and
  // its compressed flag is in the flags word at 0x02.
  if (nk.size() < 0x4C || !nk.EqualsAt(0, "nk")) return R::Fail(At("no key record", cell));
  auto name = ReadName(nk, 0x4C, *nk.U16At(0x48), (*nk.U16At(0x02) & kCompressedKeyName) != 0, cell);
  if (!name.value) return R::Fail(name.error);
  return {HiveKey{cell, std::move(*name.value), *nk.U32At(0x24), *nk.U32At(0x28)}, {}};
}

std::string HiveImage::SubkeyCells(uint32_t list, int depth, size_t limit, std::vector<uint32_t>& cells) const {
  auto view = Cell(list);
  if (!view.value) return view.error;
  ByteView cell = *view.value;
  const bool indexOfLists = cell.EqualsAt(0, "ri");
  const size_t entry = cell.EqualsAt(0, "lf") || cell.EqualsAt(0, "lh") ? 8 : 4;
  if (!indexOfLists && !cell.EqualsAt(0, "li") && entry != 8) return At("no subkey list", list);
  // An ri list may name only leaf lists, so the recursion goes at most one level deep.
  if (indexOfLists && depth > 0) return At("a list of lists inside another", list);
  const uint16_t count = cell.U16At(2).value_or(0);
  if (!cell.Contains(4, size_t{count} * entry)) return At("a subkey list longer than its cell", list);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t at = *cell.U32At(4 + i * entry);
    if (indexOfLists) {
      if (std::string why = SubkeyCells(at, depth + 1, limit, cells); !why.empty()) return why;
    } else if (cells.size() == limit) {
      return At("a subkey list longer than its key's count", list);
    } else {
      cells.push_back(at);
    }
  }
  return {};
}

HiveRead<std::vector<HiveKey>> HiveImage::Subkeys(const HiveKey& key) const {
  using R = HiveRead<std::vector<HiveKey>>;
  ByteView nk = *Cell(key.cell).value;
  const uint32_t count = *nk.U32At(0x14);
  if (count == 0) return {std::vector<HiveKey>{}, {}};
  // Each subkey has a record of its own: no more of them fit the hive.
  std::vector<uint32_t> cells;
  // Each subkey needs a cell of at least 0x50 bytes, so binsSize / 0x50 caps the count, e.g. 8192
  // bytes of bins allow 102 however large the stored count is.
  const size_t limit = std::min<size_t>(count, binsSize_ / kSmallestKeyCell);
  if (std::string why = SubkeyCells(*nk.U32At(0x1C), 0, limit, cells); !why.empty()) return R::Fail(why);
  if (cells.size() != count) return R::Fail(At("a key whose subkey count and list disagree", key.cell));
  std::vector<HiveKey> keys;
  for (uint32_t cell : cells) {
    auto child = Key(cell);
    if (!child.value) return R::Fail(child.error);
    keys.push_back(std::move(*child.value));
  }
  return {std::move(keys), {}};
}

HiveRead<std::vector<HiveValue>> HiveImage::Values(const HiveKey& key) const {
  using R = HiveRead<std::vector<HiveValue>>;
  std::vector<HiveValue> values;
  // With no values, the list offset is never read, so a key left with the no-cell marker still
  // reads.
  if (key.valueCount == 0) return {std::move(values), {}};
  std::unordered_set<uint32_t> listed;
  auto list = Cell(key.valueList);
  if (!list.value) return R::Fail(list.error);
  if (!list.value->Contains(0, size_t{key.valueCount} * 4)) return R::Fail(At("a value list longer than its cell", key.valueList));
  for (size_t i = 0; i < key.valueCount; ++i) {
    const uint32_t at = *list.value->U32At(i * 4);
    if (!listed.insert(at).second) return R::Fail(At("a key whose value list names one value twice", key.cell));
    auto view = Cell(at);
    if (!view.value) return R::Fail(view.error);
    ByteView vk = *view.value;
    if (vk.size() < 0x14 || !vk.EqualsAt(0, "vk")) return R::Fail(At("no value record", at));
    auto name = ReadName(vk, 0x14, *vk.U16At(0x02), (*vk.U16At(0x10) & kCompressedValueName) != 0, at);
    if (!name.value) return R::Fail(name.error);
    HiveValue value;
    value.cell = at;
    value.name = std::move(*name.value);
    // The top bit of the size marks data held in the record's data-offset field itself, which
    // holds at most 4 bytes.
    const uint32_t rawSize = *vk.U32At(0x04);
    value.inlineData = (rawSize & kInlineDataFlag) != 0;
    value.size = rawSize & ~kInlineDataFlag;
    value.dataCell = *vk.U32At(0x08);
    value.type = *vk.U32At(0x0C);
    if (value.inlineData && value.size > 4) return R::Fail(At("inline data longer than 4 bytes", at));
    // Only format 1.4 and later keep long data in segments; in 1.3, data of any length sit in one
    // cell.
    value.segmented = !value.inlineData && minor_ > 3 && value.size > kHiveMaxCellData;
    if (!value.inlineData && !value.segmented && value.size > 0) {
      auto data = Cell(value.dataCell);
      if (!data.value) return R::Fail(data.error);
      // dataCapacity is the cell's whole content, which can exceed size because cells round up to
      // 8; PlanSetData fits new data against it.
      if (data.value->size() < value.size) return R::Fail(At("data longer than their cell", value.dataCell));
      value.dataCapacity = static_cast<uint32_t>(data.value->size());
    }
    values.push_back(std::move(value));
  }
  return {std::move(values), {}};
}

HiveRead<std::string> HiveImage::Data(const HiveValue& value) const {
  using R = HiveRead<std::string>;
  auto text = [](ByteView bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); };
  if (value.inlineData) return {text(*Cell(value.cell).value->Sub(0x08, value.size)), {}};
  if (value.size == 0) return {std::string(), {}};
  auto cell = Cell(value.dataCell);
  if (!cell.value) return R::Fail(cell.error);
  if (!value.segmented) return {text(*cell.value->Sub(0, value.size)), {}};
  ByteView db = *cell.value;
  if (db.size() < 8 || !db.EqualsAt(0, "db")) return R::Fail(At("no segmented data record", value.dataCell));
  const uint16_t count = *db.U16At(2);
  auto list = Cell(*db.U32At(4));
  if (!list.value) return R::Fail(list.error);
  if (!list.value->Contains(0, size_t{count} * 4)) return R::Fail(At("a segment list longer than its cell", *db.U32At(4)));
  std::string data;
  // Takes up to kHiveMaxCellData bytes from each segment until size is reached, e.g. 20000 bytes
  // come as 16344 then 3656; segments past that are not read.
  for (size_t i = 0; i < count && data.size() < value.size; ++i) {
    auto segment = Cell(*list.value->U32At(i * 4));
    if (!segment.value) return R::Fail(segment.error);
    const size_t take = std::min<size_t>(kHiveMaxCellData, value.size - data.size());
    if (segment.value->size() < take) return R::Fail(At("a data segment shorter than its part", value.dataCell));
    data += text(*segment.value->Sub(0, take));
  }
  if (data.size() != value.size) return R::Fail(At("segmented data with too few segments", value.dataCell));
  return {std::move(data), {}};
}

// Empty names between backslashes are skipped, so a leading, trailing or doubled separator changes
// nothing.
HiveRead<HiveKey> HiveImage::Find(std::string_view path, std::vector<std::u16string>* names) const {
  auto key = Root();
  if (names) names->clear();
  while (key.value && !path.empty()) {
    const size_t separator = path.find('\\');
    const std::string_view name = path.substr(0, separator);
    path.remove_prefix(separator == std::string_view::npos ? path.size() : separator + 1);
    if (name.empty()) continue;
    auto children = Subkeys(*key.value);
    if (!children.value) return HiveRead<HiveKey>::Fail(children.error);
    std::optional<HiveKey> match;
    for (HiveKey& child : *children.value) {
      if (!child.name.Is(name)) continue;
      if (match) return HiveRead<HiveKey>::Fail(At("two subkeys named " + std::string(name), key.value->cell));
      match = std::move(child);
    }
    // A missing name gives an empty result with no error, which callers can tell apart from a read
    // failure.
    if (!match) return {};
    if (names) names->push_back(match->name.units);
    key.value = std::move(match);
  }
  return key;
}

std::string HiveImage::CheckWhole() const {
  auto root = Root();
  if (!root.value) return root.error;
  // seen refuses a key reached a second time, whether under two parents or through a cycle, so the
  // walk ends.
  std::unordered_set<uint32_t> seen = {root.value->cell};
  std::unordered_set<uint32_t> valuesRead;  // a value listed by several keys is read once
  std::vector<std::pair<HiveKey, size_t>> pending = {{std::move(*root.value), 0}};
  while (!pending.empty()) {
    auto [key, depth] = std::move(pending.back());
    pending.pop_back();
    auto values = Values(key);
    if (!values.value) return values.error;
    for (const HiveValue& value : *values.value) {
      if (!valuesRead.insert(value.cell).second) continue;
      if (auto data = Data(value); !data.value) return data.error;
    }
    auto children = Subkeys(key);
    if (!children.value) return children.error;
    // Only a key at depth 510 or less may have children, so at most 512 levels are read, the root
    // included.
    if (!children.value->empty() && depth + 1 >= kMaxDepth) return At("keys nested deeper than 512 levels", key.cell);
    for (HiveKey& child : *children.value) {
      if (!seen.insert(child.cell).second) return At("a key listed twice", child.cell);
      pending.emplace_back(std::move(child), depth + 1);
    }
  }
  return {};
}

}  // namespace tk::platform::hive
