// What the guarded services keep before a change to a user's file or
// registry value: a copy that comes back as it was, whatever the way the
// change is made and however large the value; when no copy can be kept, the
// change is refused and nothing changes.
#include "safety/guarded_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_tree.h"
#include "tests/support/test_platform.h"

namespace tk {
namespace {

namespace fs = std::filesystem;
using platform::OpenMode;

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A store and a net over drive C: of a temporary tree.
struct GuardedDisk {
  explicit GuardedDisk(safety::NetMode mode, bool storeWritable = true) {
    files = test::NewHostFileSystem({{'C', tree.Folder("C").string()}}, tree.Folder("tmp").string());
    std::string error;
    store = safety::QuarantineStore::Open(tree.root() / "quarantine", &error);
    EXPECT_TRUE(store) << error;
    // A manifest that cannot be appended to: no copy can be recorded.
    if (!storeWritable) fs::create_directory(tree.root() / "quarantine" / "manifest.jsonl");
    net.emplace(mode, mode == safety::NetMode::kReportOnly ? nullptr : &*store, *files);
    net->SetListener([this](const safety::Change& change) { changes.push_back(change); });
  }

  test::TempTree tree;
  std::unique_ptr<platform::FileSystem> files;
  std::optional<safety::QuarantineStore> store;
  std::optional<safety::SafetyNet> net;
  std::vector<safety::Change> changes;
};

// Every open of a user's file that can change its bytes, whatever its mode:
// by the time the open returns, the store holds the file's old bytes, or the
// open is refused with the file as it was.
TEST(GuardedServicesTest, EveryOpenThatCanChangeAUsersFileKeepsItFirstOrIsRefused) {
  const std::string oldBytes = "<p>old page</p>";
  const std::string written = "new";
  struct Net {
    const char* name;
    safety::NetMode mode;
    bool storeWritable;
  };
  const Net nets[] = {{"quarantine", safety::NetMode::kQuarantine, true},
                      {"quarantine that cannot keep a copy", safety::NetMode::kQuarantine, false},
                      {"report-only", safety::NetMode::kReportOnly, true}};
  struct Mode {
    OpenMode mode;
    const char* name;
    std::string after;  // the file once `written` went in at its start
  };
  const Mode modes[] = {{OpenMode::kReadWrite, "read-write", "new" + oldBytes.substr(3)},
                        {OpenMode::kWriteTruncate, "truncate", "new"},
                        {OpenMode::kWriteNew, "new over an existing file", oldBytes}};
  for (const Net& n : nets) {
    for (const Mode& m : modes) {
      SCOPED_TRACE(std::string(n.name) + ", " + m.name);
      GuardedDisk disk(n.mode, n.storeWritable);
      disk.tree.Write("C/site/page.htm", oldBytes);
      safety::GuardedServices guarded(platform::Services{disk.files.get()}, *disk.net);

      auto file = guarded.services().files->Open("C:\\site\\page.htm", m.mode);
      // Before a byte is written the copy is there, or nothing may change.
      const auto kept = disk.store->List();
      if (file && n.mode == safety::NetMode::kQuarantine && m.mode != OpenMode::kWriteNew) {
        ASSERT_EQ(kept.size(), 1u);
        std::string error;
        const auto bytes = disk.store->ReadBytes(kept[0], &error);
        ASSERT_TRUE(bytes) << error;
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), oldBytes);
      } else {
        EXPECT_TRUE(kept.empty());
      }
      // Only a truncation kept first may have changed the file yet.
      if (kept.empty() || m.mode != OpenMode::kWriteTruncate) {
        EXPECT_EQ(disk.tree.Read("C/site/page.htm"), oldBytes) << "changed by the open itself";
      }
      const bool opened = file != nullptr;
      if (file) {
        EXPECT_EQ(file->Write(Bytes(written)), written.size());
      }
      file.reset();

      const bool writes = n.mode == safety::NetMode::kQuarantine && n.storeWritable && m.mode != OpenMode::kWriteNew;
      EXPECT_EQ(disk.tree.Read("C/site/page.htm"), writes ? m.after : oldBytes);
      if (!n.storeWritable && m.mode != OpenMode::kWriteNew) {
        EXPECT_FALSE(opened);
        ASSERT_EQ(disk.changes.size(), 1u);
        EXPECT_FALSE(disk.changes[0].performed);
        EXPECT_NE(disk.changes[0].failure.find("quarantine"), std::string::npos) << disk.changes[0].failure;
      }
    }
  }
}

