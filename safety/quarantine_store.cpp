// The quarantine folder: manifest records and defused entry files.
#include "safety/quarantine_store.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/durable_file.h"
#include "platform/sha256.h"
#include "safety/defused_stream.h"

namespace tk::safety {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kManifestName = "manifest.jsonl";
constexpr const char* kObjectSuffix = ".tkq";
constexpr size_t kPiece = 65536;

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, CloseFile>;

UniqueFile OpenFile(const fs::path& path, const char* mode) { return UniqueFile(platform::OpenHostFile(path, mode)); }

// The keystream's seed: FNV-1a of the entry id, so each entry scrambles differently.
uint64_t SeedOf(const std::string& id) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (unsigned char c : id) hash = (hash ^ c) * 0x100000001B3ull;
  return hash;
}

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

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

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
  if (entry.mode) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04o", *entry.mode);
    record["mode"] = octal;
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

std::optional<QuarantineEntry> FromJson(const json& record) {
  QuarantineEntry entry;
  auto kind = KindFrom(record.value("kind", ""));
  if (!kind) return std::nullopt;
  entry.kind = *kind;
  entry.id = record.value("id", "");
  entry.time = record.value("epoch", int64_t{0});
  entry.path = record.value("path", "");
  entry.scanPath = record.value("scanPath", "");
  entry.size = record.value("size", uint64_t{0});
  entry.sha256 = record.value("sha256", "");
  entry.detection = record.value("detection", "");
  entry.action = record.value("action", "");
  if (record.contains("mode") && record["mode"].is_string()) {
    entry.mode = static_cast<uint32_t>(std::stoul(record["mode"].get<std::string>(), nullptr, 8));
  }
  if (entry.kind == EntryKind::kRegistryValue) {
    entry.root = record.value("root", "");
    entry.key = record.value("key", "");
    entry.name = record.value("name", "");
    entry.type = record.value("type", "");
    auto data = Unhex(record.value("data", ""));
    if (!data) return std::nullopt;
    entry.data = *data;
  }
  if (entry.id.empty()) return std::nullopt;
  return entry;
}

