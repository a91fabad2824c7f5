// Replacing a file from bytes in memory (how the update installs a program)
// through the guarded services: report-only writes nothing, a real run keeps
// the replaced file first, and a copy that cannot be kept stops the change.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "safety/guarded_services.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_platform.h"

namespace tk {
namespace {

namespace fs = std::filesystem;

TEST(GuardedReplacementTest, WriteAndReplaceKeepsTheOldFileOrChangesNothing) {
  const std::string oldBytes = "MZ old program";
  const std::vector<uint8_t> newBytes = {'M', 'Z', ' ', 'n', 'e', 'w'};
  struct Case {
    const char* name;
    safety::NetMode mode;
    bool storeWritable;
    bool replaced;  // what the call answers and whether the file changed
    bool kept;      // whether the store holds the old bytes
  };
  for (const Case& c : {Case{"report-only", safety::NetMode::kReportOnly, true, false, false},
                        Case{"quarantine", safety::NetMode::kQuarantine, true, true, true},
                        Case{"quarantine that cannot keep a copy", safety::NetMode::kQuarantine, false, false, false}}) {
    SCOPED_TRACE(c.name);
    test::TempTree tree;
    tree.Write("C/app/tk.exe", oldBytes);
    auto files = test::NewHostFileSystem({{'C', (tree.root() / "C").string()}}, tree.Folder("tmp").string());
    std::string error;
    auto store = safety::QuarantineStore::Open(tree.root() / "quarantine", &error);
    ASSERT_TRUE(store) << error;
    // A manifest that cannot be appended to: no copy can be recorded.
    if (!c.storeWritable) fs::create_directory(tree.root() / "quarantine" / "manifest.jsonl");
    safety::SafetyNet net(c.mode, c.mode == safety::NetMode::kReportOnly ? nullptr : &*store, *files);
    std::vector<safety::Change> changes;
    net.SetListener([&changes](const safety::Change& change) { changes.push_back(change); });
    safety::GuardedServices guarded(platform::Services{files.get()}, net);

    const bool answered = guarded.services().files->WriteAndReplace("C:\\app\\tk.exe.new", "C:\\app\\tk.exe", newBytes);
    // Report-only answers as a real run would, without doing it.
    EXPECT_EQ(answered, c.replaced || c.mode == safety::NetMode::kReportOnly);
    EXPECT_EQ(tree.Read("C/app/tk.exe"), c.replaced ? std::string(newBytes.begin(), newBytes.end()) : oldBytes);
    EXPECT_FALSE(fs::exists(tree.root() / "C/app/tk.exe.new"));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, safety::ChangeKind::kReplaceFile);
    EXPECT_EQ(changes[0].performed, c.replaced);
    const auto entries = store->List();
    ASSERT_EQ(entries.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      const auto bytes = store->ReadBytes(entries[0], &error);
      ASSERT_TRUE(bytes) << error;
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), oldBytes);
    }
  }
}

}  // namespace
}  // namespace tk
