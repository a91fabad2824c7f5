// The quarantine store against a user of the machine who tries to turn it
// against root: links planted where the store or a restore writes, a store
// folder that is someone else's, a manifest written by hand, two runs at
// once. The attacker is uid/gid 65534; cases that need the attacker's
// ownership run as root and skip otherwise.
#include "safety/quarantine_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"

namespace tk {
namespace {

namespace fs = std::filesystem;
using safety::QuarantineEntry;
using safety::QuarantineStore;

// Owner and group given to the other user's folders and links; the store's refusals are expected
// to name this same number.
constexpr uid_t kAttacker = 65534;

// A missing file reads as an empty string, because the stream fails to open and the iterators meet
// at once.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// append is used to add lines to an existing manifest; otherwise the file is replaced.
void WriteAll(const fs::path& path, const std::string& bytes, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << bytes;
}

// Each call copies the next piece of `bytes` into the buffer and returns how many bytes it copied,
// then 0 once all are used. For the 11 bytes of "<p>page</p>" and a 4-byte buffer the calls return
// 4, 4, 3, 0. The string is held by reference, so it must outlive the reader; the temporaries
// passed below last until AddFile returns.
safety::PieceReader Over(const std::string& bytes) {
  return [&bytes, at = size_t{0}](std::span<uint8_t> buffer) mutable -> std::optional<size_t> {
    const size_t n = std::min(buffer.size(), bytes.size() - at);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
    at += n;
    return n;
  };
}

QuarantineEntry FileEntry(const std::string& path, uint32_t mode = 0644) {
  QuarantineEntry entry;
  entry.path = path;
  entry.scanPath = "C:\\page.htm";
  entry.action = "rewrite";
  entry.mode = mode;
  return entry;
}

// lstat reports a link as itself rather than its target; a failed call records a test failure
// naming the path.
struct stat StatOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

// A link made by the attacker: owned by uid 65534, as one they planted is.
void PlantLink(const fs::path& target, const fs::path& at) {
  // lchown changes the link's own owner, not its target's, so the store sees a link owned by uid
  // 65534; only root may do this.
  fs::create_symlink(target, at);
  ASSERT_EQ(lchown(at.c_str(), kAttacker, kAttacker), 0);
}

// A root-owned file the attacker wants changed, and how it was.
struct Victim {
  // The victim is made with mode 0600 so ExpectUntouched catches a change of permissions through a
  // link as well as a change of bytes.
  fs::path path;
  std::string bytes = "root's own bytes\n";
  explicit Victim(const fs::path& at) : path(at) {
    WriteAll(path, bytes);
    fs::permissions(path, static_cast<fs::perms>(0600));
  }
  void ExpectUntouched() const {
    EXPECT_EQ(ReadAll(path), bytes) << path;
    EXPECT_EQ(StatOf(path).st_mode & 07777, 0600u) << path;
  }
};

#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the attacker is another user (uid 65534)"

TEST(QuarantineAttackTest, RestoreNeverWritesThroughALinkOnItsWay) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* what;
    // Plants the attack in `home` (the attacker's folders "home/deep/site"),
    // aimed at root's folder "sys/site" below `root`.
    void (*plant)(const fs::path& home, const fs::path& root);
    // In the first case the restore goes on and must still leave the victim alone; in the other
    // two a folder on the path is a foreign link and the restore must refuse.
    bool restored;  // whether the restore goes on (around the link) or is refused
  };
  const Case cases[] = {
      {"a link at the partial name beside the target",
       [](const fs::path& home, const fs::path& root) {
         PlantLink(root / "sys" / "site" / "secret", home / "deep" / "site" / "page.htm.tkq-restore");
       },
       true},
      {"the target's folder swapped for a link",
       [](const fs::path& home, const fs::path& root) {
         fs::rename(home / "deep" / "site", home / "deep" / "site.old");
         PlantLink(root / "sys" / "site", home / "deep" / "site");
       },
       false},
      {"a folder higher up swapped for a link",
       [](const fs::path& home, const fs::path& root) {
         fs::rename(home / "deep", home / "deep.old");
         PlantLink(root / "sys", home / "deep");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempTree tree;
    const fs::path victimFolder = tree.Folder("sys/site");
    const Victim victim(victimFolder / "secret");
    const fs::path home = tree.Folder("home");
    tree.Folder("home/deep/site");
    for (const char* folder : {"home", "home/deep", "home/deep/site"}) {
      // Every folder on the way to the target belongs to uid 65534, so links planted there count
      // as another user's.
      ASSERT_EQ(chown((tree.root() / folder).c_str(), kAttacker, kAttacker), 0);
    }
    std::string error;
    auto store = QuarantineStore::Open(tree.root() / "q", &error);
    ASSERT_TRUE(store) << error;
    const std::string target = (home / "deep" / "site" / "page.htm").string();
    // The entry is kept before the links are planted, so the links stand only between the store
    // and the restore's target.
    auto entry = store->AddFile(FileEntry(target), Over("<p>page</p>"), &error);
    ASSERT_TRUE(entry) << error;
    c.plant(home, tree.root());

    const bool restored = store->RestoreFile(*entry, target, true, &error);
    EXPECT_EQ(restored, c.restored) << error;
    if (!restored) {
      EXPECT_NE(error.find("is a link made by user 65534"), std::string::npos) << error;
    }
    victim.ExpectUntouched();
    // Nothing of the restore's reached the victim's folder.
    for (const auto& item : fs::directory_iterator(victimFolder)) {
      EXPECT_EQ(item.path().filename(), "secret") << item.path();
    }
    if (restored) {
      EXPECT_EQ(ReadAll(target), "<p>page</p>");
      // The restored file takes the 0644 mode recorded by FileEntry.
      EXPECT_EQ(StatOf(target).st_mode & 07777, 0644u);
    }
  }
}

TEST(QuarantineAttackTest, ASetUserFileComesBackOnlyAsItsOwnersOwn) {
  SKIP_UNLESS_ROOT();
  test::TempTree tree;
  std::string error;
  auto store = QuarantineStore::Open(tree.root() / "q", &error);
  ASSERT_TRUE(store) << error;
  struct Case {
    const char* what;
    std::optional<uint32_t> owner;
    uid_t expectedOwner;
    uint32_t expectedMode;
  };
  const Case cases[] = {
      {"the attacker's set-user program", kAttacker, kAttacker, 04755},
      {"a record without its owner (written before owners were kept)", std::nullopt, 0, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Owner and group are both set from c.owner. With uid 65534 recorded, the file returns as that
    // user's with 04755; with no owner recorded it comes back as root's with the set-user bit
    // dropped to 0755.
    QuarantineEntry kept = FileEntry((tree.root() / "back" / "prog").string(), 04755);
    kept.owner = c.owner;
    kept.group = c.owner;
    auto entry = store->AddFile(kept, Over("\x7f" "ELF attacker's program"), &error);
    ASSERT_TRUE(entry) << error;
    // Read back as a later run reads it.
    auto listed = store->Find(entry->id);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->owner, c.owner);
    ASSERT_TRUE(store->RestoreFile(*listed, entry->path, true, &error)) << error;
    const struct stat info = StatOf(entry->path);
    EXPECT_EQ(info.st_uid, c.expectedOwner);
    EXPECT_EQ(info.st_gid, c.expectedOwner);
    EXPECT_EQ(info.st_mode & 07777, c.expectedMode);
  }
}

TEST(QuarantineAttackTest, AStoreFolderThatIsNotThisUsersAloneIsRefused) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* what;
    void (*plant)(const fs::path& store, const fs::path& victimFolder);
    const char* said;
  };
  const Case cases[] = {
      {"a link planted as the store folder",
       [](const fs::path& store, const fs::path& victimFolder) { PlantLink(victimFolder, store); },
       "is a link made by user 65534"},
      {"a link planted as a folder above it",
       [](const fs::path& store, const fs::path& victimFolder) { PlantLink(victimFolder, store.parent_path()); },
       "is a link made by user 65534"},
      {"a folder of the attacker's",
       [](const fs::path& store, const fs::path&) {
         fs::create_directories(store);
         ASSERT_EQ(chown(store.c_str(), kAttacker, kAttacker), 0);
       },
       "belongs to user 65534"},
      {"a folder anyone may write",
       [](const fs::path& store, const fs::path&) {
         fs::create_directories(store);
         fs::permissions(store, fs::perms::all);
       },
       "may be written by others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempTree tree;
    const fs::path victimFolder = tree.Folder("etc");
    fs::permissions(victimFolder, static_cast<fs::perms>(0755));
    const Victim victim(victimFolder / "secret");
    // The attacker's home, where the store's folder lies (as with sudo -E).
    const fs::path home = tree.Folder("home/.local/state");
    ASSERT_EQ(chown(home.c_str(), kAttacker, kAttacker), 0);
    const fs::path folder = home / "tarnkiller" / "quarantine";
    // For the "above" case the parent must not exist yet, because PlantLink creates the link at
    // that very path; every other case gets the parent made here.
    if (std::string(c.what).find("above") == std::string::npos) fs::create_directories(folder.parent_path());
    c.plant(folder, victimFolder);

    std::string error;
    EXPECT_FALSE(QuarantineStore::Open(folder, &error));
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    victim.ExpectUntouched();
    // The victim folder keeps mode 0755, so making the store's folder private did not reach the
    // victim's folder through a link.
    EXPECT_EQ(StatOf(victimFolder).st_mode & 07777, 0755u);
    for (const auto& item : fs::directory_iterator(victimFolder)) {
      EXPECT_EQ(item.path().filename(), "secret") << item.path();
    }
  }
}

TEST(QuarantineAttackTest, ALinkOfThisUsersOwnOnTheWayIsFollowed) {
  // Links nobody else can have made (a home folder moved elsewhere, /var/run)
  // are followed, for the store and for a restore alike.
  test::TempTree tree;
  tree.Folder("real/state");
  // This link is made by the running user, unlike those of uid 65534, so the store and the restore
  // follow it.
  fs::create_symlink(tree.root() / "real", tree.root() / "home");
  std::string error;
  auto store = QuarantineStore::Open(tree.root() / "home" / "state" / "q", &error);
  ASSERT_TRUE(store) << error;
  EXPECT_TRUE(fs::is_directory(tree.root() / "real" / "state" / "q"));
  auto entry = store->AddFile(FileEntry((tree.root() / "home" / "back" / "f").string()), Over("bytes"), &error);
  ASSERT_TRUE(entry) << error;
  // The restore goes through the same own link and lands under real/back.
  ASSERT_TRUE(store->RestoreFile(*entry, entry->path, false, &error)) << error;
  EXPECT_EQ(ReadAll(tree.root() / "real" / "back" / "f"), "bytes");
}

TEST(QuarantineAttackTest, LinksPlantedInsideTheStoreAreNeverFollowed) {
  test::TempTree tree;
  const Victim manifestVictim(tree.root() / "passwd");
  const Victim partVictim(tree.root() / "shadow");
  const fs::path folder = tree.root() / "q";
  {
    std::string error;
    ASSERT_TRUE(QuarantineStore::Open(folder, &error)) << error;  // made private
  }
  // The link is placed where the first entry's partial file would be written.
  fs::create_symlink(partVictim.path, folder / "1.tkq.part");
  fs::create_symlink(manifestVictim.path, folder / "manifest.jsonl");
  std::string error;
  auto store = QuarantineStore::Open(folder, &error);
  ASSERT_TRUE(store) << error;
  // The manifest link blocks the add, and the error has to name the manifest.
  EXPECT_FALSE(store->AddFile(FileEntry("/x"), Over("attacker's bytes"), &error));
  EXPECT_NE(error.find("manifest"), std::string::npos) << error;
  manifestVictim.ExpectUntouched();
  partVictim.ExpectUntouched();

  // With the manifest link gone the store works, and still around the other.
  fs::remove(folder / "manifest.jsonl");
  auto entry = store->AddFile(FileEntry("/x"), Over("kept"), &error);
  ASSERT_TRUE(entry) << error;
  EXPECT_NE(entry->id, "1");
  partVictim.ExpectUntouched();
  EXPECT_TRUE(fs::is_symlink(folder / "1.tkq.part"));
}

TEST(QuarantineAttackTest, ATamperedManifestIsReadRecordByRecordAndNeverReachesOutside) {
  test::TempTree tree;
  const fs::path folder = tree.root() / "q";
  const fs::path outside = tree.Folder("victim");
  WriteAll(outside / "backup.tkq", "someone's backup");
  std::string error;
  std::string keptId;
  {
    auto store = QuarantineStore::Open(folder, &error);
    ASSERT_TRUE(store) << error;
    auto kept = store->AddFile(FileEntry("/kept"), Over("kept bytes"), &error);
    ASSERT_TRUE(kept) << error;
    keptId = kept->id;
  }
  // Seventeen records, each bad in its shape, its operation or one field, including ids that are
  // paths; every one must be skipped, leaving only the first good record.
  const char* tampered[] = {
      R"([1,2,3])",
      R"("a string")",
      R"(42)",
      R"({"op":5,"id":"1"})",
      R"({"op":"remove","id":5})",
      R"({"op":"remove","id":"../victim/backup"})",
      R"({"op":"add","id":5,"kind":"file","path":"/a"})",
      R"({"op":"add","id":"../victim/backup","kind":"file","path":"/b"})",
      R"({"op":"add","id":")" "/" R"(abs/path","kind":"file","path":"/c"})",
      R"({"op":"add","id":"","kind":"file","path":"/d"})",
      R"({"op":"add","id":"7","kind":"file","path":["/e"]})",
      R"({"op":"add","id":"8","kind":"file","size":"large"})",
      R"({"op":"add","id":"9","kind":"file","size":-1})",
      R"({"op":"add","id":"10","kind":"file","mode":"9z"})",
      R"({"op":"add","id":"11","kind":"file","uid":"root","gid":0})",
      R"({"op":"add","id":"12","kind":"registry-value","data":"zz"})",
      R"({"op":"rename","id":"1"})",
  };
  for (const char* line : tampered) WriteAll(folder / "manifest.jsonl", std::string(line) + "\n", true);

  auto store = QuarantineStore::Open(folder, &error);
  ASSERT_TRUE(store) << error;
  size_t skipped = 0;
  auto listed = store->List(&skipped);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, keptId);
  // Every tampered line counts as skipped, so 17.
  EXPECT_EQ(skipped, std::size(tampered));
  EXPECT_FALSE(store->Find("../victim/backup"));
  EXPECT_FALSE(store->Remove("../victim/backup", &error));
  // No record could lead a find or remove to the backup outside the store.
  EXPECT_EQ(ReadAll(outside / "backup.tkq"), "someone's backup");
  // New entries get ids past every id the manifest holds.
  auto next = store->AddFile(FileEntry("/n"), Over("n"), &error);
  ASSERT_TRUE(next) << error;
  // The skipped records name ids up to "12", and the next id still goes past them, to "13".
  EXPECT_EQ(next->id, "13");
}

