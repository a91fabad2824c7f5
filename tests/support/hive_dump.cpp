/*
 * Reads the hive with the project's own reader and walks its key tree depth first into a flat
 * dump. Each key becomes an entry holding its path of names, followed by one entry per value
 * (name, type, data) and then by its subkeys in the reader's order. Any reader error, or nesting
 * more than 512 levels below the root, stops the walk, and that text becomes the result's failure.
 */
#include "tests/support/hive_dump.h"

#include <functional>

namespace tk::test {

using platform::hive::HiveDump;
using platform::hive::HiveDumpEntry;
using platform::hive::HiveImage;
using platform::hive::HiveKey;
using platform::hive::HiveRead;

HiveRead<HiveDump> ProjectReaderDump(const std::vector<uint8_t>& bytes) {
  using R = HiveRead<HiveDump>;
  auto image = HiveImage::Parse(bytes);
  if (!image.value) return R::Fail(image.error);
  auto root = image.value->Root();
  if (!root.value) return R::Fail(root.error);
  HiveDump dump;
  std::function<std::string(const HiveKey&, const std::vector<std::u16string>&, size_t)> read =
      [&](const HiveKey& key, const std::vector<std::u16string>& path, size_t depth) -> std::string {
    if (depth > 512) return "too deep";
    dump.push_back(HiveDumpEntry{true, path, {}, 0, {}});
    auto values = image.value->Values(key);
    if (!values.value) return values.error;
    for (const auto& value : *values.value) {
      auto data = image.value->Data(value);
      if (!data.value) return data.error;
      dump.push_back(HiveDumpEntry{false, path, value.name.units, value.type, *data.value});
    }
    auto children = image.value->Subkeys(key);
    if (!children.value) return children.error;
    for (const HiveKey& child : *children.value) {
      auto childPath = path;
      childPath.push_back(child.name.units);
      // A failure deep in the tree passes its text up unchanged through every level, and no later
      // sibling is read.
      if (std::string why = read(child, childPath, depth + 1); !why.empty()) return why;
    }
    return {};
  };
  if (std::string why = read(*root.value, {}, 0); !why.empty()) return R::Fail(why);
  return {std::move(dump), {}};
}

}  // namespace tk::test
