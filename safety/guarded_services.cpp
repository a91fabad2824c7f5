// The guarded services: each changing call asks the safety net first.
#include "safety/guarded_services.h"

#include <algorithm>
#include <limits>
#include <new>

namespace tk::safety {
namespace {

using platform::OpenMode;
using Place = SafetyNet::Place;

// Registry data larger than this are not read before a deletion, so such a
// value is not removed.
constexpr size_t kMaxKeptValueBytes = 1024 * 1024;
// A value about to be overwritten is read whatever its size: the registry's
// own limit is the only one, so every value it can hold is kept first.
constexpr size_t kAnyValueSize = std::numeric_limits<size_t>::max();

// What a report-only run hands out for a file it was asked to write: it
// takes every write and keeps nothing.
class AnsweringFile final : public platform::File {
 public:
  // Starts at the real file's length when that file exists and the mode keeps its content, and at
  // 0 otherwise (see GuardedFileSystem::Open).
  explicit AnsweringFile(uint64_t length) : length_(length) {}
  std::optional<uint64_t> Length() override { return length_; }
  size_t Read(std::span<uint8_t>) override { return 0; }
  // The bytes are discarded, but the position and length move as a real file's would, so lengths
  // stay consistent: writing 10 bytes at offset 0 of a 4-byte file gives a length of 10.
  size_t Write(std::span<const uint8_t> bytes) override {
    position_ += bytes.size();
    length_ = std::max(length_, position_);
    return bytes.size();
  }
  // Seeking past the end does not grow the length; only a later write does.
  bool Seek(uint64_t offset) override {
    position_ = offset;
    return true;
  }
  bool Truncate(uint64_t length) override {
    length_ = length;
    return true;
  }
  bool Flush() override { return true; }

 private:
  uint64_t length_;
  uint64_t position_ = 0;
};

// Handed out for folders that the net hides, so they list as empty.
class EmptyEnumeration final : public platform::DirectoryEnumeration {
 public:
  bool Next(platform::DirEntry&) override { return false; }
};

// Gives 0 when the file cannot be opened or its length is unknown.
uint64_t LengthOf(platform::FileSystem& files, std::string_view path) {
  auto file = files.Open(path, OpenMode::kRead);
  auto length = file ? file->Length() : std::nullopt;
  return length.value_or(0);
}

// The shown path keys the net's report-only notes and names the change: root "HKEY_CURRENT_USER",
// key "Software\App" and name "Run" give "HKEY_CURRENT_USER\Software\App\Run".
std::string ValuePath(std::string_view root, std::string_view key, std::string_view name) {
  return std::string(root) + "\\" + std::string(key) + "\\" + std::string(name);
}

// Wraps one key: reads pass through, with report-only answers applied. Each change first keeps the
// old value or, in report-only, is only told.
class GuardedRegistryKey final : public platform::RegistryKey {
 public:
  // `root`: the root's name, or the location of a user's registry.
  GuardedRegistryKey(std::unique_ptr<platform::RegistryKey> inner, std::string root, std::string path,
                     SafetyNet& net)
      : inner_(std::move(inner)), root_(std::move(root)), path_(std::move(path)), net_(net) {}

  // The gone note is tested first, so a value answered as gone reads as missing even if it was
  // also answered as set.
  std::optional<std::string> QueryValue(std::string_view name, size_t capacity) override {
    if (net_.reportOnly()) {
      const std::string shown = ValuePath(root_, path_, name);
      if (net_.AnsweredGone(shown)) return std::nullopt;
      // A value the run was told is set reads as set, so that it is not
      // found (and reported) a second time.
      if (const std::string* text = net_.AnsweredValue(shown)) {
        // The answer carries the terminator that text values read from the registry carry, so
        // "abc" needs a capacity of 4.
        if (text->size() + 1 > capacity) return std::nullopt;
        return *text + '\0';
      }
    }
    return inner_->QueryValue(name, capacity);
  }

