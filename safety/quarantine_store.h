// The quarantine: copies of what the scan removed or changed, kept so that a
// person can look at them and put them back.
//
// A folder holds "manifest.jsonl", one JSON record a line, only ever
// appended to (an entry added, an entry removed), and one "<id>.tkq" file per
// entry with the entry's bytes in their defused form. A record is written in
// one piece and pushed to the disk before the change it guards is made; a
// reader skips a line that a crash cut short. An entry's bytes are complete
// on disk (written beside and renamed) before its record is appended.
//
// The folder must be this user's alone (not a link, not another user's, not
// writable by others), and one store is open at a time: opening it takes
// the folder's lock file, held until the store goes. Every file of the store
// is reached through the folder opened once, never through a link. Ids are
// all digits; a record naming anything else is not the store's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/held_folder.h"

namespace tk::safety {

// An entry larger than this is not kept, and the change it would guard is
// not made: a scan never deletes what it cannot put back.
inline constexpr uint64_t kMaxQuarantineEntryBytes = 512ull * 1024 * 1024;

enum class EntryKind { kFile, kRegistryValue, kProcess };

struct QuarantineEntry {
  std::string id;
  EntryKind kind = EntryKind::kFile;
  int64_t time = 0;          // seconds since 1970, UTC
  std::string path;          // as the user knows it (the host path on Linux), its exact bytes
  std::string scanPath;      // as the scan named it ("C:\dir\file.exe")
  uint64_t size = 0;
  std::string sha256;        // of the original bytes; empty when unknown
  std::optional<uint32_t> mode;  // permission bits, where the host has them
  std::optional<uint32_t> owner;  // the file's owner and group, where the host has them
  std::optional<uint32_t> group;
  std::string detection;     // the detection the change belongs to
  std::string action;        // what was about to be done
  // Registry values: where the value was and what it held.
  std::string root;
  std::string key;
  std::string name;
  std::string type;
  std::string data;  // the value's bytes as stored
  // Stored bytes with no record (a run ended between keeping the bytes and
  // writing their record): no path, size or checksum is known.
  bool recoverable = false;
  bool HasBytes() const { return kind == EntryKind::kFile; }
};

// Reads the next piece of a file's bytes into `buffer`; returns the count,
// 0 at the end, or nothing on a read error.
using PieceReader = std::function<std::optional<size_t>(std::span<uint8_t> buffer)>;

// How long opening a store waits for another run to let it go.
inline constexpr std::chrono::milliseconds kStoreLockWait{3000};

// Whether `id` can be an entry's id: digits only.
bool IsEntryId(std::string_view id);

class QuarantineStore {
 public:
  // Opens the store in `folder`, making it (mode 0700) when missing, and
  // takes its lock, waiting up to `lockWait` for another run to let it go.
  // Entry files a crashed run left half written are removed. Nothing, with
  // the reason in `error`, when the folder is refused or stays locked.
  static std::optional<QuarantineStore> Open(const std::filesystem::path& folder, std::string* error,
                                             std::chrono::milliseconds lockWait = kStoreLockWait);

  const std::filesystem::path& folder() const { return folder_.path(); }
  // The largest entry kept (kMaxQuarantineEntryBytes unless set lower).
  void SetEntryLimit(uint64_t bytes) { entryLimit_ = bytes; }

  // Keeps a file's bytes and appends the entry (its id, size, checksum and
  // time are filled in here). Nothing, with the reason in `error`, when the
  // bytes could not be read or kept in full: too large, a full disk, a
  // folder that cannot be written.
  std::optional<QuarantineEntry> AddFile(QuarantineEntry entry, const PieceReader& read, std::string* error);
  // Appends an entry that keeps no file bytes (a registry value, a process).
  std::optional<QuarantineEntry> AddRecord(QuarantineEntry entry, std::string* error);

  // The entries still held, oldest first, then stored bytes that have no
  // record (marked recoverable). Records that cannot be read (cut short by
  // a crash) or do not have the form of a record are skipped; `skipped`
  // counts them.
  std::vector<QuarantineEntry> List(size_t* skipped = nullptr) const;
  std::optional<QuarantineEntry> Find(const std::string& id) const;

  // Writes an entry's original bytes to `target` after checking their
  // SHA-256: into a new file beside it (mode 0600) in its folder, reached
  // without links others made (missing folders are made, mode 0700), then
  // the recorded owner and group and the permission bits (set-user and
  // set-group bits only when the owner was put back too), then renamed over
  // it. With `replace` false an existing target is refused.
  bool RestoreFile(const QuarantineEntry& entry, const std::filesystem::path& target, bool replace,
                   std::string* error) const;
  // The original bytes of an entry, checked against its SHA-256.
  std::optional<std::vector<uint8_t>> ReadBytes(const QuarantineEntry& entry, std::string* error) const;

  // Forgets an entry and deletes its bytes.
  bool Remove(const std::string& id, std::string* error);

 private:
  explicit QuarantineStore(platform::HeldFolder folder) : folder_(std::move(folder)) {}
  std::string NextId();
  bool Append(const std::string& line, std::string* error);
  void RemoveLeftovers();
  // Streams an entry's stored bytes, undefused, to `sink`; false on a damaged
  // file or a checksum that does not match.
  bool Extract(const QuarantineEntry& entry, const std::function<bool(std::span<const uint8_t>)>& sink,
               std::string* error) const;

  mutable platform::HeldFolder folder_;
  uint64_t nextId_ = 0;  // 0 until the manifest has been read
  uint64_t entryLimit_ = kMaxQuarantineEntryBytes;
};

// A path from the UTF-8 text the engine and the manifest use.
inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The UTF-8 text of a path (on Windows its wide name, converted).
inline std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Where an entry restored into `folder` goes: its original path made
// relative below it ("/home/a/x.htm" as folder/home/a/x.htm, "C:\dir\x.exe"
// as folder\C\dir\x.exe, the drive letter as the first folder). Nothing
// when the path names no file or steps up a folder ("..").
std::optional<std::filesystem::path> PathBelow(const std::filesystem::path& folder,
                                               const std::filesystem::path& original);

// "2026-12-13T17:14:00Z"
std::string FormatUtc(int64_t seconds);
int64_t NowUtc();

}  // namespace tk::safety
