// The quarantine store: defused copies that come back byte for byte, a
// manifest that a crash cannot make unreadable, and its limits.
#include "safety/quarantine_store.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"
#include "tests/support/test_marker.h"

namespace tk {
namespace {

using safety::QuarantineEntry;
using safety::QuarantineStore;

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A piece reader over bytes in memory, in pieces of at most `piece` bytes.
safety::PieceReader Over(const std::string& bytes, size_t piece = 7) {
  return [&bytes, piece, at = size_t{0}](std::span<uint8_t> buffer) mutable -> std::optional<size_t> {
    const size_t n = std::min({piece, buffer.size(), bytes.size() - at});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
    at += n;
    return n;
  };
}

QuarantineEntry FileEntry(const std::string& path) {
  QuarantineEntry entry;
  entry.path = path;
  entry.scanPath = "C:\\worm.exe";
  entry.detection = "C:\\worm.exe";
  entry.action = "delete";
  entry.mode = 0750;
  return entry;
}

TEST(QuarantineStoreTest, KeepsDefusedBytesAndRestoresThemByteForByte) {
  test::TempTree tree;
  std::string error;
  auto store = QuarantineStore::Open(tree.root() / "q", &error);
  ASSERT_TRUE(store) << error;
  // Every byte value, a worm's marker, and enough repetition to compress.
  std::string original;
  for (int i = 0; i < 256; ++i) original += static_cast<char>(i);
  const auto marker = test::SetBTestFile();
  original.append(marker.begin(), marker.end());
  original += std::string(10000, 'A');
  const std::string target = (tree.root() / "back" / "worm.exe").string();

  auto entry = store->AddFile(FileEntry(target), Over(original), &error);
  ASSERT_TRUE(entry) << error;
  EXPECT_EQ(entry->size, original.size());
  EXPECT_EQ(entry->sha256.size(), 64u);

  // The stored copy is smaller and holds neither the marker nor the plain text.
  const std::string stored = ReadAll(tree.root() / "q" / (entry->id + ".tkq"));
  EXPECT_LT(stored.size(), original.size() / 4);
  EXPECT_EQ(stored.find(test::SetBMarkerText()), std::string::npos);
  EXPECT_EQ(stored.find(std::string(64, 'A')), std::string::npos);

  // The manifest lists it, and it comes back exactly, with its mode.
  auto listed = store->List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].sha256, entry->sha256);
  EXPECT_EQ(listed[0].mode, 0750u);
  ASSERT_TRUE(store->RestoreFile(listed[0], target, false, &error)) << error;
  EXPECT_EQ(ReadAll(target), original);
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0750));
#endif
  // An existing file is replaced only when asked.
  EXPECT_FALSE(store->RestoreFile(listed[0], target, false, &error));
  EXPECT_NE(error.find("exists"), std::string::npos);
  EXPECT_TRUE(store->RestoreFile(listed[0], target, true, &error)) << error;

  ASSERT_TRUE(store->Remove(entry->id, &error));
  EXPECT_TRUE(store->List().empty());
  EXPECT_FALSE(std::filesystem::exists(tree.root() / "q" / (entry->id + ".tkq")));
}

TEST(QuarantineStoreTest, AManifestCutShortByACrashStillLists) {
  test::TempTree tree;
  std::string error;
  {
    auto store = QuarantineStore::Open(tree.root() / "q", &error);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->AddFile(FileEntry("/a"), Over("first"), &error));
    ASSERT_TRUE(store->AddFile(FileEntry("/b"), Over("second"), &error));
  }  // the run ends, and lets the store go
  {
    // A record cut off in the middle, as a kill between two writes leaves it.
    std::ofstream manifest(tree.root() / "q" / "manifest.jsonl", std::ios::app | std::ios::binary);
    manifest << R"({"op":"add","id":"3","kind":"file","path":"/c","si)";
  }
  auto reopened = QuarantineStore::Open(tree.root() / "q", &error);
  size_t skipped = 0;
  auto listed = reopened->List(&skipped);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].path, "/a");
  EXPECT_EQ(listed[1].path, "/b");
  EXPECT_EQ(skipped, 1u);
  // Later entries are still added after the torn line, under new ids.
  auto next = reopened->AddFile(FileEntry("/d"), Over("fourth"), &error);
  ASSERT_TRUE(next) << error;
  EXPECT_EQ(reopened->List().size(), 3u);
  EXPECT_EQ(reopened->ReadBytes(*next, &error), std::vector<uint8_t>({'f', 'o', 'u', 'r', 't', 'h'}));
}

