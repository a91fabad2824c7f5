// A folder held open, and the files inside it reached by their name alone.
//
// Every file a held folder makes, opens, renames or removes is named
// relative to the folder that was opened and checked once (on POSIX its
// descriptor: openat, renameat, unlinkat), never by a path resolved again
// from the root, so a folder swapped for a link after it was opened cannot
// redirect what is written. Files are never opened through a link.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"  // FileOwnership

namespace tk::platform {

// An open file of a held folder, closed when its holder goes.
class HeldFile {
 public:
  HeldFile() = default;
  explicit HeldFile(intptr_t handle) : handle_(handle) {}
  HeldFile(HeldFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

  // Reads up to out.size() bytes; the count (0 at the end), or nothing on an error.
  std::optional<size_t> Read(std::span<uint8_t> out);
  // Writes every byte, in one call where the system takes them in one
  // (a record appended in one write is never torn by another writer).
  bool Write(std::span<const uint8_t> bytes);
  // Pushes the file's bytes to the disk.
  bool Sync();
  std::optional<uint64_t> Size();
  // The last byte of the file, or nothing when it is empty or unreadable.
  std::optional<uint8_t> LastByte();
  // The owner and group (POSIX); false where they cannot be set.
  bool SetOwner(uint32_t user, uint32_t group);
  // The permission bits (POSIX; nothing to do on Windows).
  bool SetMode(uint32_t mode);

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;
};

// The owner, group and permission bits of the file at `path`, not following
// a link at its end (POSIX lstat); nothing where the host has none.
std::optional<FileOwnership> OwnershipOfPath(const std::filesystem::path& path);

class HeldFolder {
 public:
  enum class RenameResult { kDone, kTargetExists, kFailed };

  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  // A folder only this user may change: made (mode 0700, with its missing
  // parents) when missing. Refused, with the reason in `error`, when it is a
  // link, is owned by another user or may be written by its group or others;
  // read access of others is taken away.
  static std::optional<HeldFolder> OpenPrivate(const std::filesystem::path& folder, std::string* error);
  // A folder reached without a link that another user could have made:
  // every component is opened on its own (from the root, or from the working
  // folder for a relative path); a link owned by neither this user nor root
  // is refused, naming it, and the others are followed the same way. Missing
  // folders are made (mode 0700) when `make` is set, refused otherwise.
  static std::optional<HeldFolder> OpenWithoutLinks(const std::filesystem::path& folder, bool make,
                                                    std::string* error);

  const std::filesystem::path& path() const { return path_; }

  // Takes an exclusive lock on the lock file `name` (made when missing),
  // trying again until `wait` has passed; held until the folder is closed.
  // False, with the reason in `error`, when another holder keeps it.
  bool Lock(const std::string& name, std::chrono::milliseconds wait, std::string* error);

  // A new file, never one that exists or a link: mode 0600 (POSIX).
  std::optional<HeldFile> CreateNew(const std::string& name);
  // An existing regular file, read only.
  std::optional<HeldFile> OpenRead(const std::string& name);
  // A regular file opened to append (made at mode 0600 when missing).
  std::optional<HeldFile> OpenAppend(const std::string& name);
  // Renames `from` to `to` inside the folder; with `replace` false an
  // existing `to` is never replaced (kTargetExists).
  RenameResult Rename(const std::string& from, const std::string& to, bool replace);
  // Removes a file (a link itself, never what it names).
  bool Remove(const std::string& name);
  // Whether a name is taken, by anything, link or not.
  bool Exists(const std::string& name);
  // The owner and mode of an entry, not following a link; nothing when missing.
  std::optional<FileOwnership> OwnershipOf(const std::string& name);
  // The names of the folder's regular files.
  std::vector<std::string> FileNames();
  // Pushes the folder's entries (renames, new files) to the disk.
  bool Sync();

 private:
  HeldFolder(std::filesystem::path path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  void Close();

  std::filesystem::path path_;
  intptr_t handle_ = -1;      // the folder's descriptor (POSIX)
  intptr_t lockHandle_ = -1;  // the lock file, when locked
};

}  // namespace tk::platform