TEST(QuarantineAttackTest, TwoRunsOnOneStoreTakeTurnsAndLoseNothing) {
  test::TempTree tree;
  const fs::path folder = tree.root() / "q";
  constexpr int kEach = 40;
  std::atomic<int> opened{0};
  std::vector<std::string> ids[2];
  std::string errors[2];
  auto run = [&](int which) {
    // Each run waits up to 30 seconds for the store, so the second one waits out the first instead
    // of being refused.
    auto store = QuarantineStore::Open(folder, &errors[which], std::chrono::seconds(30));
    if (!store) return;
    ++opened;
    for (int i = 0; i < kEach; ++i) {
      const std::string bytes = "run " + std::to_string(which) + " file " + std::to_string(i);
      auto entry = store->AddFile(FileEntry("/" + std::to_string(which) + "/" + std::to_string(i)), Over(bytes),
                                  &errors[which]);
      // A run stops at its first failed add; the reason stays in its own errors slot for the
      // assertions below.
      if (!entry) return;
      ids[which].push_back(entry->id);
    }
  };
  std::thread first(run, 0);
  std::thread second(run, 1);
  first.join();
  second.join();
  ASSERT_EQ(opened, 2) << errors[0] << errors[1];
  // Both runs opened the store and added all 40 entries each, 80 in all.
  ASSERT_EQ(ids[0].size() + ids[1].size(), 2u * kEach) << errors[0] << errors[1];

  std::string error;
  auto store = QuarantineStore::Open(folder, &error);
  ASSERT_TRUE(store) << error;
  auto listed = store->List();
  ASSERT_EQ(listed.size(), 2u * kEach);
  std::set<std::string> distinct;
  for (const QuarantineEntry& entry : listed) {
    distinct.insert(entry.id);
    auto bytes = store->ReadBytes(entry, &error);
    ASSERT_TRUE(bytes) << entry.id << ": " << error;
    const std::string text(bytes->begin(), bytes->end());
    // A path like "/0/12" gives "0" at position 1 and "12" from position 3, so the bytes must read
    // "run 0 file 12"; this relies on the run number being one digit.
    EXPECT_EQ(text, "run " + entry.path.substr(1, 1) + " file " + entry.path.substr(3)) << entry.id;
  }
  // No id was handed out twice, even though the two runs took turns on one manifest.
  EXPECT_EQ(distinct.size(), 2u * kEach);

  // While one run holds the store, another is refused after a short wait, and says why.
  auto late = QuarantineStore::Open(folder, &error, std::chrono::milliseconds(200));
  EXPECT_FALSE(late);
  EXPECT_NE(error.find("another run holds"), std::string::npos) << error;
}

