// Where a path stands, and keeping copies before changes.
#include "safety/safety_net.h"

#include <algorithm>
#include <system_error>

#include "common/ascii_lower.h"
#include "platform/held_folder.h"
#include "platform/sha256.h"

namespace tk::safety {
namespace {

// A file's permission bits: from the open file where the host gives them (so
// never through a link), else (Windows) from its path's attributes.
std::optional<uint32_t> ModeOf(platform::File* file, const std::string& hostPath) {
  if (file == nullptr) return std::nullopt;
  if (auto ownership = file->Ownership()) return ownership->mode;
  std::error_code ec;
  auto status = std::filesystem::status(PathFromUtf8(hostPath), ec);
  if (ec) return std::nullopt;
  return static_cast<uint32_t>(status.permissions()) & 07777;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return !prefix.empty() && text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Reads a file through the file service piece by piece; the last piece (0)
// comes only when the whole length was read.
PieceReader ReaderOf(platform::File& file) {
  auto length = file.Length();
  return [&file, length, total = uint64_t{0}](std::span<uint8_t> buffer) mutable -> std::optional<size_t> {
    if (!length) return std::nullopt;
    const size_t n = file.Read(buffer);
    total += n;
    if (n == 0 && total != *length) return std::nullopt;
    if (total > *length) return std::nullopt;  // the file grew while it was read
    return n;
  };
}

}  // namespace

const char* ChangeVerb(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::kDeleteFile: return "delete";
    case ChangeKind::kReplaceFile: return "replace";
    case ChangeKind::kRewriteFile: return "rewrite";
    case ChangeKind::kRemoveValue: return "remove-value";
    case ChangeKind::kSetValue: return "set-value";
    case ChangeKind::kEndProcess: return "end-process";
  }
  return "change";
}

SafetyNet::SafetyNet(NetMode mode, QuarantineStore* store, platform::FileSystem& files)
    : mode_(mode), store_(store), files_(files) {}

SafetyNet::Place SafetyNet::PlaceOf(std::string_view path) const {
  for (const std::string& state : statePaths_) {
    if (StartsWith(path, state)) return Place::kState;
  }
  if (StartsWith(path, files_.TempFolder())) return Place::kWork;
  if (created_.count(std::string(path))) return Place::kOwn;
  return Place::kMachine;
}

bool SafetyNet::IsHiddenFolder(std::string_view pattern) {
  if (hiddenFolder_.empty()) return false;
  constexpr std::string_view kAll = "*.*";
  if (pattern.size() >= kAll.size() && pattern.substr(pattern.size() - kAll.size()) == kAll) {
    pattern.remove_suffix(kAll.size());
  }
  std::string host = files_.DisplayPath(pattern);
  std::string hidden = hiddenFolder_;
  // A drive-letter form is a Windows path, whose letters' case does not matter.
  if (hidden.size() > 1 && hidden[1] == ':') {
    AsciiLowerInPlace(host);
    AsciiLowerInPlace(hidden);
  }
  while (!host.empty() && (host.back() == '/' || host.back() == '\\')) host.pop_back();
  while (!hidden.empty() && (hidden.back() == '/' || hidden.back() == '\\')) hidden.pop_back();
  return host == hidden ||
         (StartsWith(host, hidden) && (host[hidden.size()] == '/' || host[hidden.size()] == '\\'));
}

void SafetyNet::NoteModeBefore(std::string_view path) {
  const std::string key(path);
  if (std::any_of(modesBefore_.begin(), modesBefore_.end(), [&](const auto& seen) { return seen.first == key; })) {
    return;
  }
  // Through the file service, which follows no link to another file's mode.
  auto file = files_.Open(path, platform::OpenMode::kRead);
  if (auto mode = ModeOf(file.get(), files_.DisplayPath(path))) modesBefore_.emplace_back(key, *mode);
}

bool SafetyNet::Refuse(ChangeKind kind, std::string_view path, const std::string& why) {
  Tell(Change{kind, std::string(path), false, "not kept in the quarantine: " + why, {}});
  return false;
}

bool SafetyNet::SaveFile(ChangeKind kind, std::string_view path, const platform::FileIdentity* judged) {
  if (store_ == nullptr) return Refuse(kind, path, "no quarantine folder");
  auto file = files_.Open(path, platform::OpenMode::kRead);
  if (!file) return Refuse(kind, path, "the file cannot be read for its copy");
  if (!platform::IsJudgedFile(*file, judged)) return Refuse(kind, path, "the file changed since it was examined");
  QuarantineEntry entry;
  entry.path = files_.DisplayPath(path);
  entry.scanPath = std::string(path);
  entry.detection = detection_.empty() ? entry.scanPath : detection_;
  entry.action = ChangeVerb(kind);
  const std::string key(path);
  for (const auto& [seen, mode] : modesBefore_) {
    if (seen == key) entry.mode = mode;
  }
  // The owner and group, so that a restore gives the file back to its owner
  // (and set-user bits only with that owner): from the file kept, never
  // through a link.
  if (auto ownership = file->Ownership()) {
    entry.owner = ownership->user;
    entry.group = ownership->group;
  }
  if (!entry.mode) entry.mode = ModeOf(file.get(), entry.path);
  std::string why;
  auto kept = store_->AddFile(std::move(entry), ReaderOf(*file), &why);
  if (!kept) return Refuse(kind, path, why);
  pendingId_ = kept->id;
  return true;
}

bool SafetyNet::SaveValue(ChangeKind kind, std::string_view root, std::string_view key, std::string_view name,
                          const std::optional<std::string>& data, const std::optional<platform::ValueKind>& stored) {
  const std::string shown = std::string(root) + "\\" + std::string(key) + "\\" + std::string(name);
  if (!data) return true;  // no value: nothing to keep, and the change finds nothing to change
  if (store_ == nullptr) return Refuse(kind, shown, "no quarantine folder");
  QuarantineEntry entry;
  entry.kind = EntryKind::kRegistryValue;
  entry.path = shown;
  entry.scanPath = shown;
  entry.detection = detection_.empty() ? shown : detection_;
  entry.action = ChangeVerb(kind);
  entry.root = std::string(root);
  entry.key = std::string(key);
  entry.name = stored ? stored->name : std::string(name);
  // The data are as the registry service reads them: a text value's text
  // with its terminating zero byte, other values' bytes as stored.
  entry.type = platform::ValueTypeName(stored ? stored->type : platform::kRegSz);
  entry.data = *data;
  entry.size = data->size();
  std::string why;
  auto kept = store_->AddRecord(std::move(entry), &why);
  if (!kept) return Refuse(kind, shown, why);
  pendingId_ = kept->id;
  return true;
}

bool SafetyNet::SaveProcess(std::string_view programPath) {
  if (store_ == nullptr) return Refuse(ChangeKind::kEndProcess, programPath, "no quarantine folder");
  QuarantineEntry entry;
  entry.kind = EntryKind::kProcess;
  entry.path = files_.DisplayPath(programPath);
  entry.scanPath = std::string(programPath);
  entry.detection = detection_.empty() ? entry.scanPath : detection_;
  entry.action = ChangeVerb(ChangeKind::kEndProcess);
  // The program file's checksum, when it can be read; the process itself
  // cannot be kept.
  if (auto file = files_.Open(programPath, platform::OpenMode::kRead)) {
    platform::Sha256 hash;
    PieceReader read = ReaderOf(*file);
    std::vector<uint8_t> piece(65536);
    uint64_t size = 0;
    bool ok = hash.ok();
    for (;;) {
      auto n = read(piece);
      if (!n) ok = false;
      if (!ok || *n == 0) break;
      size += *n;
      ok = hash.Update(std::span<const uint8_t>(piece.data(), *n));
    }
    platform::Sha256Digest digest{};
    if (ok && hash.Final(digest)) {
      entry.sha256 = platform::ToHex(digest);
      entry.size = size;
    }
  }
  std::string why;
  auto kept = store_->AddRecord(std::move(entry), &why);
  if (!kept) return Refuse(ChangeKind::kEndProcess, programPath, why);
  pendingId_ = kept->id;
  return true;
}

void SafetyNet::Tell(Change change) {
  if (!pendingId_.empty()) {
    if (change.performed || !change.failure.empty()) {
      change.quarantineId = pendingId_;
    } else if (store_ != nullptr) {
      // The change failed after its copy was kept: the original is still in
      // place, so the copy is not an entry of its own.
      std::string ignored;
      store_->Remove(pendingId_, &ignored);
    }
    pendingId_.clear();
  }
  if (listener_) listener_(change);
}

}  // namespace tk::safety
