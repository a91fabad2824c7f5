// The file-backed registry: the key operations over its text, and reading
// and replacing the file.
#include "platform/posix/file_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "platform/posix/registry_text.h"
#include "platform/posix/sibling_replace.h"

namespace tk::platform::posix {
namespace {

// A registry file is small; anything larger is not one and is not loaded.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

std::string_view TrimSeparators(std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return path;
}

// The whole file; an empty text when it does not exist; nothing, with the
// reason, when it exists but cannot be read or is too large (then nothing
// may be written over it either).
std::optional<std::string> ReadStoreFile(const std::string& file, std::string* why = nullptr) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (regular && info.st_size > kMaxFileSize && why) {
    *why = "too large: " + std::to_string(info.st_size) + " bytes, more than the 16 MiB a registry file is read to";
  }
  if (regular && info.st_size <= kMaxFileSize) {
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

// Replaces the file with `text`.
bool WriteStoreFile(const std::string& file, const std::string& text) {
  return ReplaceThroughSibling(file, [&](int fd, const std::string&) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  });
}

// The file as a registry text; nothing, with the reason, when it cannot be
// read or is not fully understood.
std::optional<RegistryText> Load(const std::string& file, std::string* why = nullptr) {
  std::string tooLarge;
  auto bytes = ReadStoreFile(file, &tooLarge);
  if (!bytes) {
    if (why) *why = tooLarge.empty() ? "cannot be read" : tooLarge;
    return std::nullopt;
  }
  if (bytes->empty()) return RegistryText::Empty();
  return RegistryText::Parse(*bytes, why);
}

bool Store(const std::string& file, const RegistryText& text) { return WriteStoreFile(file, text.Bytes()); }

class FileRegistryKey final : public RegistryKey {
 public:
  FileRegistryKey(std::string file, RegistryRoot root, std::string path)
      : file_(std::move(file)), root_(root), path_(std::move(path)) {}

  std::optional<std::string> QueryValue(std::string_view name, size_t capacity) override {
    auto text = Load(file_);
    if (!text) return std::nullopt;
    auto data = text->Value(root_, path_, name);
    if (!data || data->size() > capacity) return std::nullopt;
    return data;
  }

  bool SetString(std::string_view name, std::string_view value) override {
    auto text = Load(file_);
    if (!text || !text->AddKey(root_, path_) || !text->SetString(root_, path_, name, value)) return false;
    return Store(file_, *text);
  }

  bool DeleteValue(std::string_view name) override {
    auto text = Load(file_);
    if (!text || !text->DeleteValue(root_, path_, name)) return false;
    return Store(file_, *text);
  }

 private:
  std::string file_;
  RegistryRoot root_;
  std::string path_;
};

}  // namespace

FileRegistry::FileRegistry(std::string file) : file_(std::move(file)) {}

std::unique_ptr<RegistryKey> FileRegistry::OpenKey(RegistryRoot root, std::string_view path) {
  path = TrimSeparators(path);
  auto text = Load(file_);
  if (!text || !text->KeyExists(root, path)) return nullptr;
  return std::make_unique<FileRegistryKey>(file_, root, std::string(path));
}

std::unique_ptr<RegistryKey> FileRegistry::CreateKey(RegistryRoot root, std::string_view path) {
  path = TrimSeparators(path);
  auto text = Load(file_);
  if (!text) return nullptr;
  if (!text->KeyExists(root, path)) {
    if (!text->AddKey(root, path) || !Store(file_, *text)) return nullptr;
  }
  return std::make_unique<FileRegistryKey>(file_, root, std::string(path));
}

std::string FileRegistry::ReadOnlyReason() {
  std::string why;
  if (Load(file_, &why)) return {};
  return why.empty() ? "not understood" : why;
}

}  // namespace tk::platform::posix
