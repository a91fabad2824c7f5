/*
 * Plans the three hive edits on a copy of the bytes and reports them as patches over the original
 * plus an optional appended bin. Each Plan function reads and validates the value through
 * HiveImage, writes its fields into a Draft, then calls Finish. Finish stamps the key's and
 * header's last-written time, sets both sequence numbers to one past the primary, recomputes the
 * header checksum and diffs the copy against the original. A write that falls outside the hive
 * does not throw; it marks the draft failed, and Finish then returns an error instead of a change.
 */
#include "platform/hive/hive_edit.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>

namespace tk::platform::hive {
namespace {

constexpr uint32_t kInlineDataFlag = 0x80000000u;
constexpr uint16_t kCompressedValueName = 0x01;
constexpr uint32_t kNoCell = 0xFFFFFFFFu;
// Runs of changed bytes closer than this are written as one patch.
constexpr size_t kPatchJoinGap = 16;

// Key record fields (after the cell's size).
constexpr size_t kKeyWritten = 0x04;
constexpr size_t kKeyValueCount = 0x24;
constexpr size_t kKeyValueList = 0x28;
constexpr size_t kKeyMaxValueName = 0x3C;
constexpr size_t kKeyMaxValueData = 0x40;

// File offset of a record field: the 4096-byte header, then the cell, then the cell's 4-byte size
// field, e.g. field 0x24 of cell 0x20 lies at 0x1048; the sum is taken in 64 bits so a large cell
// cannot wrap.
uint64_t FileOf(uint32_t cell, size_t field) { return kHiveHeaderSize + uint64_t{cell} + 4 + field; }

// Windows' time: 100 ns units since 1601.
uint64_t FileTimeNow() {
  using namespace std::chrono;
  // Counts 100 ns units since 1970; the constant then moves the count onto the 1601 epoch.
  const auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  return static_cast<uint64_t>(since1970) + 116444736000000000ull;
}

// An offset into the hive held in memory. One past what memory can address
// is past every hive, so the bounds checks refuse it (on 32-bit hosts a
// cell's offset from a hostile hive can exceed size_t).
size_t InMemory(uint64_t off) { return off > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(off); }

void Put64(std::span<uint8_t> out, uint64_t off, uint64_t value) {
  PutU32(out, InMemory(off), static_cast<uint32_t>(value));
  PutU32(out, InMemory(off + 4), static_cast<uint32_t>(value >> 32));
}

uint32_t Get32(const std::vector<uint8_t>& bytes, uint64_t off) {
  return ByteView(bytes.data(), bytes.size()).U32At(InMemory(off)).value_or(0);
}

// The edited copy of a hive: the key's time, the header's sequence numbers,
// time and checksum brought up to date, then compared with the original.
class Draft {
 public:
  Draft(const HiveImage& hive, const HiveKey& key) : hive_(hive), key_(key), bytes_(hive.bytes()) {}

  // Once a write fails, failed_ stays set, because each new result is or-ed with the old one.
  void Put32(uint64_t off, uint32_t value) { failed_ = !PutU32(bytes_, InMemory(off), value) || failed_; }
  void PutBytes(uint64_t off, std::string_view data) {
    if (!Fits(bytes_.size(), InMemory(off), data.size())) {
      failed_ = true;
      return;
    }
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(off));
  }
  // Only the last bin given is kept, and it is not written into bytes_; Finish adds it after the
  // edited bytes.
  void Append(const std::vector<uint8_t>& bin) { appended_ = bin; }

  // The change, or nothing when an edit fell outside the hive.
  HiveRead<HiveChange> Finish() {
    if (failed_) return HiveRead<HiveChange>::Fail("an edit outside the hive");
    const uint64_t now = FileTimeNow();
    Put64(bytes_, FileOf(key_.cell, kKeyWritten), now);
    // Both sequence numbers take the primary's value plus one, so they agree again after the
    // write, e.g. primary 41 gives 42 in both.
    const uint32_t sequence = Get32(bytes_, kHivePrimarySequence) + 1;
    Put32(kHivePrimarySequence, sequence);
    Put32(kHiveSecondarySequence, sequence);
    Put64(bytes_, kHiveLastWritten, now);
    Put32(kHiveChecksum, HiveHeaderChecksum(ByteView(bytes_.data(), kHiveHeaderSize)));

    HiveChange change;
    const std::vector<uint8_t>& old = hive_.bytes();
    for (size_t i = 0; i < old.size();) {
      if (old[i] == bytes_[i]) {
        ++i;
        continue;
      }
      size_t end = i + 1;
      // Extends the run until kPatchJoinGap equal bytes in a row are seen, or the end, so changes
      // fewer than 16 bytes apart share one patch; e.g. changes at 10 and 20 give one patch
      // covering 10 to 20, changes at 10 and 40 give two.
      for (size_t gap = 0; end < old.size() && gap < kPatchJoinGap; ++end) gap = old[end] == bytes_[end] ? gap + 1 : 0;
      while (old[end - 1] == bytes_[end - 1]) --end;
      change.patches.push_back({i, std::vector<uint8_t>(bytes_.begin() + i, bytes_.begin() + end)});
      i = end;
    }
    change.appended = appended_;
    change.result = std::move(bytes_);
    change.result.insert(change.result.end(), appended_.begin(), appended_.end());
    return {std::move(change), {}};
  }

