// The hive registry over the hive library (hivex).
#include "platform/posix/hive_registry.h"

#include <fcntl.h>
#include <hivex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "common/byte_view.h"
#include "common/utf16.h"
#include "platform/posix/sibling_replace.h"

namespace tk::platform::posix {
namespace {

constexpr std::string_view kHiveMagic = "regf";
// The header's two sequence numbers: equal when the hive holds every change
// its logs recorded.
constexpr size_t kPrimarySequenceOffset = 4;
constexpr size_t kSecondarySequenceOffset = 8;
constexpr size_t kHeaderPrefix = 12;
constexpr int kRegSz = 1;
constexpr int kRegExpandSz = 2;

struct HiveCloser {
  void operator()(hive_h* hive) const { hivex_close(hive); }
};
using Hive = std::unique_ptr<hive_h, HiveCloser>;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Malloced = std::unique_ptr<T, FreeDeleter>;

Hive OpenHive(const std::string& file, bool write) {
  return Hive(hivex_open(file.c_str(), write ? HIVEX_OPEN_WRITE : 0));
}

// The node at `path` below the root (names compared without regard to case,
// as the library does); 0 when missing.
hive_node_h FindNode(hive_h* hive, std::string_view path) {
  hive_node_h node = hivex_root(hive);
  while (node != 0 && !path.empty()) {
    size_t separator = path.find('\\');
    std::string name(path.substr(0, separator));
    path.remove_prefix(separator == std::string_view::npos ? path.size() : separator + 1);
    if (name.empty()) continue;
    node = hivex_node_get_child(hive, node, name.c_str());
  }
  return node;
}

// The value's data as the registry interface gives them: a text value's
// text as UTF-8 with its terminating zero, anything else as stored.
std::optional<std::string> ValueData(hive_h* hive, hive_value_h value) {
  hive_type type;
  size_t length = 0;
  if (hivex_value_type(hive, value, &type, &length) != 0) return std::nullopt;
  if (type == kRegSz || type == kRegExpandSz) {
    Malloced<char> text(hivex_value_string(hive, value));
    if (text) return std::string(text.get()) + '\0';
  }
  Malloced<char> raw(hivex_value_value(hive, value, &type, &length));
  if (!raw) return std::nullopt;
  return std::string(raw.get(), length);
}

std::string ReadHeader(const std::string& file) {
  std::string header(kHeaderPrefix, '\0');
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat info {};
  ssize_t n = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? read(fd, header.data(), header.size()) : -1;
  close(fd);
  return n == static_cast<ssize_t>(header.size()) ? header : std::string();
}

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// One value to write back with hivex_node_set_values, owning its bytes.
struct OwnedValue {
  std::string name;
  hive_type type;
  std::string data;
};

// Every value of the node, or nothing when one of them cannot be written
// back as it is (a name holding a NUL, which the library's write call would
// cut short).
std::optional<std::vector<OwnedValue>> NodeValues(hive_h* hive, hive_node_h node) {
  Malloced<hive_value_h> values(hivex_node_values(hive, node));
  if (!values) return std::nullopt;
  std::vector<OwnedValue> out;
  for (size_t i = 0; values.get()[i] != 0; ++i) {
    hive_value_h value = values.get()[i];
    Malloced<char> name(hivex_value_key(hive, value));
    if (!name || std::strlen(name.get()) != hivex_value_key_len(hive, value)) return std::nullopt;
    hive_type type;
    size_t length = 0;
    Malloced<char> raw(hivex_value_value(hive, value, &type, &length));
    if (!raw && length != 0) return std::nullopt;
    out.push_back({name.get(), type, raw ? std::string(raw.get(), length) : std::string()});
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b) { return strcasecmp(std::string(a).c_str(), std::string(b).c_str()) == 0; }

class HiveKey final : public RegistryKey {
 public:
  HiveKey(HiveRegistry& registry, std::string file, std::string path)
      : registry_(registry), file_(std::move(file)), path_(std::move(path)) {}

  std::optional<std::string> QueryValue(std::string_view name, size_t capacity) override {
    Hive hive = OpenHive(file_, false);
    if (!hive) return std::nullopt;
    hive_node_h node = FindNode(hive.get(), path_);
    if (node == 0) return std::nullopt;
    hive_value_h value = hivex_node_get_value(hive.get(), node, std::string(name).c_str());
    if (value == 0) return std::nullopt;
    auto data = ValueData(hive.get(), value);
    if (!data || data->size() > capacity) return std::nullopt;
    return data;
  }

  // A text value keeps its kind (expandable or not); a new one is REG_SZ.
  bool SetString(std::string_view name, std::string_view text) override {
    auto utf16 = Utf8ToUtf16Le(text);
    if (!utf16) return false;
    return Change([&](std::vector<OwnedValue>& values) {
      std::string data = *utf16 + std::string(2, '\0');
      for (OwnedValue& value : values) {
        if (!SameName(value.name, name)) continue;
        if (value.type != kRegExpandSz) value.type = static_cast<hive_type>(kRegSz);
        value.data = data;
        return true;
      }
      values.push_back({std::string(name), static_cast<hive_type>(kRegSz), data});
      return true;
    });
  }

  bool DeleteValue(std::string_view name) override {
    return Change([&](std::vector<OwnedValue>& values) {
      auto before = values.size();
      std::erase_if(values, [&](const OwnedValue& value) { return SameName(value.name, name); });
      return values.size() != before;
    });
  }

 private:
  // Opens the hive for writing, edits the key's values and commits.
  template <typename Edit>
  bool Change(Edit edit) {
    if (!registry_.ReadOnlyReason().empty()) return false;
    Hive hive = OpenHive(file_, true);
    if (!hive) return false;
    hive_node_h node = FindNode(hive.get(), path_);
    if (node == 0) return false;
    auto values = NodeValues(hive.get(), node);
    if (!values || !edit(*values)) return false;
    std::vector<hive_set_value> set;
    for (OwnedValue& value : *values) {
      set.push_back(hive_set_value{value.name.data(), value.type, value.data.size(), value.data.data()});
    }
    if (hivex_node_set_values(hive.get(), node, set.size(), set.data(), 0) != 0) return false;
    return ReplaceThroughSibling(file_, [&](int, const std::string& temp) {
      return hivex_commit(hive.get(), temp.c_str(), 0) == 0;
    });
  }

  HiveRegistry& registry_;
  std::string file_;
  std::string path_;
};

}  // namespace

bool LooksLikeHive(std::string_view bytes) {
  return bytes.size() >= kHiveMagic.size() && bytes.substr(0, kHiveMagic.size()) == kHiveMagic;
}

HiveRegistry::HiveRegistry(std::string file) : file_(std::move(file)) {}

std::string HiveRegistry::ReadOnlyReason() {
  std::string header = ReadHeader(file_);
  if (!LooksLikeHive(header)) return "not a registry hive, or it cannot be read";
  ByteView view = AsBytes(header);
  if (view.U32At(kPrimarySequenceOffset) != view.U32At(kSecondarySequenceOffset)) {
    std::string logs;
    for (const char* suffix : {".LOG1", ".LOG2", ".LOG", ".log1", ".log2", ".log"}) {
      if (Exists(file_ + suffix)) logs += (logs.empty() ? "" : ", ") + file_.substr(file_.find_last_of('/') + 1) + suffix;
    }
    return "its transaction logs" + (logs.empty() ? std::string() : " (" + logs + ")") +
           " hold changes not yet written into it, so it cannot be cleaned offline: start Windows once, or clean "
           "it from Windows";
  }
  if (!OpenHive(file_, false)) return "a hive the hive library cannot read";
  return {};
}

std::unique_ptr<RegistryKey> HiveRegistry::OpenKey(RegistryRoot root, std::string_view path) {
  if (root != RegistryRoot::kCurrentUser) return nullptr;
  Hive hive = OpenHive(file_, false);
  if (!hive || FindNode(hive.get(), path) == 0) return nullptr;
  return std::make_unique<HiveKey>(*this, file_, std::string(path));
}

std::unique_ptr<RegistryKey> HiveRegistry::CreateKey(RegistryRoot root, std::string_view path) {
  if (root != RegistryRoot::kCurrentUser) return nullptr;
  if (auto key = OpenKey(root, path)) return key;
  if (!ReadOnlyReason().empty()) return nullptr;
  Hive hive = OpenHive(file_, true);
  if (!hive) return nullptr;
  hive_node_h node = hivex_root(hive.get());
  std::string_view rest = path;
  while (node != 0 && !rest.empty()) {
    size_t separator = rest.find('\\');
    std::string name(rest.substr(0, separator));
    rest.remove_prefix(separator == std::string_view::npos ? rest.size() : separator + 1);
    if (name.empty()) continue;
    hive_node_h child = hivex_node_get_child(hive.get(), node, name.c_str());
    node = child != 0 ? child : hivex_node_add_child(hive.get(), node, name.c_str());
  }
  if (node == 0 || !ReplaceThroughSibling(file_, [&](int, const std::string& temp) {
        return hivex_commit(hive.get(), temp.c_str(), 0) == 0;
      })) {
    return nullptr;
  }
  return std::make_unique<HiveKey>(*this, file_, std::string(path));
}

}  // namespace tk::platform::posix
