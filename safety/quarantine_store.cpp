// The quarantine folder: manifest records and defused entry files.
#include "safety/quarantine_store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <system_error>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/exact_bytes.h"
#include "platform/sha256.h"
#include "safety/defused_stream.h"

namespace tk::safety {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The manifest holds one JSON record per line, appended to and never rewritten: "add" records
// describe entries and "remove" records hide them again.
constexpr const char* kManifestName = "manifest.jsonl";
// An entry's stored bytes live in a file named by its id with this suffix, such as "12.tkq".
constexpr const char* kObjectSuffix = ".tkq";
// Stored bytes are written under this extra suffix and renamed to their final name only once
// complete and synced, so a ".part" file is always unfinished.
constexpr const char* kPartSuffix = ".part";
constexpr const char* kLockName = "lock";
// Restored bytes are written beside the target under this suffix before being renamed onto it.
constexpr const char* kRestoreSuffix = ".tkq-restore";
// The buffer size used for every piece read from the manifest, a source file or an entry file.
constexpr size_t kPiece = 65536;

// The keystream's seed: FNV-1a of the entry id, so each entry scrambles differently.
uint64_t SeedOf(const std::string& id) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (unsigned char c : id) hash = (hash ^ c) * 0x100000001B3ull;
  return hash;
}

// The names written here must match those KindFrom accepts, or records written by this store would
// read back as unreadable; a value outside the enum is written as "file".
const char* KindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::kFile: return "file";
    case EntryKind::kRegistryValue: return "registry-value";
    case EntryKind::kProcess: return "process";
  }
  return "file";
}

std::optional<EntryKind> KindFrom(const std::string& name) {
  if (name == "file") return EntryKind::kFile;
  if (name == "registry-value") return EntryKind::kRegistryValue;
  if (name == "process") return EntryKind::kProcess;
  return std::nullopt;
}

// Lowercase, two digits per byte: bytes 0x01 0xAB give "01ab".
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

// Accepts either letter case; odd length or any other character yields nothing, which makes a
// registry record unreadable in FromJson.
std::optional<std::string> Unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return bytes;
}

json ToJson(const QuarantineEntry& entry) {
  // The time is written twice, as text for people and as "epoch" seconds; only "epoch" is read
  // back.
  json record = {{"op", "add"},
                 {"id", entry.id},
                 {"kind", KindName(entry.kind)},
                 {"time", FormatUtc(entry.time)},
                 {"epoch", entry.time},
                 {"path", entry.path},
                 {"scanPath", entry.scanPath},
                 {"size", entry.size},
                 {"sha256", entry.sha256},
                 {"detection", entry.detection},
                 {"action", entry.action}};
  // A name that is not UTF-8 would be stored with U+FFFD, naming another file.
  if (auto bytes = ExactBytesField(entry.path)) record["path_bytes"] = *bytes;
  // Written as at least four octal digits, so a mode of 493 becomes "0755"; Fields::Octal reads it
  // back.
  if (entry.mode) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04o", *entry.mode);
    record["mode"] = octal;
  }
  // The owner is kept only as a pair, and FromJson likewise drops a lone uid or gid.
  if (entry.owner && entry.group) {
    record["uid"] = *entry.owner;
    record["gid"] = *entry.group;
  }
  if (entry.kind == EntryKind::kRegistryValue) {
    record["root"] = entry.root;
    record["key"] = entry.key;
    record["name"] = entry.name;
    record["type"] = entry.type;
    record["data"] = Hex(entry.data);
  }
  return record;
}

// Reads a record's fields by their type: a field that is missing keeps its
// default, one of another type makes the record unreadable. Never throws.
class Fields {
 public:
  explicit Fields(const json& record) : record_(record) {}
  bool ok() const { return ok_; }