 private:
  const HiveImage& hive_;
  const HiveKey& key_;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> appended_;
  bool failed_ = false;
};

// Refuses the whole key when any two of its values share a cell, even when the value at index is
// not one of them.
HiveRead<HiveValue> ValueAt(const HiveImage& hive, const HiveKey& key, size_t index) {
  auto values = hive.Values(key);
  if (!values.value) return HiveRead<HiveValue>::Fail(values.error);
  if (std::string why = SharedCellsIn(*values.value); !why.empty()) return HiveRead<HiveValue>::Fail(why);
  if (index >= values.value->size()) return HiveRead<HiveValue>::Fail("no such value");
  return {std::move((*values.value)[index]), {}};
}

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

// One set holds both record cells and data cells, so a data cell that is another value's record is
// refused as well; inline and empty data have no cell and are skipped.
std::string SharedCellsIn(const std::vector<HiveValue>& values) {
  std::set<uint32_t> cells;
  for (const HiveValue& value : values) {
    if (!cells.insert(value.cell).second) return "the key lists one value twice";
    const bool ownCell = !value.inlineData && value.size > 0;
    if (ownCell && !cells.insert(value.dataCell).second) return "two of the key's values share a cell";
  }
  return {};
}

HiveRead<HiveChange> PlanSetData(const HiveImage& hive, const HiveKey& key, size_t index, uint32_t type,
                                 std::string_view data) {
  using R = HiveRead<HiveChange>;
  auto value = ValueAt(hive, key, index);
  if (!value.value) return R::Fail(value.error);
  const HiveValue& v = *value.value;
  if (v.segmented) return R::Fail("the value is kept in segments, which this change does not rewrite");
  Draft draft(hive, key);
  draft.Put32(FileOf(v.cell, 0x0C), type);
  const auto size = static_cast<uint32_t>(data.size());
  // Data of up to 4 bytes go inline in the data-offset field, zeroed first so that shorter data
  // leave no old bytes behind; a former data cell stays allocated but unreferenced.
  if (data.size() <= 4) {
    draft.Put32(FileOf(v.cell, 0x04), size | kInlineDataFlag);
    draft.Put32(FileOf(v.cell, 0x08), 0);
    draft.PutBytes(FileOf(v.cell, 0x08), data);
  } else if (!v.inlineData && v.size > 0 && data.size() <= v.dataCapacity) {
    draft.Put32(FileOf(v.cell, 0x04), size);
    draft.PutBytes(FileOf(v.dataCell, 0), data);
    // What the old data held past the new end goes with them.
    if (v.size > size) draft.PutBytes(FileOf(v.dataCell, size), std::string(v.size - size, '\0'));
  } else {
    return R::Fail("the new data do not fit the value's cell");
  }
  return draft.Finish();
}

HiveRead<HiveChange> PlanRemoveValue(const HiveImage& hive, const HiveKey& key, size_t index) {
  using R = HiveRead<HiveChange>;
  auto value = ValueAt(hive, key, index);
  if (!value.value) return R::Fail(value.error);
  Draft draft(hive, key);
  const uint32_t count = key.valueCount;
  // Shifts each later entry down one place, reading from the original bytes, e.g. removing place 1
  // of 4 moves places 2 and 3 to 1 and 2; the last slot is then zeroed.
  for (size_t i = index; i + 1 < count; ++i) {
    draft.Put32(FileOf(key.valueList, i * 4), Get32(hive.bytes(), FileOf(key.valueList, (i + 1) * 4)));
  }
  draft.Put32(FileOf(key.valueList, (count - 1) * 4), 0);
  draft.Put32(FileOf(key.cell, kKeyValueCount), count - 1);
  // With no values left, the list offset becomes the no-cell marker, which Values never reads
  // because the count is zero.
  if (count == 1) draft.Put32(FileOf(key.cell, kKeyValueList), kNoCell);
  return draft.Finish();
}

HiveRead<HiveChange> PlanAddValue(const HiveImage& hive, const HiveKey& key, const std::u16string& name, uint32_t type,
                                  std::string_view data) {
  using R = HiveRead<HiveChange>;
  auto values = hive.Values(key);
  if (!values.value) return R::Fail(values.error);
  // The new bin is given offset binsSize yet appended at the file's end; the two are the same
  // place only when the file holds nothing past its bins.
  if (hive.bytes().size() != kHiveHeaderSize + size_t{hive.binsSize()}) {
    return R::Fail("the file holds more than its bins, so nothing is added after them");
  }
  if (hive.minorVersion() > 3 && data.size() > kHiveMaxCellData) return R::Fail("the data would need segments");
  if (name.size() > 16383) return R::Fail("the name is too long");
  // A name whose units are all below 0x100 is stored as one Latin-1 byte per unit and flagged
  // compressed; any other name is stored as UTF-16 LE, low byte first.
  const bool compressed = std::all_of(name.begin(), name.end(), [](char16_t u) { return u < 0x100; });
  std::string nameBytes;
  for (char16_t u : name) {
    nameBytes += static_cast<char>(u & 0xFF);
    if (!compressed) nameBytes += static_cast<char>(u >> 8);
  }
  // The new bin: the value's record, its data (unless inline), the key's
  // new value list, and a free cell for the rest.
  const size_t binStart = hive.binsSize();
  // Cell sizes count their 4-byte size field and round up to 8; the value record has 0x14 bytes
  // before its name, so a 5-byte name gives RoundUp(29, 8) = 32.
  const size_t vkSize = RoundUp(4 + 0x14 + nameBytes.size(), 8);
  const size_t dataSize = data.size() > 4 ? RoundUp(4 + data.size(), 8) : 0;
  const size_t count = values.value->size();
  const size_t listSize = RoundUp(4 + 4 * (count + 1), 8);
  const size_t used = 32 + vkSize + dataSize + listSize;
  const size_t binSize = RoundUp(used, kHiveBinAlignment);
  if (binStart + binSize > 0x7FFFFFFF) return R::Fail("the hive is too large to grow");
  std::vector<uint8_t> bin(binSize, 0);
  std::span<uint8_t> out(bin);
  std::copy_n("hbin", 4, bin.begin());
  PutU32(out, 4, static_cast<uint32_t>(binStart));
  PutU32(out, 8, static_cast<uint32_t>(binSize));
  Put64(out, 0x14, FileTimeNow());
  const auto cellOf = [&](size_t inBin) { return static_cast<uint32_t>(binStart + inBin); };
  const size_t vkAt = 32;
  const size_t dataAt = vkAt + vkSize;
  const size_t listAt = dataAt + dataSize;
  PutU32(out, vkAt, static_cast<uint32_t>(-static_cast<int32_t>(vkSize)));
  std::copy_n("vk", 2, bin.begin() + vkAt + 4);
  PutU16(out, vkAt + 4 + 0x02, static_cast<uint16_t>(nameBytes.size()));
  PutU32(out, vkAt + 4 + 0x0C, type);
  PutU16(out, vkAt + 4 + 0x10, compressed ? kCompressedValueName : 0);
  std::copy(nameBytes.begin(), nameBytes.end(), bin.begin() + vkAt + 4 + 0x14);
  if (dataSize == 0) {
    PutU32(out, vkAt + 4 + 0x04, static_cast<uint32_t>(data.size()) | kInlineDataFlag);
    std::copy(data.begin(), data.end(), bin.begin() + vkAt + 4 + 0x08);
  } else {
    PutU32(out, vkAt + 4 + 0x04, static_cast<uint32_t>(data.size()));
    PutU32(out, vkAt + 4 + 0x08, cellOf(dataAt));
    PutU32(out, dataAt, static_cast<uint32_t>(-static_cast<int32_t>(dataSize)));
    std::copy(data.begin(), data.end(), bin.begin() + dataAt + 4);
  }
  PutU32(out, listAt, static_cast<uint32_t>(-static_cast<int32_t>(listSize)));
  for (size_t i = 0; i < count; ++i) PutU32(out, listAt + 4 + 4 * i, (*values.value)[i].cell);
  PutU32(out, listAt + 4 + 4 * count, cellOf(vkAt));
  // The rest of the bin becomes one free cell with a positive size; used is a multiple of 8, so
  // that cell is aligned.
  if (binSize > used) PutU32(out, used, static_cast<uint32_t>(binSize - used));

  Draft draft(hive, key);
  draft.Append(bin);
  draft.Put32(FileOf(key.cell, kKeyValueCount), static_cast<uint32_t>(count + 1));
  draft.Put32(FileOf(key.cell, kKeyValueList), cellOf(listAt));
  const uint32_t nameLength = static_cast<uint32_t>(name.size() * 2);
  if (Get32(hive.bytes(), FileOf(key.cell, kKeyMaxValueName)) < nameLength) {
    draft.Put32(FileOf(key.cell, kKeyMaxValueName), nameLength);
  }
  if (Get32(hive.bytes(), FileOf(key.cell, kKeyMaxValueData)) < data.size()) {
    draft.Put32(FileOf(key.cell, kKeyMaxValueData), static_cast<uint32_t>(data.size()));
  }
  // The header's bins length grows by the new bin, so parsing the result finds that bin at the end
  // of its chain.
  draft.Put32(kHiveBinsSize, static_cast<uint32_t>(binStart + binSize));
  return draft.Finish();
}

}  // namespace tk::platform::hive