std::string Dump(const json& record) { return record.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string FormatUtc(int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  const auto day = floor<days>(at);
  const year_month_day date{day};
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

std::optional<QuarantineStore> QuarantineStore::Open(const fs::path& folder, std::string* error) {
  // Only the administrators (the owner on POSIX hosts) may read what it keeps.
  std::string why;
  if (!platform::MakePrivateFolder(folder, &why)) {
    if (error) *error = "quarantine: " + why;
    return std::nullopt;
  }
  return QuarantineStore(folder);
}

fs::path QuarantineStore::ObjectPath(const std::string& id) const { return folder_ / (id + kObjectSuffix); }

std::string QuarantineStore::NextId() {
  if (nextId_ == 0) {
    nextId_ = 1;
    UniqueFile manifest = OpenFile(folder_ / kManifestName, "rb");
    if (manifest) {
      std::string line;
      int c;
      auto take = [&] {
        json record = json::parse(line, nullptr, false);
        if (record.is_object() && record.contains("id") && record["id"].is_string()) {
          const std::string id = record["id"].get<std::string>();
          char* end = nullptr;
          const unsigned long long value = std::strtoull(id.c_str(), &end, 10);
          if (end != nullptr && *end == '\0' && value >= nextId_) nextId_ = value + 1;
        }
        line.clear();
      };
      while ((c = std::fgetc(manifest.get())) != EOF) {
        if (c == '\n') take();
        else line += static_cast<char>(c);
      }
      if (!line.empty()) take();
    }
  }
  // An entry file left by a crash before its record was written keeps its
  // number taken.
  std::error_code ec;
  while (fs::exists(ObjectPath(std::to_string(nextId_)), ec)) ++nextId_;
  return std::to_string(nextId_++);
}

bool QuarantineStore::Append(const std::string& line, std::string* error) {
  // A record that a crash cut short ends without its line break: the next
  // record then starts on a line of its own.
  bool startsLine = true;
  if (UniqueFile existing = OpenFile(folder_ / kManifestName, "rb")) {
    if (std::fseek(existing.get(), -1, SEEK_END) == 0) startsLine = std::fgetc(existing.get()) == '\n';
  }
  UniqueFile manifest = OpenFile(folder_ / kManifestName, "ab");
  const std::string text = (startsLine ? "" : "\n") + line + "\n";
  if (!manifest || std::fwrite(text.data(), 1, text.size(), manifest.get()) != text.size() ||
      !platform::SyncToDisk(manifest.get())) {
    if (error) *error = "the quarantine's manifest cannot be written (disk full or no rights?)";
    return false;
  }
  return true;
}

std::optional<QuarantineEntry> QuarantineStore::AddFile(QuarantineEntry entry, const PieceReader& read,
                                                        std::string* error) {
  entry.kind = EntryKind::kFile;
  entry.id = NextId();
  entry.time = NowUtc();
  const fs::path object = ObjectPath(entry.id);
  const fs::path partial = fs::path(object).concat(".part");
  std::error_code ec;
  bool ok = false;
  {
    UniqueFile out = OpenFile(partial, "wb");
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
    while (ok && !last) {
      auto n = read(piece);
      if (!n) {
        if (error) *error = "the file cannot be read for its copy";
        ok = false;
        break;
      }
      last = *n == 0;
      size += *n;
      if (size > entryLimit_) {
        if (error) *error = "larger than the quarantine's limit of " + std::to_string(entryLimit_) + " bytes a file";
        ok = false;
        break;
      }
      const std::span<const uint8_t> bytes(piece.data(), *n);
      stored.clear();
      ok = hash.Update(bytes) && defuser.Feed(bytes, last, stored);
      if (ok && !stored.empty() && std::fwrite(stored.data(), 1, stored.size(), out.get()) != stored.size()) {
        if (error) *error = "the copy cannot be written to the quarantine (disk full?)";
        ok = false;
      }
    }
    platform::Sha256Digest digest{};
    if (ok && !hash.Final(digest)) ok = false;
    if (ok && !platform::SyncToDisk(out.get())) {
      if (error) *error = "the copy cannot be written to the quarantine (disk full?)";
      ok = false;
    }
    entry.size = size;
    entry.sha256 = platform::ToHex(digest);
  }
  if (ok) {
    fs::rename(partial, object, ec);
    if (ec && error) *error = "the copy cannot be put in place in the quarantine";
    ok = !ec;
  }
  if (ok) ok = Append(Dump(ToJson(entry)), error);
  if (!ok) {
    fs::remove(partial, ec);
    fs::remove(object, ec);
    return std::nullopt;
  }
  return entry;
}

std::optional<QuarantineEntry> QuarantineStore::AddRecord(QuarantineEntry entry, std::string* error) {
  entry.id = NextId();
  entry.time = NowUtc();
  if (!Append(Dump(ToJson(entry)), error)) return std::nullopt;
  return entry;
}

std::vector<QuarantineEntry> QuarantineStore::List(size_t* skipped) const {
  std::vector<QuarantineEntry> entries;
  std::set<std::string> removed;
  if (skipped) *skipped = 0;
  UniqueFile manifest = OpenFile(folder_ / kManifestName, "rb");
  if (!manifest) return entries;
  std::vector<json> records;
  std::string line;
  auto take = [&] {
    if (line.empty()) return;
    json record = json::parse(line, nullptr, false);
    if (!record.is_object() || !record.contains("op") || !record["op"].is_string()) {
      if (skipped) ++*skipped;
    } else {
      records.push_back(std::move(record));
    }
    line.clear();
  };
  int c;
  while ((c = std::fgetc(manifest.get())) != EOF) {
    if (c == '\n') take();
    else line += static_cast<char>(c);
  }
  take();
  for (const json& record : records) {
    if (record["op"] == "remove") removed.insert(record.value("id", ""));
  }
  for (const json& record : records) {
    if (record["op"] != "add") continue;
    try {
      auto entry = FromJson(record);
      if (!entry) {
        if (skipped) ++*skipped;
      } else if (!removed.count(entry->id)) {
        entries.push_back(std::move(*entry));
      }
    } catch (const json::exception&) {
      if (skipped) ++*skipped;
    } catch (const std::logic_error&) {  // a mode that is not a number
      if (skipped) ++*skipped;
    }
  }
  return entries;
}

std::optional<QuarantineEntry> QuarantineStore::Find(const std::string& id) const {
  for (QuarantineEntry& entry : List()) {
    if (entry.id == id) return std::move(entry);
  }
  return std::nullopt;
}

bool QuarantineStore::Extract(const QuarantineEntry& entry,
                              const std::function<bool(std::span<const uint8_t>)>& sink,
                              std::string* error) const {
  UniqueFile in = OpenFile(ObjectPath(entry.id), "rb");
  if (!in) {
    if (error) *error = "the entry's stored bytes are missing";
    return false;
  }
  Refuser refuser(SeedOf(entry.id));
  platform::Sha256 hash;
  std::vector<uint8_t> piece(kPiece);
  std::vector<uint8_t> plain;
  uint64_t size = 0;
  for (;;) {
    const size_t n = std::fread(piece.data(), 1, piece.size(), in.get());
    if (n == 0) break;
    plain.clear();
    if (!refuser.Feed(std::span<const uint8_t>(piece.data(), n), plain)) {
      if (error) *error = "the entry's stored bytes are damaged";
      return false;
    }
    size += plain.size();
    if (size > entry.size || !hash.Update(plain) || !sink(plain)) {
      if (error) *error = size > entry.size ? "the entry's stored bytes are damaged" : "the bytes cannot be written";
      return false;
    }
  }
  platform::Sha256Digest digest{};
  if (!refuser.done() || size != entry.size || !hash.Final(digest) || platform::ToHex(digest) != entry.sha256) {
    if (error) *error = "the entry's stored bytes do not match their checksum";
    return false;
  }
  return true;
}

std::optional<std::vector<uint8_t>> QuarantineStore::ReadBytes(const QuarantineEntry& entry,
                                                               std::string* error) const {
  std::vector<uint8_t> bytes;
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

bool QuarantineStore::RestoreFile(const QuarantineEntry& entry, const fs::path& target, bool replace,
                                  std::string* error) const {
  std::error_code ec;
  if (!replace && fs::exists(fs::symlink_status(target, ec))) {
    if (error) *error = "a file exists at " + Utf8FromPath(target) + " (--force replaces it)";
    return false;
  }
  fs::create_directories(target.parent_path(), ec);
  const fs::path partial = fs::path(target).concat(".tkq-restore");
  bool ok;
  {
    UniqueFile out = OpenFile(partial, "wb");
    if (!out) {
      if (error) *error = "cannot write beside " + Utf8FromPath(target);
      return false;
    }
    ok = Extract(
        entry,
        [&](std::span<const uint8_t> piece) {
          return std::fwrite(piece.data(), 1, piece.size(), out.get()) == piece.size();
        },
        error);
    if (ok && !platform::SyncToDisk(out.get())) {
      if (error) *error = "cannot write beside " + Utf8FromPath(target);
      ok = false;
    }
  }
  if (ok && entry.mode) {
    fs::permissions(partial, static_cast<fs::perms>(*entry.mode & 07777), fs::perm_options::replace, ec);
  }
  if (ok) {
    fs::rename(partial, target, ec);
    if (ec && replace) {  // a system whose rename does not replace
      fs::remove(target, ec);
      fs::rename(partial, target, ec);
    }
    if (ec && error) *error = "cannot put the file at " + Utf8FromPath(target);
    ok = !ec;
  }
  if (!ok) fs::remove(partial, ec);
  return ok;
}

bool QuarantineStore::Remove(const std::string& id, std::string* error) {
  if (!Append(Dump(json{{"op", "remove"}, {"id", id}, {"time", FormatUtc(NowUtc())}}), error)) return false;
  std::error_code ec;
  fs::remove(ObjectPath(id), ec);
  return true;
}

}  // namespace tk::safety