  // A missing key leaves `out` untouched, so the caller's default stands.
  void Text(const char* key, std::string& out) {
    if (auto found = record_.find(key); found != record_.end()) {
      if (found->is_string()) out = found->get<std::string>();
      else ok_ = false;
    }
  }
  template <typename Number>
  void Whole(const char* key, Number& out) {
    auto found = record_.find(key);
    if (found == record_.end()) return;
    // An unsigned target accepts only non-negative JSON integers, so a negative size or epoch
    // fails the record instead of wrapping.
    if (std::is_unsigned_v<Number> ? found->is_number_unsigned() : found->is_number_integer()) {
      out = found->get<Number>();
    } else {
      ok_ = false;
    }
  }
  void Optional(const char* key, std::optional<uint32_t>& out) {
    auto found = record_.find(key);
    if (found == record_.end()) return;
    // Values above UINT32_MAX fail the record rather than being truncated to 32 bits.
    if (found->is_number_unsigned() && found->get<uint64_t>() <= UINT32_MAX) out = found->get<uint32_t>();
    else ok_ = false;
  }
  void Octal(const char* key, std::optional<uint32_t>& out) {
    std::string text;
    Text(key, text);
    // An absent or empty mode leaves `out` unset; a mode of a non-text type has already failed the
    // record in Text.
    if (!ok_ || text.empty()) return;
    uint32_t mode = 0;
    for (char c : text) {
      // Checking the bound before each multiply keeps the value from overflowing on a long digit
      // string; "0755" gives 493, while "17777" gives 8191, which exceeds 07777 and is rejected.
      if (c < '0' || c > '7' || mode > 07777) {
        ok_ = false;
        return;
      }
      mode = mode * 8 + static_cast<uint32_t>(c - '0');
    }
    if (mode > 07777) ok_ = false;
    else out = mode;
  }

 private:
  const json& record_;
  bool ok_ = true;
};

std::optional<QuarantineEntry> FromJson(const json& record) {
  QuarantineEntry entry;
  Fields fields(record);
  std::string kindName;
  // The kind is read first because it decides which fields follow; an unknown kind rejects the
  // record at once.
  fields.Text("kind", kindName);
  auto kind = KindFrom(kindName);
  if (!kind) return std::nullopt;
  entry.kind = *kind;
  fields.Text("id", entry.id);
  fields.Whole("epoch", entry.time);
  fields.Text("path", entry.path);
  std::string pathBytes;
  fields.Text("path_bytes", pathBytes);
  // When present, the exact bytes take the place of the UTF-8 "path", and bad base64 rejects the
  // record.
  if (!pathBytes.empty()) {
    auto exact = FromBase64(pathBytes);
    if (!exact) return std::nullopt;
    entry.path = *exact;
  }
  fields.Text("scanPath", entry.scanPath);
  fields.Whole("size", entry.size);
  fields.Text("sha256", entry.sha256);
  fields.Text("detection", entry.detection);
  fields.Text("action", entry.action);
  fields.Octal("mode", entry.mode);
  fields.Optional("uid", entry.owner);
  fields.Optional("gid", entry.group);
  // A uid without a gid, or the reverse, is discarded so both are kept or neither is.
  if (!entry.owner || !entry.group) entry.owner = entry.group = std::nullopt;
  if (entry.kind == EntryKind::kRegistryValue) {
    std::string data;
    fields.Text("root", entry.root);
    fields.Text("key", entry.key);
    fields.Text("name", entry.name);
    fields.Text("type", entry.type);
    // Registry values need their data to decode; a missing "data" leaves the text empty, which
    // decodes to no bytes.
    fields.Text("data", data);
    auto bytes = Unhex(data);
    if (!bytes) return std::nullopt;
    entry.data = *bytes;
  }
  // Type errors are collected as the fields are read and checked once here, together with the id,
  // so a record without a digit id is never listed.
  if (!fields.ok() || !IsEntryId(entry.id)) return std::nullopt;
  return entry;
}

// Indent -1 keeps the record on a single line as the line-per-record manifest needs, and the
// replace handler substitutes U+FFFD for invalid UTF-8 instead of throwing.
std::string Dump(const json& record) { return record.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string ObjectName(const std::string& id) { return id + kObjectSuffix; }

// The id of an entry file's name ("12.tkq" and, with `suffix`, "12.tkq.part").
std::optional<std::string> IdOfName(std::string_view name, std::string_view suffix) {
  // The name must be longer than the suffix, so ".tkq" alone is no entry file, and "12.tkq.part"
  // does not match ".tkq" because its ending differs.
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
  name.remove_suffix(suffix.size());
  if (!IsEntryId(name)) return std::nullopt;
  return std::string(name);
}

// The manifest's records that are JSON objects with a text "op"; the others
// are counted in `skipped`.
std::vector<json> ReadRecords(platform::HeldFolder& folder, size_t* skipped) {
  std::vector<json> records;
  // A manifest that cannot be opened, such as a new quarantine's, gives no records.
  auto manifest = folder.OpenRead(kManifestName);
  if (!manifest) return records;
  std::string text;
  std::vector<uint8_t> piece(kPiece);
  // Reading stops at end of file, and also when a read fails, keeping whatever text arrived
  // before.
  while (auto n = manifest->Read(piece)) {
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(piece.data()), *n);
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A final line without its line break is still parsed.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    // With exceptions off, an unparsable line yields a discarded value that is not an object and
    // is counted as skipped; blank lines are not counted.
    json record = json::parse(line, nullptr, false);
    auto op = record.is_object() ? record.find("op") : record.end();
    if (!record.is_object() || op == record.end() || !op->is_string()) {
      if (skipped) ++*skipped;
    } else {
      records.push_back(std::move(record));
    }
  }
  return records;
}