// A registry in memory whose values may be of any size; `unreadable` names
// values it lists but whose data it cannot read.
class MemoryRegistry final : public platform::Registry {
 public:
  struct Value {
    uint32_t type = platform::kRegSz;
    std::string data;
  };
  std::map<std::string, Value> values;
  std::vector<std::string> unreadable;

  std::unique_ptr<platform::RegistryKey> OpenKey(platform::RegistryRoot, std::string_view) override {
    return std::make_unique<Key>(*this);
  }
  std::unique_ptr<platform::RegistryKey> CreateKey(platform::RegistryRoot root, std::string_view path) override {
    return OpenKey(root, path);
  }

 private:
  class Key final : public platform::RegistryKey {
   public:
    explicit Key(MemoryRegistry& registry) : registry_(registry) {}
    std::optional<std::string> QueryValue(std::string_view name, size_t capacity) override {
      auto it = registry_.values.find(std::string(name));
      if (it == registry_.values.end() || it->second.data.size() > capacity) return std::nullopt;
      if (std::find(registry_.unreadable.begin(), registry_.unreadable.end(), name) != registry_.unreadable.end()) {
        return std::nullopt;
      }
      return it->second.data;
    }
    bool SetString(std::string_view name, std::string_view text) override {
      return SetValueAs({std::string(name), platform::kRegSz}, std::string(text) + '\0');
    }
    bool SetValueAs(const platform::ValueKind& kind, std::string_view data) override {
      registry_.values[kind.name] = {kind.type, std::string(data)};
      return true;
    }
    bool DeleteValue(std::string_view name) override { return registry_.values.erase(std::string(name)) != 0; }
    std::optional<platform::ValueKind> KindOf(std::string_view name) override {
      auto it = registry_.values.find(std::string(name));
      if (it == registry_.values.end()) return std::nullopt;
      return platform::ValueKind{it->first, it->second.type};
    }

   private:
    MemoryRegistry& registry_;
  };
};

// A value is kept before it is overwritten whatever its size, so it can be
// put back; one whose data cannot be read is not overwritten.
TEST(GuardedServicesTest, AValueOfAnySizeIsKeptBeforeItIsSetOrTheChangeIsRefused) {
  constexpr size_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    size_t size;
    bool readable;
    bool asRestoration;  // set through SetValueAs rather than SetString
  };
  const Case cases[] = {
      {"a small value", 100, true, false},
      {"just under a mebibyte", kMiB - 1, true, false},
      {"just over a mebibyte", kMiB + 1, true, false},
      {"four mebibytes, put back by a restoration", 4 * kMiB, true, true},
      {"a value whose data cannot be read", 100, false, false},
      {"a large value whose data cannot be read, put back by a restoration", 2 * kMiB, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedDisk disk(safety::NetMode::kQuarantine);
    MemoryRegistry registry;
    const std::string old = std::string(c.size - 1, 'x') + '\0';
    registry.values["Big"] = {platform::kRegExpandSz, old};
    if (!c.readable) registry.unreadable.push_back("Big");
    safety::GuardedServices guarded(platform::Services{disk.files.get(), nullptr, &registry}, *disk.net);
    auto key = guarded.services().registry->OpenKey(platform::RegistryRoot::kCurrentUser, "Software\\Tk");
    ASSERT_NE(key, nullptr);

    const bool set = c.asRestoration ? key->SetValueAs({"Big", platform::kRegExpandSz}, std::string("new\0", 4))
                                     : key->SetString("Big", "new");
    EXPECT_EQ(set, c.readable);
    const auto kept = disk.store->List();
    if (c.readable) {
      EXPECT_EQ(registry.values["Big"].data, std::string("new\0", 4));
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(kept[0].name, "Big");
      EXPECT_EQ(kept[0].type, "REG_EXPAND_SZ");
      EXPECT_TRUE(kept[0].data == old) << "kept " << kept[0].data.size() << " bytes of " << old.size();
    } else {
      EXPECT_TRUE(registry.values["Big"].data == old);
      EXPECT_TRUE(kept.empty());
      ASSERT_EQ(disk.changes.size(), 1u);
      EXPECT_FALSE(disk.changes[0].performed);
      EXPECT_NE(disk.changes[0].failure.find("cannot be read"), std::string::npos) << disk.changes[0].failure;
    }
  }
}

}  // namespace
}  // namespace tk
