// A registry hive held in memory and read through bounds-checked views: the
// keys, values and data a scan needs, each structure checked before use.
//
// Offsets inside the hive ("cells") count from the end of the 4 KiB header.
// A cell is a signed 32-bit size (negative when in use, a multiple of 8)
// followed by its content, and lies inside one bin. Every read that would
// leave its cell, its bin or the hive is an error that says where, never a
// guess: a key whose list or name cannot be read is not "absent".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_view.h"

namespace tk::platform::hive {

inline constexpr size_t kHiveHeaderSize = 4096;
inline constexpr size_t kHiveBinAlignment = 4096;
// Data longer than this is kept in segments (a "db" record) by hives of
// format 1.4 and later.
inline constexpr uint32_t kHiveMaxCellData = 16344;

// Header fields the writer updates.
inline constexpr size_t kHivePrimarySequence = 0x04;
inline constexpr size_t kHiveSecondarySequence = 0x08;
inline constexpr size_t kHiveLastWritten = 0x0C;
inline constexpr size_t kHiveBinsSize = 0x28;
inline constexpr size_t kHiveChecksum = 0x1FC;

// The checksum of a header: the XOR of its first 127 32-bit words, with the
// two values the format reserves moved aside.
uint32_t HiveHeaderChecksum(ByteView header);

// A name as stored: Latin-1 bytes (a "compressed" name) or UTF-16 LE.
struct HiveName {
  std::u16string units;
  // Exactly equal to `ascii` without regard to the case of ASCII letters
  // (other units compared as they are).
  bool Is(std::string_view ascii) const;
  std::string Utf8() const;  // invalid units shown as U+FFFD
};

struct HiveValue {
  uint32_t cell = 0;  // the value's own cell
  HiveName name;
  uint32_t type = 0;
  uint32_t size = 0;           // data length
  bool inlineData = false;     // data kept in the data-offset field
  bool segmented = false;      // data kept in a "db" record's segments
  uint32_t dataCell = 0;       // the data's cell (not inline)
  uint32_t dataCapacity = 0;   // bytes the data's cell holds (not inline, not segmented)
};

struct HiveKey {
  uint32_t cell = 0;
  HiveName name;
  uint32_t valueCount = 0;
  uint32_t valueList = 0;  // cell of the value offsets (valueCount > 0)
};

template <typename T>
struct HiveRead {
  std::optional<T> value;
  std::string error;  // why `value` is empty
  static HiveRead Fail(std::string why) { return {std::nullopt, std::move(why)}; }
};

class HiveImage {
 public:
  // Takes the whole file. Checks the header (signature, format 1.3 to 1.6, a
  // primary hive, checksum) and the bins: a chain of bins from the header's
  // end whose total is the header's stated length, a multiple of 4 KiB, all
  // inside the file. Anything else is an error saying what.
  static HiveRead<HiveImage> Parse(std::vector<uint8_t> bytes);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint32_t minorVersion() const { return minor_; }
  uint32_t binsSize() const { return binsSize_; }

  HiveRead<HiveKey> Root() const;
  HiveRead<HiveKey> Key(uint32_t cell) const;
  HiveRead<std::vector<HiveKey>> Subkeys(const HiveKey& key) const;
  HiveRead<std::vector<HiveValue>> Values(const HiveKey& key) const;
  HiveRead<std::string> Data(const HiveValue& value) const;

  // The key below the root at a path of names separated by backslashes;
  // a missing key is an empty value with an empty error. `names`, when
  // given, receives the names of the keys on the way as stored.
  HiveRead<HiveKey> Find(std::string_view path, std::vector<std::u16string>* names = nullptr) const;
  // Reads every key, value and data reachable from the root (with a bound
  // on depth and count); the first fault found.
  std::string CheckWhole() const;

  // The content of an in-use cell (after its size field); its file offset
  // is kHiveHeaderSize + cell + 4.
  HiveRead<ByteView> Cell(uint32_t cell) const;

 private:
  HiveImage(std::vector<uint8_t> bytes, uint32_t minor, uint32_t binsSize, uint32_t root,
            std::vector<std::pair<uint32_t, uint32_t>> bins)
      : bytes_(std::move(bytes)), minor_(minor), binsSize_(binsSize), root_(root), bins_(std::move(bins)) {}
  // Appends the subkey records a list (or a list of lists) names, at most
  // `limit` of them; the first fault.
  std::string SubkeyCells(uint32_t list, int depth, size_t limit, std::vector<uint32_t>& cells) const;

  std::vector<uint8_t> bytes_;
  uint32_t minor_;
  uint32_t binsSize_;
  uint32_t root_;
  std::vector<std::pair<uint32_t, uint32_t>> bins_;  // each bin's start and size
};

}  // namespace tk::platform::hive