  bool SetString(std::string_view name, std::string_view text) override {
    const std::string shown = ValuePath(root_, path_, name);
    // Report-only records the answer and tells the change as not made; the registry stays
    // untouched.
    if (net_.reportOnly()) {
      net_.NoteAnsweredValue(shown, text);
      net_.Tell(Change{ChangeKind::kSetValue, shown, false, {}, {}});
      return true;
    }
    // The old value is kept before anything changes; when it cannot be kept, the change is refused
    // and false is returned.
    if (!SaveOldValue(name, shown)) return false;
    const bool ok = inner_->SetString(name, text);
    net_.Tell(Change{ChangeKind::kSetValue, shown, ok, {}, {}});
    return ok;
  }

  bool DeleteValue(std::string_view name) override {
    const std::string shown = ValuePath(root_, path_, name);
    // A value that is missing cannot be deleted; one too large to keep is
    // not deleted.
    auto data = QueryValue(name, kMaxKeptValueBytes);
    if (!data) return false;
    if (net_.reportOnly()) {
      net_.NoteAnsweredGone(shown);
      net_.Tell(Change{ChangeKind::kRemoveValue, shown, false, {}, {}});
      return true;
    }
    // The data and kind are kept before the deletion; if keeping them is refused, the value stays
    // in place.
    if (!net_.SaveValue(ChangeKind::kRemoveValue, root_, path_, name, data, inner_->KindOf(name))) return false;
    const bool ok = inner_->DeleteValue(name);
    net_.Tell(Change{ChangeKind::kRemoveValue, shown, ok, {}, {}});
    return ok;
  }

  std::string LastRefusal() const override { return inner_->LastRefusal(); }
  std::optional<platform::ValueKind> KindOf(std::string_view name) override { return inner_->KindOf(name); }

  // Puts a value back (a restoration): kept first like any other change.
  bool SetValueAs(const platform::ValueKind& kind, std::string_view data) override {
    const std::string shown = ValuePath(root_, path_, kind.name);
    if (net_.reportOnly()) {
      net_.Tell(Change{ChangeKind::kSetValue, shown, false, {}, {}});
      return true;
    }
    if (!SaveOldValue(kind.name, shown)) return false;
    const bool ok = inner_->SetValueAs(kind, data);
    net_.Tell(Change{ChangeKind::kSetValue, shown, ok, {}, {}});
    return ok;
  }

 private:
  // Keeps the value `name` holds before it is set. A value the registry has
  // but whose data cannot be read (or held in memory) would be lost by the
  // change, so the change is refused, never taken as one with nothing to keep.
  bool SaveOldValue(std::string_view name, const std::string& shown) {
    std::optional<std::string> data;
    try {
      // kAnyValueSize lets the read ask for any size, so an allocation failure is caught here and
      // turned into a refusal.
      data = inner_->QueryValue(name, kAnyValueSize);
    } catch (const std::bad_alloc&) {
      return Refuse(shown, "its data do not fit in memory");
    }
    const std::optional<platform::ValueKind> stored = inner_->KindOf(name);
    // Only a value that has a kind but no data is refused; a value with neither is handed to
    // SaveValue as missing.
    if (!data && stored) return Refuse(shown, "its data cannot be read");
    return net_.SaveValue(ChangeKind::kSetValue, root_, path_, name, data, stored);
  }

  bool Refuse(const std::string& shown, const std::string& why) {
    // Refusals are always told as kSetValue, the kind of both changes that call this.
    net_.Tell(Change{ChangeKind::kSetValue, shown, false, "not kept in the quarantine: " + why, {}});
    return false;
  }

  std::unique_ptr<platform::RegistryKey> inner_;
  std::string root_;
  std::string path_;
  SafetyNet& net_;
};

class GuardedProcess final : public platform::Process {
 public:
  GuardedProcess(std::unique_ptr<platform::Process> inner, SafetyNet& net) : inner_(std::move(inner)), net_(net) {}