TEST(QuarantineAttackTest, ACrashedRunsLeftoversAreRemovedOrRecoverable) {
  test::TempTree tree;
  const fs::path folder = tree.root() / "q";
  std::string error;
  std::string orphanId;
  {
    auto store = QuarantineStore::Open(folder, &error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->AddFile(FileEntry("/a"), Over("first"), &error));
    auto second = store->AddFile(FileEntry("/b"), Over("second's bytes"), &error);
    ASSERT_TRUE(second) << error;
    orphanId = second->id;
  }
  // The second record cut short by a kill, and a half-written entry file.
  const std::string manifest = ReadAll(folder / "manifest.jsonl");
  // Dropping the last 40 bytes breaks the second record, as if the run was killed while writing
  // it; this assumes that record is longer than 40 bytes.
  WriteAll(folder / "manifest.jsonl", manifest.substr(0, manifest.size() - 40));
  WriteAll(folder / "9.tkq.part", "half");

  auto store = QuarantineStore::Open(folder, &error);
  ASSERT_TRUE(store) << error;
  EXPECT_FALSE(fs::exists(folder / "9.tkq.part"));
  size_t skipped = 0;
  auto listed = store->List(&skipped);
  // The broken record is skipped, yet the second entry's kept bytes are still listed as a
  // recoverable entry under the same id.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(skipped, 1u);
  EXPECT_FALSE(listed[0].recoverable);
  EXPECT_TRUE(listed[1].recoverable);
  EXPECT_EQ(listed[1].id, orphanId);
  // A recoverable entry can still be restored, here to a new path, and its bytes are intact.
  ASSERT_TRUE(store->RestoreFile(listed[1], tree.root() / "back" / "recovered", false, &error)) << error;
  EXPECT_EQ(ReadAll(tree.root() / "back" / "recovered"), "second's bytes");
  // Removing the recovered entry leaves only the first one listed.
  ASSERT_TRUE(store->Remove(orphanId, &error));
  EXPECT_EQ(store->List().size(), 1u);
}

}  // namespace
}  // namespace tk
