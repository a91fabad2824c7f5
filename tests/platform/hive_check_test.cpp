// The comparison a second reader that sees names only (the system's
// registry calls on Windows) makes of its two readings: the key found by its
// path, the value by its place, and nothing else may differ.
#include "platform/hive/hive_check.h"

#include <gtest/gtest.h>

#include "tests/support/hive_builder.h"
#include "tests/support/hive_dump.h"

namespace tk::platform::hive {
namespace {

using test::RegText;

// The start-up key's path, one name per level, as the intended changes give it.
const std::vector<std::u16string> kWindowsPath = {u"Software", u"Microsoft", u"Windows NT", u"CurrentVersion",
                                                  u"Windows"};

// Builds the hive and reads it with the project's reader; a failed read is a failed expectation
// and yields an empty dump.
HiveDump DumpOf(const test::TestHiveKey& root) {
  auto dump = test::ProjectReaderDump(test::BuildTestHive(root).bytes);
  EXPECT_TRUE(dump.value) << dump.error;
  return dump.value.value_or(HiveDump{});
}

TEST(HiveCheckTest, OnlyTheIntendedChangeToTheNamedKeyPasses) {
  const test::TestHiveValue device{"Device", 1, RegText(u"Printer,winspool")};
  const test::TestHiveValue load{"load", 1, RegText(u"c:\\tools\\tray.exe c:\\windows\\rundl1.exe")};
  const test::TestHiveValue kept{"load", 1, RegText(u"c:\\tools\\tray.exe")};
  // Device comes first and load second, so load is value index 1 in every change below.
  const HiveDump before = DumpOf(test::UserHiveWith({device, load}));

  IntendedChange remove;
  remove.cells.kind = ExpectedChange::Kind::kRemove;
  remove.keyPath = kWindowsPath;
  remove.valueIndex = 1;
  // Each variant copies remove and alters only what it tests.
  IntendedChange set = remove;
  set.cells.kind = ExpectedChange::Kind::kSetData;
  set.cells.type = 1;
  set.cells.data = kept.data;
  IntendedChange add = remove;
  add.cells.kind = ExpectedChange::Kind::kAdd;
  add.cells.type = 1;
  add.cells.data = load.data;
  add.addedName = u"load";
  IntendedChange elsewhere = remove;
  // Renaming the last path element aims the change at a key that the hive lacks.
  elsewhere.keyPath.back() = u"Other";
  IntendedChange pastTheValues = remove;
  // The key holds two values, at indexes 0 and 1, so index 2 is past them.
  pastTheValues.valueIndex = 2;

  test::TestHiveKey twoKeys = test::UserHiveWith({device, load});
  // Adds a second key named Windows beside the first one, so the path finds two keys.
  twoKeys.subkeys[0].subkeys[1].subkeys[0].subkeys[0].subkeys.push_back({"Windows", {}, {}});
  HiveDump otherDataToo = DumpOf(test::UserHiveWith({device}));
  // Alters entry 1 on top of load's removal, so more than the intended change differs.
  otherDataToo[1].data = "changed";

  struct Case {
    const char* name;
    HiveDump before;
    HiveDump after;
    // Held by reference; the referenced changes are locals that outlive the loop.
    const IntendedChange& change;
    const char* refusal;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"load removed", before, DumpOf(test::UserHiveWith({device})), remove, ""},
      {"load's text shortened", before, DumpOf(test::UserHiveWith({device, kept})), set, ""},
      {"load added back", DumpOf(test::UserHiveWith({device})), before, add, ""},
      {"nothing changed", before, before, remove, "keys and values after the change"},
      {"Device removed instead", before, DumpOf(test::UserHiveWith({load})), remove, "entry"},
      {"another value's data changed too", before, otherDataToo, remove, "entry 1 changed"},
      {"a key the reader does not see", before, before, elsewhere, "0 keys at the path"},
      {"two keys at the key's path", DumpOf(twoKeys), before, remove, "2 keys at the path"},
      {"a value index past the key's values", before, before, pastTheValues, "does not see the value changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty result means the comparison passed; otherwise the result holds the reason, which
    // must contain the case's refusal text.
    const std::string why = CompareDumps(c.before, c.after, c.change);
    if (std::string(c.refusal).empty()) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
  }
}

}  // namespace
}  // namespace tk::platform::hive
