// The file services the engine uses: temporary folder, drives, directory
// enumeration, files, attributes, delete, copy, move.
//
// Paths are Windows-form paths in UTF-8 ("C:\dir\file.exe"); on Windows
// they reach the system through its wide calls, so every name on a disk can
// be listed and opened, whatever the code page. An implementation
// may also accept its own host form (the POSIX one takes absolute "/..."
// paths as they are, which is how its temporary folder is named). Every
// operation that changes the machine goes through this interface so that a
// decorator can preview or quarantine changes without touching the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tk::platform {

// The values of the Windows drive types; only kFixed drives are walked.
enum class DriveType : uint32_t {
  kUnknown = 0,
  kNoRootDir = 1,  // no such drive
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kCdRom = 5,
  kRamDisk = 6,
};

struct DirEntry {
  std::string name;
  bool isDirectory = false;
  bool isDotEntry = false;  // "." or ".."
  // A symbolic link or junction to a directory: reported as a directory but
  // never descended into, so the walk cannot loop or leave its drive.
  bool isDirectoryLink = false;
  // A file whose data is not on this disk (a cloud placeholder, offline
  // storage): opening it would fetch the data, so it is never opened.
  bool dataNotLocal = false;
  // A symbolic link to a file: never acted on through the link; the file
  // itself, when it lies on a walked drive, is met at its own place.
  bool isFileLink = false;
  // A name that cannot stand in a Windows path (a backslash, a character
  // Windows does not allow in names): the entry is skipped, never translated,
  // since its backslash would read as a separator and name another file.
  bool unusableName = false;
};

// One open directory listing; entries come in the file system's own order.
class DirectoryEnumeration {
 public:
  virtual ~DirectoryEnumeration() = default;
  // Fills `entry` with the next entry; false when there is none left.
  virtual bool Next(DirEntry& entry) = 0;
  // Once Next returned false: whether the listing ended because reading the
  // folder failed (an I/O error) rather than at its last entry, so that the
  // entries after the failure are known to be missing.
  virtual bool Failed() const { return false; }
};

// What tells one file from another on its disk, and a changed file from the
// one it was: taken from the open file the scan read and judged, it travels
// with the decision, and every change to a user's file is made only when the
// file it reaches still has it.
struct FileIdentity {
  uint64_t device = 0;   // the volume (POSIX st_dev; Windows the volume's serial number)
  uint64_t object = 0;   // the file on it (POSIX st_ino; Windows the file index)
  uint64_t size = 0;
  int64_t modified = 0;  // last write, in nanoseconds (Windows: 100 ns units)
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Who owns a file and its permission bits, where the host has them.
struct FileOwnership {
  uint32_t user = 0;
  uint32_t group = 0;
  uint32_t mode = 0;  // permission bits, set-user and set-group included
};

enum class OpenMode {
  kRead,           // existing file, read only
  kReadWrite,      // existing file, read and write, no truncation
  kWriteTruncate,  // create or truncate, write only
  kWriteNew,       // create; fails when the file already exists
};

class File {
 public:
  virtual ~File() = default;
  // Length in bytes, or nothing when it cannot be taken.
  virtual std::optional<uint64_t> Length() = 0;
  // Reads up to out.size() bytes at the current position; returns the count.
  virtual size_t Read(std::span<uint8_t> out) = 0;
  // Writes the bytes at the current position; returns the count written.
  virtual size_t Write(std::span<const uint8_t> bytes) = 0;
  virtual bool Seek(uint64_t offset) = 0;
  // Sets the length, cutting or zero-extending the file.
  virtual bool Truncate(uint64_t length) = 0;
  // Hands what was written to the storage device; false when it reports a failure.
  virtual bool Flush() = 0;
  // The identity of the open file; nothing where it cannot be taken.
  virtual std::optional<FileIdentity> Identity() { return std::nullopt; }
  // Its owner, group and mode; nothing on hosts without them.
  virtual std::optional<FileOwnership> Ownership() { return std::nullopt; }
};

// Bytes to write over a file's existing bytes, starting at `offset`. When
// `expected` is not empty (it is then as long as `bytes`), the file must
// hold exactly those bytes there, or nothing is written.
struct FilePatch {
  uint64_t offset = 0;
  std::span<const uint8_t> bytes;
  std::span<const uint8_t> expected{};
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The temporary folder, ending in its path separator.
  virtual std::string TempFolder() = 0;
  // The folder of the files the scan remembers from run to run (the list
  // file and the notes beside it), ending in its path separator. It must
  // outlive logouts and restarts: the temporary folder on Windows, the
  // user's state folder on POSIX.
  virtual std::string StateFolder() = 0;
  // The type of the drive whose root ("C:\") is given.
  virtual DriveType DriveTypeOf(std::string_view root) = 0;
  // Lists the entries matching a search pattern, the directory path and
  // "\*.*" ("C:\*.*", "C:\dir\*.*"); null when nothing can be listed.
  virtual std::unique_ptr<DirectoryEnumeration> Enumerate(std::string_view pattern) = 0;
  // Whether Enumerate, DisplayPath and the listings Enumerate returns may run
  // on several threads at once (a listing on one thread at a time, not
  // always the same) while this file system's other calls run on the walk's:
  // the walk then lists ahead of the files it works on, on every core.
  virtual bool CanListAlongside() const { return false; }
  // Opens a regular file; null on failure.
  virtual std::unique_ptr<File> Open(std::string_view path, OpenMode mode) = 0;
  // Adds the bytes at the end of a file of the program's own (the notes in
  // the state folder), creating it private when missing. The host file
  // services hand them to the system in one append-mode write, so bytes other
  // processes add at the same time never land among or over them; this form,
  // built from Open, Length, Seek and Write, gives that only to writers that
  // hold the run lock (platform/work_folder_lock.h).
  virtual bool Append(std::string_view path, std::span<const uint8_t> bytes);
  // The calls that change a user's file take `judged`: the identity of the
  // file the scan read and decided on. When it is given, the call changes
  // the file at `path` only while that file still has it (and is not a
  // link), and fails, changing nothing, otherwise. Null for the scan's own
  // files.