TEST(QuarantineStoreTest, RefusesWhatItCannotKeepWhole) {
  test::TempTree tree;
  std::string error;
  auto store = QuarantineStore::Open(tree.root() / "q", &error);
  ASSERT_TRUE(store);

  store->SetEntryLimit(8);
  EXPECT_FALSE(store->AddFile(FileEntry("/big"), Over("nine bytes"), &error));
  EXPECT_NE(error.find("limit"), std::string::npos) << error;
  store->SetEntryLimit(safety::kMaxQuarantineEntryBytes);

  // A read that fails half way keeps nothing.
  int calls = 0;
  safety::PieceReader failing = [&calls](std::span<uint8_t> buffer) -> std::optional<size_t> {
    if (++calls > 1) return std::nullopt;
    buffer[0] = 'x';
    return 1;
  };
  EXPECT_FALSE(store->AddFile(FileEntry("/unreadable"), failing, &error));
  EXPECT_TRUE(store->List().empty());

  // Stored bytes that were changed are refused on the way back.
  auto entry = store->AddFile(FileEntry("/kept"), Over(std::string(5000, 'k')), &error);
  ASSERT_TRUE(entry);
  {
    std::fstream object(tree.root() / "q" / (entry->id + ".tkq"), std::ios::in | std::ios::out | std::ios::binary);
    object.seekp(10);
    object.put('\x55');
  }
  EXPECT_FALSE(store->ReadBytes(*entry, &error));
  EXPECT_FALSE(store->RestoreFile(*entry, tree.root() / "kept", false, &error));
  EXPECT_FALSE(std::filesystem::exists(tree.root() / "kept"));
  // No file is ever left half way through a restore.
  EXPECT_FALSE(std::filesystem::exists(tree.root() / "kept.tkq-restore"));

  // A manifest that cannot be written keeps nothing.
  std::filesystem::remove(tree.root() / "q" / "manifest.jsonl");
  std::filesystem::create_directory(tree.root() / "q" / "manifest.jsonl");
  EXPECT_FALSE(store->AddFile(FileEntry("/x"), Over("bytes"), &error));
  EXPECT_NE(error.find("manifest"), std::string::npos) << error;
}


#ifndef _WIN32
// A name from a FAT stick in Latin-1 is not UTF-8: the manifest keeps its
// exact bytes, and the entry goes back to that very name.
TEST(QuarantineStoreTest, NamesThatAreNotUtf8GoBackToTheirExactBytes) {
  struct Case {
    const char* what;
    std::string relative;  // below the tree
    bool bytesField;       // the record needs its exact bytes
  };
  const Case cases[] = {
      {"a Latin-1 file name", "caf\xe9.htm", true},
      {"a Latin-1 folder name", "f\xfcr/x.htm", true},
      {"a lone surrogate's form", "s\xed\xa0\x80.htm", true},
      {"UTF-8", "caf\xc3\xa9/\xe6\xb5\x8b.htm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempTree tree;
    const std::string original = tree.root().string() + "/" + c.relative;
    tree.Write(c.relative, "cleaned");
    std::string error;
    {
      auto store = QuarantineStore::Open(tree.root() / "q", &error);
      ASSERT_TRUE(store) << error;
      ASSERT_TRUE(store->AddFile(FileEntry(original), Over("the original"), &error)) << error;
    }
    const std::string manifest = ReadAll(tree.root() / "q" / "manifest.jsonl");
    EXPECT_EQ(manifest.find("path_bytes") != std::string::npos, c.bytesField) << manifest;
    auto store = QuarantineStore::Open(tree.root() / "q", &error);
    ASSERT_TRUE(store) << error;
    auto listed = store->List();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, original);
    ASSERT_TRUE(store->RestoreFile(listed[0], safety::PathFromUtf8(listed[0].path), true, &error)) << error;
    EXPECT_EQ(tree.Read(c.relative), "the original");
    size_t names = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.root())) names += entry.is_regular_file();
    EXPECT_EQ(names, 4u) << "the file, the store's lock, manifest and entry, and nothing under another name";
  }
}

TEST(QuarantineStoreTest, RecordsWithoutExactBytesStillReadAndBadBytesAreSkipped) {
  test::TempTree tree;
  std::string error;
  auto store = QuarantineStore::Open(tree.root() / "q", &error);
  ASSERT_TRUE(store) << error;
  {
    std::ofstream manifest(tree.root() / "q" / "manifest.jsonl", std::ios::app | std::ios::binary);
    manifest << R"({"op":"add","id":"1","kind":"file","path":"/old/record.htm","epoch":0})" "\n"
             << R"({"op":"add","id":"2","kind":"file","path":"/x","path_bytes":"not base64!","epoch":0})" "\n";
  }
  size_t skipped = 0;
  auto listed = store->List(&skipped);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, "/old/record.htm");
  EXPECT_EQ(skipped, 1u);
}
#endif

TEST(QuarantineStoreTest, ARestoreBelowAFolderKeepsThePathAndNeverStepsOut) {
  struct Case {
    const char* original;
    std::optional<std::filesystem::path> below;  // relative to the folder
  };
  const Case cases[] = {
#ifdef _WIN32
      {"C:\\d\\a\\index.htm", std::filesystem::path("C\\d\\a\\index.htm")},
      {"\\\\server\\share\\x.htm", std::filesystem::path("server\\share\\x.htm")},
      {"C:\\d\\..\\..\\x.htm", std::nullopt},
#endif
      {"/d/a/index.htm", std::filesystem::path("d/a/index.htm")},
      {"/d/./b/index.htm", std::filesystem::path("d/b/index.htm")},
      {"relative/x.htm", std::filesystem::path("relative/x.htm")},
      {"/d/../../etc/passwd", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  const std::filesystem::path folder = "back";
  for (const Case& c : cases) {
    auto below = safety::PathBelow(folder, safety::PathFromUtf8(c.original));
    if (c.below) {
      ASSERT_TRUE(below) << c.original;
      EXPECT_EQ(*below, folder / *c.below) << c.original;
    } else {
      EXPECT_FALSE(below) << c.original;
    }
  }
}

}  // namespace
}  // namespace tk