  std::optional<std::vector<platform::ModuleEntry>> Modules() override { return inner_->Modules(); }
  platform::ModuleListFailure ModulesFailure() const override { return inner_->ModulesFailure(); }
  bool ReadMemory(uint64_t address, std::span<uint8_t> out) override { return inner_->ReadMemory(address, out); }

  bool Terminate() override {
    // The first module is the program the process runs.
    auto modules = inner_->Modules();
    // The program name is empty when the modules cannot be listed; that empty name is still passed
    // to SaveProcess.
    const std::string program = modules && !modules->empty() ? modules->front().path : std::string();
    if (net_.reportOnly()) {
      net_.Tell(Change{ChangeKind::kEndProcess, program, false, {}, {}});
      return true;
    }
    // A process that the net refuses to keep is not ended.
    if (!net_.SaveProcess(program)) return false;
    const bool ok = inner_->Terminate();
    net_.Tell(Change{ChangeKind::kEndProcess, program, ok, {}, {}});
    return ok;
  }

 private:
  std::unique_ptr<platform::Process> inner_;
  SafetyNet& net_;
};

}  // namespace

// Any root other than kLocalMachine is named HKEY_CURRENT_USER.
const char* RootName(platform::RegistryRoot root) {
  return root == platform::RegistryRoot::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

std::unique_ptr<platform::DirectoryEnumeration> GuardedFileSystem::Enumerate(std::string_view pattern) {
  // Folders that the net hides list as empty rather than failing.
  if (net_.IsHiddenFolder(pattern)) return std::make_unique<EmptyEnumeration>();
  return inner_.Enumerate(pattern);
}

std::unique_ptr<platform::File> GuardedFileSystem::Open(std::string_view path, OpenMode mode) {
  if (mode == OpenMode::kRead) {
    // A file answered as replaced has no content a report-only run could
    // show: what would stand there was never written.
    if (net_.reportOnly() && net_.AnsweredGone(path)) return nullptr;
    return inner_.Open(path, mode);
  }
  // The place decides the treatment: work files pass through, and only machine files are kept
  // before a change.
  const Place place = net_.PlaceOf(path);
  // For report-only writes outside the work files, the open-mode rules are checked against the
  // real file so the answer matches what a real run would get; an AnsweringFile then takes the
  // writes.
  if (net_.reportOnly() && place != Place::kWork) {
    // Nothing outside the work files is written: the state keeps its old
    // content and the user's files are only said to change.
    const bool exists = inner_.Exists(path);
    // kWriteNew over an existing file and kReadWrite on a missing one fail, as they would for
    // real; kOwn paths skip both checks.
    if (mode == OpenMode::kWriteNew && exists && place != Place::kOwn) return nullptr;
    if (mode == OpenMode::kReadWrite && !exists && place != Place::kOwn) return nullptr;
    // Only machine files are told or noted; writes to state files are answered silently.
    if (place == Place::kMachine) {
      if (exists) {
        net_.Tell(Change{ChangeKind::kRewriteFile, std::string(path), false, {}, {}});
      } else {
        net_.NoteCreated(path);
      }
    }
    // The length is kept for modes that keep content, and is 0 for kWriteTruncate or a missing
    // file.
    return std::make_unique<AnsweringFile>(exists && mode != OpenMode::kWriteTruncate ? LengthOf(inner_, path) : 0);
  }
  // Outside report-only, only machine files need keeping, so work, state and kOwn files open
  // directly.
  if (place != Place::kMachine) return inner_.Open(path, mode);

  const bool exists = inner_.Exists(path);
  // A missing file or a kWriteNew open has no old content to keep; a kReadWrite open is never
  // noted as created.
  if (!exists || mode == OpenMode::kWriteNew) {
    auto file = inner_.Open(path, mode);
    if (file && mode != OpenMode::kReadWrite) net_.NoteCreated(path);
    return file;
  }
  // An existing machine file is kept before it is opened for writing; a refusal to keep it gives
  // nullptr.
  if (!net_.SaveFile(ChangeKind::kRewriteFile, path)) return nullptr;
  auto file = inner_.Open(path, mode);
  net_.Tell(Change{ChangeKind::kRewriteFile, std::string(path), file != nullptr, {}, {}});
  return file;
}

bool GuardedFileSystem::Append(std::string_view path, std::span<const uint8_t> bytes) {
  const Place place = net_.PlaceOf(path);
  if (place == Place::kMachine) return FileSystem::Append(path, bytes);
  // In report-only, appends outside the work files are answered true and dropped.
  if (net_.reportOnly() && place != Place::kWork) return true;
  return inner_.Append(path, bytes);
}

bool GuardedFileSystem::PatchInPlace(std::string_view path, std::span<const platform::FilePatch> patches,
                                     const platform::FileIdentity* judged) {
  const Place place = net_.PlaceOf(path);
  // Report-only goes through this class's Open, which tells the rewrite of a machine file and
  // fails for a missing one.
  if (net_.reportOnly() && place != Place::kWork) return Open(path, OpenMode::kReadWrite) != nullptr;
  if (place != Place::kMachine) return inner_.PatchInPlace(path, patches, judged);
  if (!net_.SaveFile(ChangeKind::kRewriteFile, path, judged)) return false;
  const bool ok = inner_.PatchInPlace(path, patches, judged);
  net_.Tell(Change{ChangeKind::kRewriteFile, std::string(path), ok, {}, {}});
  return ok;
}

bool GuardedFileSystem::SetNormalAttributes(std::string_view path, const platform::FileIdentity* judged) {
  const Place place = net_.PlaceOf(path);
  // Machine files have their mode noted before any change, in report-only too.
  if (place == Place::kMachine) net_.NoteModeBefore(path);
  // Report-only answers true for kOwn paths and for existing files, and makes no change.
  if (net_.reportOnly() && place != Place::kWork) return place == Place::kOwn || inner_.Exists(path);
  return inner_.SetNormalAttributes(path, judged);
}

bool GuardedFileSystem::CopyMetadata(std::string_view from, std::string_view to,
                                     const platform::FileIdentity* judged) {
  // In report-only, metadata is copied only to work files; for any other target the answer is
  // true.
  if (net_.reportOnly() && net_.PlaceOf(to) != Place::kWork) return true;
  return inner_.CopyMetadata(from, to, judged);
}

bool GuardedFileSystem::Remove(std::string_view path, const platform::FileIdentity* judged) {
  const Place place = net_.PlaceOf(path);
  // Work files are removed with no record in either mode.
  if (place == Place::kWork) return inner_.Remove(path, judged);
  if (net_.reportOnly()) {
    // kOwn paths are only noted as gone; any other path must exist for the answer to be true.
    if (place == Place::kOwn) {
      net_.NoteGone(path);
      return true;
    }
    if (!inner_.Exists(path)) return false;
    if (place == Place::kMachine) net_.Tell(Change{ChangeKind::kDeleteFile, std::string(path), false, {}, {}});
    return true;
  }
  // Non-machine paths and missing machine files have nothing to keep; a removal that succeeds is
  // noted as gone.
  if (place != Place::kMachine || !inner_.Exists(path)) {
    const bool ok = inner_.Remove(path, judged);
    if (ok) net_.NoteGone(path);
    return ok;
  }
  // An existing machine file is kept first; if keeping it is refused, the file stays in place.
  if (!net_.SaveFile(ChangeKind::kDeleteFile, path, judged)) return false;
  const bool ok = inner_.Remove(path, judged);
  net_.Tell(Change{ChangeKind::kDeleteFile, std::string(path), ok, {}, {}});
  return ok;
}

// Records a rename-like step only when it was performed: a kOwn source is gone and the target is
// created. `performed` is returned unchanged, so callers can pass a result through.
bool GuardedFileSystem::Overwrites(std::string_view from, std::string_view to, bool performed) {
  if (performed && net_.PlaceOf(from) == Place::kOwn) net_.NoteGone(from);
  if (performed) net_.NoteCreated(to);
  return performed;
}

bool GuardedFileSystem::Replace(std::string_view from, std::string_view to, const platform::FileIdentity* judged) {
  const Place place = net_.PlaceOf(to);
  if (place == Place::kWork) return inner_.Replace(from, to, judged);
  // Only an existing machine target loses content, so only then is it kept and told.
  const bool overwrites = place == Place::kMachine && inner_.Exists(to);
  if (net_.reportOnly()) {
    if (overwrites) {
      net_.Tell(Change{ChangeKind::kReplaceFile, std::string(to), false, {}, {}});
      net_.NoteAnsweredGone(to);
    }
    // State targets are answered true with nothing noted, so the state keeps its old content.
    if (place == Place::kState) return true;
    return Overwrites(from, to, true);
  }
  // Without an overwrite, the inner replace runs with nothing kept, and its result goes through
  // Overwrites.
  if (!overwrites) return Overwrites(from, to, inner_.Replace(from, to, judged));
  if (!net_.SaveFile(ChangeKind::kReplaceFile, to, judged)) return false;
  const bool ok = inner_.Replace(from, to, judged);
  net_.Tell(Change{ChangeKind::kReplaceFile, std::string(to), ok, {}, {}});
  return Overwrites(from, to, ok);
}

bool GuardedFileSystem::WriteAndReplace(std::string_view staging, std::string_view target,
                                        std::span<const uint8_t> bytes) {
  const Place place = net_.PlaceOf(target);
  if (place == Place::kWork) return inner_.WriteAndReplace(staging, target, bytes);
  const bool overwrites = place == Place::kMachine && inner_.Exists(target);
  if (net_.reportOnly()) {
    if (overwrites) {
      net_.Tell(Change{ChangeKind::kReplaceFile, std::string(target), false, {}, {}});
      net_.NoteAnsweredGone(target);
    }
    // Targets outside the state are noted as created, as a real write would make them.
    if (place != Place::kState) net_.NoteCreated(target);
    return true;
  }
  if (overwrites && !net_.SaveFile(ChangeKind::kReplaceFile, target)) return false;
  const bool ok = inner_.WriteAndReplace(staging, target, bytes);
  if (overwrites) net_.Tell(Change{ChangeKind::kReplaceFile, std::string(target), ok, {}, {}});
  if (ok) net_.NoteCreated(target);
  return ok;
}

bool GuardedFileSystem::Copy(std::string_view from, std::string_view to, bool overwrite) {
  const Place place = net_.PlaceOf(to);
  if (place == Place::kWork) return inner_.Copy(from, to, overwrite);
  const bool exists = inner_.Exists(to);
  // A copy that may not overwrite an existing target fails in both modes before anything is told.
  if (exists && !overwrite) return false;
  const bool overwrites = place == Place::kMachine && exists;
  if (net_.reportOnly()) {
    if (overwrites) net_.Tell(Change{ChangeKind::kReplaceFile, std::string(to), false, {}, {}});
    if (place != Place::kState) net_.NoteCreated(to);
    return true;
  }
  if (overwrites && !net_.SaveFile(ChangeKind::kReplaceFile, to)) return false;
  const bool ok = inner_.Copy(from, to, overwrite);
  if (overwrites) net_.Tell(Change{ChangeKind::kReplaceFile, std::string(to), ok, {}, {}});
  if (ok) net_.NoteCreated(to);
  return ok;
}

bool GuardedFileSystem::Move(std::string_view from, std::string_view to) {
  // A move never overwrites (it fails when `to` exists) and its bytes stay
  // on the disk, so there is nothing to keep; report-only makes none.
  if (net_.reportOnly() && net_.PlaceOf(to) != Place::kWork) {
    // The answer mirrors a real move: the target must be missing and the source present, with a
    // kOwn source counting as present just as Exists answers.
    if (inner_.Exists(to) || !(net_.PlaceOf(from) == Place::kOwn || inner_.Exists(from))) return false;
    if (net_.PlaceOf(from) == Place::kOwn) net_.NoteGone(from);
    net_.NoteCreated(to);
    return true;
  }
  const bool ok = inner_.Move(from, to);
  // Only a kOwn source produces notes; other moves are not recorded.
  if (ok && net_.PlaceOf(from) == Place::kOwn) {
    net_.NoteGone(from);
    net_.NoteCreated(to);
  }
  return ok;
}

bool GuardedFileSystem::Exists(std::string_view path) {
  // In report-only every kOwn path exists, since writes to such paths are answered without being
  // made.
  if (net_.reportOnly() && net_.PlaceOf(path) == Place::kOwn) return true;
  return inner_.Exists(path);
}

std::string GuardedRegistry::RootOf(platform::RegistryRoot root) const {
  // A user's registry is named by its location, so its values are kept and shown below that
  // location instead of a root name.
  return location_.empty() ? std::string(RootName(root)) : location_;
}

std::unique_ptr<platform::RegistryKey> GuardedRegistry::OpenKey(platform::RegistryRoot root, std::string_view path) {
  auto key = inner_.OpenKey(root, path);
  // A missing key gives nullptr; every key handed out is wrapped, so its changes go through the
  // net.
  if (!key) return nullptr;
  return std::make_unique<GuardedRegistryKey>(std::move(key), RootOf(root), std::string(path), net_);
}

std::unique_ptr<platform::RegistryKey> GuardedRegistry::CreateKey(platform::RegistryRoot root,
                                                                  std::string_view path) {
  // Making a missing key changes the registry too: report-only opens only
  // what exists.
  auto key = net_.reportOnly() ? inner_.OpenKey(root, path) : inner_.CreateKey(root, path);
  if (!key) return nullptr;
  return std::make_unique<GuardedRegistryKey>(std::move(key), RootOf(root), std::string(path), net_);
}

platform::OpenResult GuardedProcessTable::Open(uint32_t id) {
  auto opened = inner_.Open(id);
  // An open failure passes its error through unchanged; only opened processes are wrapped.
  if (!opened) return opened.error();
  return std::unique_ptr<platform::Process>(std::make_unique<GuardedProcess>(std::move(*opened), net_));
}

// services_ starts as a copy of inner, and each service present is replaced by a guarded wrapper
// owned here. The pointers in services_ are therefore valid only as long as this object lives, and
// absent services stay null.
GuardedServices::GuardedServices(platform::Services inner, SafetyNet& net) : services_(inner) {
  if (inner.files != nullptr) {
    files_ = std::make_unique<GuardedFileSystem>(*inner.files, net);
    services_.files = files_.get();
  }
  if (inner.registry != nullptr) {
    registry_ = std::make_unique<GuardedRegistry>(*inner.registry, net);
    services_.registry = registry_.get();
  }
  if (inner.processes != nullptr) {
    processes_ = std::make_unique<GuardedProcessTable>(*inner.processes, net);
    services_.processes = processes_.get();
  }
  // The users' registries change through the net too, each kept below its
  // own location.
  for (const platform::UserRegistry& user : inner.userRegistries) {
    // Entries without a registry are dropped rather than passed on.
    if (user.registry == nullptr) continue;
    userRegistries_.push_back(std::make_unique<GuardedRegistry>(*user.registry, net, user.location));
    // users_ points into userRegistries_, whose owned wrappers keep their addresses as the vector
    // grows.
    users_.push_back({user.location, user.user, userRegistries_.back().get()});
  }
  services_.userRegistries = users_;
}

}  // namespace tk::safety
