// Registry hives built byte by byte for tests: a tree of keys and values
// laid out in 4 KiB bins as Windows lays them out (one security record,
// "lh" subkey lists in the order given, inline data up to 4 bytes, data
// longer than 16,344 bytes in segments from format 1.4 on), and the cells
// of each key and value, so that a test can spoil one of them by hand.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tk::test {

struct TestHiveValue {
  std::string name;             // as stored: Latin-1 bytes, or UTF-16 LE when utf16Name
  uint32_t type = 1;            // REG_SZ
  std::string data;             // as stored
  bool utf16Name = false;
};

struct TestHiveKey {
  std::string name;  // as the value's
  std::vector<TestHiveValue> values;
  std::vector<TestHiveKey> subkeys;  // listed in this order
  bool utf16Name = false;
};

// A key path below the root ("Software\\Microsoft") with each name as given.
struct TestHiveCells {
  uint32_t key = 0;        // the key's record
  uint32_t subkeyList = 0;
  uint32_t valueList = 0;
  std::vector<uint32_t> values;  // each value's record
  std::vector<uint32_t> data;    // each value's data cell (0 when inline)
};

struct TestHive {
  std::vector<uint8_t> bytes;
  std::map<std::string, TestHiveCells> cells;  // by key path; "" is the root

  // The file offset of a cell's content (after its size field).
  static size_t At(uint32_t cell) { return 4096 + size_t{cell} + 4; }
  void Put32(size_t offset, uint32_t value);
  uint32_t Get32(size_t offset) const;
  // Recomputes the header's checksum after a change to the header.
  void Seal();
};

TestHive BuildTestHive(const TestHiveKey& root, uint32_t minorVersion = 5);

// UTF-16 LE text with its terminating zero, as REG_SZ data.
std::string RegText(std::u16string_view text);

// The key path of the start-up value with `load` among `values`.
TestHiveKey UserHiveWith(std::vector<TestHiveValue> values);

}  // namespace tk::test