  // Clears read-only, hidden and system attributes.
  virtual bool SetNormalAttributes(std::string_view path, const FileIdentity* judged = nullptr) = 0;
  // Gives the file `to` the owner, group and permission bits of `from`
  // (POSIX), or the attributes and security descriptor (owner, group, access
  // list) of `from` without its read-only, hidden and system attributes
  // (Windows), so that a file written in place of `from` keeps what the user
  // set. False when any part cannot be given; `to` may then have some of it.
  // `judged` is the identity of `from`.
  virtual bool CopyMetadata(std::string_view from, std::string_view to, const FileIdentity* judged = nullptr) = 0;
  virtual bool Remove(std::string_view path, const FileIdentity* judged = nullptr) = 0;
  // Copies a file; with overwrite false it fails when `to` exists.
  virtual bool Copy(std::string_view from, std::string_view to, bool overwrite) = 0;
  // Moves a file; fails when `to` exists.
  virtual bool Move(std::string_view from, std::string_view to) = 0;
  // Renames `from` over `to` in one step where the platform allows, so `to`
  // names either the old or the new file at every moment. `judged` is the
  // identity of the file `to` names now.
  virtual bool Replace(std::string_view from, std::string_view to, const FileIdentity* judged = nullptr) = 0;
  // Creates `staging` (it must not exist yet), writes `bytes` to it and
  // renames it over `target` in one step; on failure `staging` is removed and
  // `target` is left as it was. Where the platform allows, no other process
  // can change or delete `staging` from its creation to the rename, so
  // `target` receives exactly these bytes. This form is built from Open and
  // Replace; a platform that can hold the file shut overrides it.
  virtual bool WriteAndReplace(std::string_view staging, std::string_view target, std::span<const uint8_t> bytes);
  virtual bool Exists(std::string_view path) = 0;
  // The path as the user knows it on this host (for messages only).
  virtual std::string DisplayPath(std::string_view path) = 0;

  // Writes the patches over the file's bytes in place, in the file itself:
  // it keeps its identity (owner, group, mode, every hard link; on Windows
  // its security descriptor and attributes) and its length. Patches lie
  // inside the file and do not overlap. The bytes they cover are read first;
  // when a write or the final flush fails, those bytes are written back, so
  // the file holds either all of its old content or all of its new content.
  // (Only a process killed or a machine stopped during the writes can leave
  // some patches written and others not; the file is never cut short.)
  // The identity is checked on the descriptor written through, and every
  // patch's `expected` bytes against what the file holds, before any write.
  // Built on Open(kReadWrite); a layer over this service may override it.
  virtual bool PatchInPlace(std::string_view path, std::span<const FilePatch> patches,
                            const FileIdentity* judged = nullptr);
};

// How this platform reaches paths below a drive without following links
// (the POSIX kernel's call or a walk component by component), for --version.
const char* PathResolutionText();

// Reads a whole file; nothing when it cannot be opened, its length taken, or
// fewer bytes are read than its length. Files longer than maxSize are refused.
std::optional<std::vector<uint8_t>> ReadWholeFile(FileSystem& fs, std::string_view path,
                                                  uint64_t maxSize = UINT64_MAX);
// Why a whole-file read gave nothing.
enum class ReadFailure { kNone, kCannotOpen, kTooLarge, kShortRead };
// As ReadWholeFileInto, saying why it failed.
ReadFailure ReadWholeFileChecked(FileSystem& fs, std::string_view path, std::vector<uint8_t>& buffer,
                                 uint64_t maxSize = UINT64_MAX);
// "cannot be opened for reading", ...; "" for kNone.
const char* ReadFailureText(ReadFailure failure);
// As ReadWholeFile, into a buffer the caller reuses across files.
bool ReadWholeFileInto(FileSystem& fs, std::string_view path, std::vector<uint8_t>& buffer,
                       uint64_t maxSize = UINT64_MAX);
// Creates or truncates the file and writes the bytes; true when all were written.
bool WriteWholeFile(FileSystem& fs, std::string_view path, std::span<const uint8_t> bytes);
// The same end state for a file that is rewritten again and again: an
// existing file is written over from its start and then cut to the bytes'
// length, so the system reuses its cached pages instead of freeing and
// filling them anew; a missing one is created. True when all were written.
bool OverwriteWholeFile(FileSystem& fs, std::string_view path, std::span<const uint8_t> bytes);
// Writes the patches over the open file as FileSystem::PatchInPlace describes.
bool PatchOpenFile(File& file, std::span<const FilePatch> patches, const FileIdentity* judged);
// Whether an open file is the one judged (always, when nothing was judged).
bool IsJudgedFile(File& file, const FileIdentity* judged);

}  // namespace tk::platform