// A record's id when it is one (digits), else nothing.
std::optional<std::string> IdOf(const json& record) {
  auto id = record.find("id");
  // get_ref checks the text in place, and only a valid id is copied out.
  if (id == record.end() || !id->is_string() || !IsEntryId(id->get_ref<const std::string&>())) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace

bool IsEntryId(std::string_view id) {
  // At most 18 digits keeps every id below 10^18, so std::stoull on it cannot overflow.
  return !id.empty() && id.size() <= 18 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string FormatUtc(int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  // The time of day is what remains after the whole days are taken off: 3661 seconds gives the
  // clock part 01:01:01.
  const hh_mm_ss clock{at - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

int64_t NowUtc() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<QuarantineStore> QuarantineStore::Open(const fs::path& folder, std::string* error,
                                                     std::chrono::milliseconds lockWait) {
  // Only the administrators (the owner on POSIX hosts) may read what it keeps.
  std::string why;
  // The store is built only after the folder is both held privately and locked; RemoveLeftovers
  // relies on that lock.
  auto held = platform::HeldFolder::OpenPrivate(folder, &why);
  if (!held) {
    if (error) *error = "quarantine: " + why;
    return std::nullopt;
  }
  if (!held->Lock(kLockName, lockWait, &why)) {
    if (error) *error = "quarantine: " + why + "; try again when it has ended";
    return std::nullopt;
  }
  QuarantineStore store(std::move(*held));
  store.RemoveLeftovers();
  return store;
}

void QuarantineStore::RemoveLeftovers() {
  // Under the lock no other run is writing here: an entry file still being
  // written is a crashed run's.
  bool removed = false;
  for (const std::string& name : folder_.FileNames()) {
    // Remove is called before the || so that every leftover is removed even after the first
    // success; only names of the form digits plus ".tkq.part" are touched.
    if (IdOfName(name, std::string(kObjectSuffix) + kPartSuffix)) removed = folder_.Remove(name) || removed;
  }
  // The folder is synced only when something was removed.
  if (removed) folder_.Sync();
}

std::string QuarantineStore::NextId() {
  // Zero marks "not yet computed": the first call scans every record with a valid id, add or
  // remove, so records with ids 3 and 7 give 8.
  if (nextId_ == 0) {
    nextId_ = 1;
    for (const json& record : ReadRecords(folder_, nullptr)) {
      if (auto id = IdOf(record)) nextId_ = std::max<uint64_t>(nextId_, std::stoull(*id) + 1);
    }
  }
  // A name taken by an entry file with no record (or anything else) keeps
  // its number taken.
  while (folder_.Exists(ObjectName(std::to_string(nextId_))) ||
         folder_.Exists(ObjectName(std::to_string(nextId_)) + kPartSuffix)) {
    // Continuing the example, if "8.tkq" or "8.tkq.part" is already there, 9 is tried next, and so
    // on.
    ++nextId_;
  }
  // The counter moves past the returned id, so later calls in this run never return it again.
  return std::to_string(nextId_++);
}

bool QuarantineStore::Append(const std::string& line, std::string* error) {
  // Each record is synced before returning, so a true result means the record has reached the
  // disk.
  auto manifest = folder_.OpenAppend(kManifestName);
  // A record that a crash cut short ends without its line break: the next
  // record then starts on a line of its own.
  const auto last = manifest ? manifest->LastByte() : std::nullopt;
  // The extra break is added only when the manifest already ends in something other than a line
  // break; an empty manifest gets none.
  const std::string text = (last && *last != '\n' ? "\n" : "") + line + "\n";
  if (!manifest || !manifest->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())) ||
      !manifest->Sync()) {
    if (error) *error = "the quarantine's manifest cannot be written (disk full or no rights?)";
    return false;
  }
  return true;
}

std::optional<QuarantineEntry> QuarantineStore::AddFile(QuarantineEntry entry, const PieceReader& read,
                                                        std::string* error) {
  entry.kind = EntryKind::kFile;
  // Entries that have a record are never "recoverable"; List marks only entry files that lack a
  // record.
  entry.recoverable = false;
  entry.id = NextId();
  entry.time = NowUtc();
  const std::string object = ObjectName(entry.id);
  const std::string partial = object + kPartSuffix;
  bool ok = false;
  {
    auto out = folder_.CreateNew(partial);
    if (!out) {
      if (error) *error = "cannot write in the quarantine folder";
      return std::nullopt;
    }
    Defuser defuser(SeedOf(entry.id));
    platform::Sha256 hash;
    std::vector<uint8_t> piece(kPiece);
    std::vector<uint8_t> stored;
    uint64_t size = 0;
    ok = hash.ok();
    bool last = false;
    // Reading continues until the reader returns zero bytes; that empty last piece is still passed
    // to the defuser with `last` set, so it can finish the stream.
    while (ok && !last) {
      auto n = read(piece);
      if (!n) {
        if (error) *error = "the file cannot be read for its copy";
        ok = false;
        break;
      }
      last = *n == 0;
      size += *n;
      // The size is checked before the piece is hashed or written, so a file over the limit fails
      // without storing the piece that went past it.
      if (size > entryLimit_) {
        if (error) *error = "larger than the quarantine's limit of " + std::to_string(entryLimit_) + " bytes a file";
        ok = false;
        break;
      }
      const std::span<const uint8_t> bytes(piece.data(), *n);
      stored.clear();
      // The hash covers the plain bytes, which is what Extract checks after undoing the defusing.
      ok = hash.Update(bytes) && defuser.Feed(bytes, last, stored);
      if (ok && !stored.empty() && !out->Write(stored)) {
        if (error) *error = "the copy cannot be written to the quarantine (disk full?)";
        ok = false;
      }
    }
    // On failure, the size and checksum filled in below are still copied into `entry`, but the
    // entry is then dropped before being returned.
    platform::Sha256Digest digest{};
    if (ok && !hash.Final(digest)) ok = false;
    if (ok && !out->Sync()) {
      if (error) *error = "the copy cannot be written to the quarantine (disk full?)";
      ok = false;
    }
    entry.size = size;
    entry.sha256 = platform::ToHex(digest);
  }
  // Never over an entry file that is there: only this run's own names are removed below.
  const bool placed = ok && folder_.Rename(partial, object, false) == platform::HeldFolder::RenameResult::kDone;
  if (ok && !placed && error) *error = "the copy cannot be put in place in the quarantine";
  if (!placed) {
    folder_.Remove(partial);
    return std::nullopt;
  }
  // The folder is synced before the record is appended, so the record never names an entry file
  // that is not yet on disk; a crash between the two leaves an entry file that List reports as
  // recoverable.
  if (!folder_.Sync() || !Append(Dump(ToJson(entry)), error)) {
    if (error && error->empty()) *error = "the quarantine folder cannot be written to the disk";
    folder_.Remove(object);  // this run's own: it was renamed to a name that was free
    folder_.Sync();
    return std::nullopt;
  }
  return entry;
}

// Only a record is written, with no stored bytes, and the entry's kind is kept as the caller set
// it.
std::optional<QuarantineEntry> QuarantineStore::AddRecord(QuarantineEntry entry, std::string* error) {
  entry.id = NextId();
  entry.time = NowUtc();
  entry.recoverable = false;
  if (!Append(Dump(ToJson(entry)), error)) return std::nullopt;
  return entry;
}

std::vector<QuarantineEntry> QuarantineStore::List(size_t* skipped) const {
  if (skipped) *skipped = 0;
  const std::vector<json> records = ReadRecords(folder_, skipped);
  std::set<std::string> removed;
  std::set<std::string> recorded;
  for (const json& record : records) {
    auto id = IdOf(record);
    // Remove records are gathered over the whole manifest first, so they hide an id wherever they
    // stand; ops other than "add" and "remove" count as skipped.
    if (record["op"] == "remove" && id) removed.insert(*id);
    else if (record["op"] != "add" && skipped) ++*skipped;
  }
  std::vector<QuarantineEntry> entries;
  for (const json& record : records) {
    if (record["op"] != "add") continue;
    auto entry = FromJson(record);
    if (!entry) {
      if (skipped) ++*skipped;
    } else if (recorded.insert(entry->id).second && !removed.count(entry->id)) {
      entries.push_back(std::move(*entry));
    }
  }
  // Entry files whose record was never written (a run ended between the two).
  std::vector<uint64_t> orphans;
  for (const std::string& name : folder_.FileNames()) {
    auto id = IdOfName(name, kObjectSuffix);
    // An add record that could not be read leaves its id unrecorded, so its entry file is listed
    // here as recoverable.
    if (id && !recorded.count(*id) && !removed.count(*id)) orphans.push_back(std::stoull(*id));
  }
  // Ids are sorted as numbers, so "9" comes before "10".
  std::sort(orphans.begin(), orphans.end());
  for (uint64_t id : orphans) {
    QuarantineEntry entry;
    entry.id = std::to_string(id);
    entry.recoverable = true;
    entry.action = "recoverable";
    // The size shown is the stored file's size; for recoverable entries Extract does not compare
    // it with anything.
    if (auto file = folder_.OpenRead(ObjectName(entry.id))) entry.size = file->Size().value_or(0);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<QuarantineEntry> QuarantineStore::Find(const std::string& id) const {
  if (!IsEntryId(id)) return std::nullopt;
  // Because the search goes through List, removed entries are never found, while recoverable ones
  // can be.
  for (QuarantineEntry& entry : List()) {
    if (entry.id == id) return std::move(entry);
  }
  return std::nullopt;
}

bool QuarantineStore::Extract(const QuarantineEntry& entry,
                              const std::function<bool(std::span<const uint8_t>)>& sink,
                              std::string* error) const {
  // The id is checked before it is used to build a file name; an invalid id reports the bytes as
  // missing.
  auto in = IsEntryId(entry.id) ? folder_.OpenRead(ObjectName(entry.id)) : std::nullopt;
  if (!in) {
    if (error) *error = "the entry's stored bytes are missing";
    return false;
  }
  // Bytes with no record have no size or checksum to check them against.
  const bool check = !entry.recoverable;
  Refuser refuser(SeedOf(entry.id));
  platform::Sha256 hash;
  std::vector<uint8_t> piece(kPiece);
  std::vector<uint8_t> plain;
  uint64_t size = 0;
  for (;;) {
    const auto n = in->Read(piece);
    if (!n) {
      if (error) *error = "the entry's stored bytes cannot be read";
      return false;
    }
    if (*n == 0) break;
    plain.clear();
    if (!refuser.Feed(std::span<const uint8_t>(piece.data(), *n), plain)) {
      if (error) *error = "the entry's stored bytes are damaged";
      return false;
    }
    size += plain.size();
    // Stopping once the size passes the recorded size keeps a damaged file from sending the sink
    // far more bytes than the entry held; bytes already sent are not taken back, so callers must
    // discard their output on failure.
    if ((check && size > entry.size) || !hash.Update(plain) || !sink(plain)) {
      if (error) {
        *error = check && size > entry.size ? "the entry's stored bytes are damaged" : "the bytes cannot be written";
      }
      return false;
    }
  }
  platform::Sha256Digest digest{};
  // done() requires that the stored stream ended where it should, so a truncated entry file fails
  // here even when no size is recorded to compare.
  if (!refuser.done() || !hash.Final(digest) ||
      (check && (size != entry.size || platform::ToHex(digest) != entry.sha256))) {
    if (error) *error = "the entry's stored bytes do not match their checksum";
    return false;
  }
  return true;
}

std::optional<std::vector<uint8_t>> QuarantineStore::ReadBytes(const QuarantineEntry& entry,
                                                               std::string* error) const {
  std::vector<uint8_t> bytes;
  // Holds the whole entry in memory.
  if (!Extract(
          entry,
          [&](std::span<const uint8_t> piece) {
            bytes.insert(bytes.end(), piece.begin(), piece.end());
            return true;
          },
          error)) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<fs::path> PathBelow(const fs::path& folder, const fs::path& original) {
  fs::path below = folder;
  // The root's name ("C:", "\\server") becomes folders of its own ("C", "server").
  std::string part;
  // The appended "/" ends the last part, so "C:" gives the folder "C" and "\\server" gives
  // "server"; "?" and "." parts, as in "\\?\" prefixes, add no folder, and an empty root name adds
  // nothing.
  for (char c : Utf8FromPath(original.root_name()) + "/") {
    if (c != '/' && c != '\\') {
      if (c != ':') part += c;
    } else if (!part.empty()) {
      if (part != "?" && part != ".") below /= PathFromUtf8(part);
      part.clear();
    }
  }
  bool named = false;
  for (const fs::path& component : original.relative_path()) {
    const std::string text = Utf8FromPath(component);
    if (text.empty() || text == ".") continue;
    // A ".." part would climb out of `folder`, so such a path is refused; a path with no named
    // part, such as a bare root, is refused too.
    if (text == "..") return std::nullopt;
    below /= component;
    named = true;
  }
  if (!named) return std::nullopt;
  return below;
}

bool QuarantineStore::RestoreFile(const QuarantineEntry& entry, const fs::path& target, bool replace,
                                  std::string* error) const {
  const std::string shown = Utf8FromPath(target);
  // fail always returns false, so `ok = fail(...)` both records the message and clears `ok`.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const std::string name = Utf8FromPath(target.filename());
  if (name.empty() || name == "." || name == "..") return fail("not a file name: " + shown);
  std::string why;
  // A target without a parent folder is restored into the current folder.
  auto folder = platform::HeldFolder::OpenWithoutLinks(target.has_parent_path() ? target.parent_path() : fs::path("."),
                                                       true, &why);
  if (!folder) return fail("cannot restore " + shown + ": " + why);
  // This early check only gives the clearer message; the rename without replace below still
  // refuses if a file appears in the meantime.
  if (!replace && folder->Exists(name)) return fail("a file exists at " + shown + " (--force replaces it)");
  // A new file of this run's own beside the target: a name that is taken
  // (a link planted there, a file left by another restore) is passed over.
  std::string partial;
  std::optional<platform::HeldFile> out;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    // Names tried are "a.exe.tkq-restore", then "a.exe.tkq-restore-1" up to "-99"; a free name
    // that still cannot be created stops the restore at once.
    partial = name + kRestoreSuffix + (attempt == 0 ? std::string() : "-" + std::to_string(attempt));
    if (folder->Exists(partial)) continue;
    out = folder->CreateNew(partial);
    if (!out) return fail("cannot write beside " + shown);
  }
  if (!out) return fail("cannot write beside " + shown + " (every partial name is taken)");
  // Extract writes into the partial file only, so bytes that fail their checksum never reach the
  // target.
  bool ok = Extract(entry, [&](std::span<const uint8_t> piece) { return out->Write(piece); }, error);
  if (ok && !out->Sync()) ok = fail("cannot write beside " + shown);
  // The owner first (which clears set-user and set-group bits), then the
  // mode; those two bits only for the file's own owner, never for the one
  // who restores it.
  bool ownerBack = false;
  if (ok && entry.owner && entry.group) ownerBack = out->SetOwner(*entry.owner, *entry.group);
  // Without the restored owner, the set-user and set-group bits are stripped: 04755 becomes 0755.
  if (ok && entry.mode && !out->SetMode(ownerBack ? *entry.mode : *entry.mode & ~06000u)) {
    ok = fail("cannot set the mode of " + shown);
  }
  // The partial file is closed before it is renamed or removed.
  out.reset();
  if (ok) {
    switch (folder->Rename(partial, name, replace)) {
      case platform::HeldFolder::RenameResult::kDone: break;
      case platform::HeldFolder::RenameResult::kTargetExists:
        ok = fail("a file exists at " + shown + " (--force replaces it)");
        break;
      case platform::HeldFolder::RenameResult::kFailed:
        ok = fail("cannot put the file at " + shown);
        break;
    }
  }
  // Every failure after the partial file exists removes it, leaving the target as it was.
  if (!ok) folder->Remove(partial);
  if (ok && !folder->Sync()) ok = fail("the folder of " + shown + " cannot be written to the disk");
  return ok;
}

bool QuarantineStore::Remove(const std::string& id, std::string* error) {
  if (!IsEntryId(id)) {
    if (error) *error = "not an entry id: " + id;
    return false;
  }
  // The remove record is written first; if the entry file then cannot be deleted, the record still
  // hides the entry, and List skips the file as an orphan, so the call still returns true.
  if (!Append(Dump(json{{"op", "remove"}, {"id", id}, {"time", FormatUtc(NowUtc())}}), error)) return false;
  if (folder_.Remove(ObjectName(id))) folder_.Sync();
  return true;
}

}  // namespace tk::safety
