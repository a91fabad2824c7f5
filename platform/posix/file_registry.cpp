// The file-backed registry: parsing and writing the export form, and the key
// operations over it.
#include "platform/posix/file_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "common/ascii_lower.h"

namespace tk::platform::posix {
namespace {

constexpr std::string_view kHeader = "REGEDIT4";
constexpr std::string_view kLocalMachine = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kCurrentUser = "HKEY_CURRENT_USER";
// A registry file is small; anything larger is not one and is not loaded.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

struct Value {
  std::string name;
  std::string data;
};

struct Key {
  RegistryRoot root;
  std::string path;
  std::vector<Value> values;
};

using Store = std::vector<Key>;

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Key paths without leading or trailing separators.
std::string_view TrimSeparators(std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return path;
}

std::string_view RootName(RegistryRoot root) {
  return root == RegistryRoot::kLocalMachine ? kLocalMachine : kCurrentUser;
}

// Reads a quoted text at `pos` (which holds the opening quote) with the
// escapes \\ and \"; moves `pos` past the closing quote.
std::optional<std::string> ParseQuoted(std::string_view line, size_t& pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  std::string text;
  for (size_t i = pos + 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      pos = i + 1;
      return text;
    }
    if (c == '\\') {
      if (i + 1 >= line.size()) return std::nullopt;
      char next = line[++i];
      if (next != '\\' && next != '"') return std::nullopt;
      c = next;
    }
    text += c;
  }
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "01,02,ff" (spaces allowed around the bytes); nothing when malformed.
std::optional<std::string> ParseHexBytes(std::string_view list) {
  std::string bytes;
  size_t i = 0;
  auto skipSpaces = [&] {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t')) ++i;
  };
  skipSpaces();
  if (i == list.size()) return bytes;
  for (;;) {
    skipSpaces();
    if (i + 2 > list.size()) return std::nullopt;
    int high = HexDigit(list[i]);
    int low = HexDigit(list[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
    i += 2;
    skipSpaces();
    if (i == list.size()) return bytes;
    if (list[i] != ',') return std::nullopt;
    ++i;
  }
}

std::optional<Value> ParseValueLine(std::string_view line) {
  size_t pos = 0;
  auto name = ParseQuoted(line, pos);
  if (!name || pos >= line.size() || line[pos] != '=') return std::nullopt;
  std::string_view rest = line.substr(pos + 1);
  if (!rest.empty() && rest.front() == '"') {
    size_t textPos = 0;
    auto text = ParseQuoted(rest, textPos);
    if (!text || textPos != rest.size()) return std::nullopt;
    text->push_back('\0');
    return Value{std::move(*name), std::move(*text)};
  }
  constexpr std::string_view kHex = "hex:";
  if (rest.size() >= kHex.size() && SameName(rest.substr(0, kHex.size()), kHex)) {
    auto bytes = ParseHexBytes(rest.substr(kHex.size()));
    if (!bytes) return std::nullopt;
    return Value{std::move(*name), std::move(*bytes)};
  }
  return std::nullopt;
}

// Lines that do not parse are passed over, so one damaged line does not
// cost the rest of the file.
Store Parse(std::string_view text) {
  Store store;
  Key* current = nullptr;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ';' || line == kHeader) continue;
    if (line.front() == '[') {
      current = nullptr;
      if (line.back() != ']') continue;
      std::string_view full = line.substr(1, line.size() - 2);
      std::string_view rootName = full.substr(0, full.find('\\'));
      std::string_view path = TrimSeparators(full.substr(rootName.size()));
      RegistryRoot root;
      if (SameName(rootName, kLocalMachine)) {
        root = RegistryRoot::kLocalMachine;
      } else if (SameName(rootName, kCurrentUser)) {
        root = RegistryRoot::kCurrentUser;
      } else {
        continue;
      }
      store.push_back(Key{root, std::string(path), {}});
      current = &store.back();
      continue;
    }
    if (current == nullptr) continue;
    if (auto value = ParseValueLine(line)) {
      for (Value& old : current->values) {
        if (SameName(old.name, value->name)) {
          old = std::move(*value);
          value.reset();
          break;
        }
      }
      if (value) current->values.push_back(std::move(*value));
    }
  }
  return store;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

// Text form for data that are one terminated line of text, hex otherwise.
void AppendData(std::string& out, std::string_view data) {
  bool text = !data.empty() && data.back() == '\0';
  for (size_t i = 0; text && i + 1 < data.size(); ++i) {
    text = static_cast<unsigned char>(data[i]) >= 0x20 && data[i] != 0x7F;
  }
  if (text) {
    AppendQuoted(out, data.substr(0, data.size() - 1));
    return;
  }
  constexpr char kDigits[] = "0123456789abcdef";
  out += "hex:";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out += ',';
    auto byte = static_cast<unsigned char>(data[i]);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
}

std::string Serialize(const Store& store) {
  std::string out(kHeader);
  out += "\n";
  for (const Key& key : store) {
    out += "\n[";
    out += RootName(key.root);
    if (!key.path.empty()) {
      out += '\\';
      out += key.path;
    }
    out += "]\n";
    for (const Value& value : key.values) {
      AppendQuoted(out, value.name);
      out += '=';
      AppendData(out, value.data);
      out += '\n';
    }
  }
  return out;
}

// The whole file; an empty text when it does not exist; nothing when it
// exists but cannot be read (then nothing may be written over it either).
std::optional<std::string> ReadStoreFile(const std::string& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxFileSize) {
    std::string bytes(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done == bytes.size()) text = std::move(bytes);
  }
  close(fd);
  return text;
}

bool MakeFolders(const std::string& folder) {
  if (folder.empty()) return true;
  struct stat info {};
  if (stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(folder.substr(0, slash))) return false;
  return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// Writes a sibling and renames it over the file.
bool WriteStoreFile(const std::string& file, const std::string& text) {
  size_t slash = file.find_last_of('/');
  if (slash == std::string::npos || !MakeFolders(file.substr(0, slash))) return false;
  std::string temp = file + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == text.size() && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), file.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

std::optional<Store> Load(const std::string& file) {
  auto text = ReadStoreFile(file);
  if (!text) return std::nullopt;
  return Parse(*text);
}

Key* FindKey(Store& store, RegistryRoot root, std::string_view path) {
  for (Key& key : store) {
    if (key.root == root && SameName(key.path, path)) return &key;
  }
  return nullptr;
}

// A key exists when it has its own section or is the parent of one.
bool KeyExists(const Store& store, RegistryRoot root, std::string_view path) {
  if (path.empty()) return true;
  for (const Key& key : store) {
    if (key.root != root || key.path.size() < path.size()) continue;
    if (!SameName(std::string_view(key.path).substr(0, path.size()), path)) continue;
    if (key.path.size() == path.size() || key.path[path.size()] == '\\') return true;
  }
  return false;
}

class FileRegistryKey final : public RegistryKey {
 public:
  FileRegistryKey(std::string file, RegistryRoot root, std::string path)
      : file_(std::move(file)), root_(root), path_(std::move(path)) {}

  std::optional<std::string> QueryValue(std::string_view name, size_t capacity) override {
    auto store = Load(file_);
    if (!store) return std::nullopt;
    Key* key = FindKey(*store, root_, path_);
    if (key == nullptr) return std::nullopt;
    for (Value& value : key->values) {
      if (!SameName(value.name, name)) continue;
      if (value.data.size() > capacity) return std::nullopt;
      return std::move(value.data);
    }
    return std::nullopt;
  }

  bool SetString(std::string_view name, std::string_view text) override {
    auto store = Load(file_);
    if (!store) return false;
    Key* key = FindKey(*store, root_, path_);
    if (key == nullptr) {
      store->push_back(Key{root_, path_, {}});
      key = &store->back();
    }
    std::string data(text);
    data.push_back('\0');
    bool replaced = false;
    for (Value& value : key->values) {
      if (SameName(value.name, name)) {
        value.data = data;
        replaced = true;
      }
    }
    if (!replaced) key->values.push_back(Value{std::string(name), std::move(data)});
    return WriteStoreFile(file_, Serialize(*store));
  }

  bool DeleteValue(std::string_view name) override {
    auto store = Load(file_);
    if (!store) return false;
    Key* key = FindKey(*store, root_, path_);
    if (key == nullptr) return false;
    auto& values = key->values;
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (SameName(it->name, name)) {
        values.erase(it);
        return WriteStoreFile(file_, Serialize(*store));
      }
    }
    return false;
  }

 private:
  std::string file_;
  RegistryRoot root_;
  std::string path_;
};

}  // namespace

std::string DefaultRegistryFile() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
    return std::string(state) + "/tarnkiller/registry.reg";
  }
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return std::string(home) + "/.local/state/tarnkiller/registry.reg";
  }
  return {};
}

FileRegistry::FileRegistry(std::string file) : file_(std::move(file)) {}

std::unique_ptr<RegistryKey> FileRegistry::OpenKey(RegistryRoot root, std::string_view path) {
  path = TrimSeparators(path);
  auto store = Load(file_);
  if (!store || !KeyExists(*store, root, path)) return nullptr;
  return std::make_unique<FileRegistryKey>(file_, root, std::string(path));
}

std::unique_ptr<RegistryKey> FileRegistry::CreateKey(RegistryRoot root, std::string_view path) {
  path = TrimSeparators(path);
  auto store = Load(file_);
  if (!store) return nullptr;
  if (FindKey(*store, root, path) == nullptr) {
    store->push_back(Key{root, std::string(path), {}});
    if (!WriteStoreFile(file_, Serialize(*store))) return nullptr;
  }
  return std::make_unique<FileRegistryKey>(file_, root, std::string(path));
}

}  // namespace tk::platform::posix
