// tarnkiller quarantine: list, restore, delete and purge what the scan kept.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/path_bytes_field.h"
#include "common/ascii_lower.h"
#include "platform/host_platform.h"
#include "platform/registry.h"
#include "safety/guarded_services.h"
#include "safety/quarantine_store.h"
#include "scan/dispatch_file.h"

namespace tk::cli {
namespace {

namespace fs = std::filesystem;
using safety::EntryKind;
using safety::QuarantineEntry;
using safety::QuarantineStore;

struct QuarantineOptions {
  std::string folder;  // empty for the default
  bool json = false;
  std::vector<std::string> ids;
  std::string to;  // restore into this folder instead of the original place
  bool force = false;
  std::string registryFile;
  std::optional<double> olderThanDays;
  bool all = false;  // purge every entry
};

const char* KindText(EntryKind kind) {
  switch (kind) {
    case EntryKind::kFile: return "file";
    case EntryKind::kRegistryValue: return "registry";
    case EntryKind::kProcess: return "process";
  }
  return "file";
}

// The store a command works on. With `store` empty the default folder has
// not been made yet (no scan has kept anything): there is nothing in it, and
// looking does not make it.
struct OpenedStore {
  std::string folder;
  std::optional<QuarantineStore> store;

  std::vector<QuarantineEntry> List(size_t* skipped) const {
    return store ? store->List(skipped) : std::vector<QuarantineEntry>{};
  }
  std::optional<QuarantineEntry> Find(const std::string& id) const {
    return store ? store->Find(id) : std::nullopt;
  }
  bool RestoreFile(const QuarantineEntry& entry, const fs::path& target, bool replace, std::string* error) const {
    return store && store->RestoreFile(entry, target, replace, error);
  }
  bool Remove(const std::string& id, std::string* error) { return store && store->Remove(id, error); }
};

// Whether a folder that is there can be a store: empty, or holding the
// manifest or the lock file every store has.
bool CanBeStore(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator names(folder, ec);
  if (ec) return true;  // opening it says why
  bool empty = true;
  for (; names != fs::directory_iterator(); names.increment(ec)) {
    const fs::path name = names->path().filename();
    if (name == "manifest.jsonl" || name == "lock") return true;
    empty = false;
  }
  return empty || ec;
}

// The store, or nothing (the reason said) when the folder is refused, locked
// or not a quarantine folder: a --quarantine folder that is missing, or that
// holds other files, is a mistyped name, never made or taken over.
std::optional<OpenedStore> OpenStore(const QuarantineOptions& options) {
  const bool given = !options.folder.empty();
  const std::string folder = given ? options.folder : platform::DefaultQuarantineFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "tarnkiller: no quarantine folder: give --quarantine DIR, or set XDG_STATE_HOME or HOME\n");
    return std::nullopt;
  }
  const fs::path path = safety::PathFromUtf8(folder);
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) {
    if (!given) return OpenedStore{folder, std::nullopt};
    std::fprintf(stderr, "tarnkiller: no quarantine folder %s (a scan makes it with --quarantine DIR)\n",
                 folder.c_str());
    return std::nullopt;
  }
  if (given && !CanBeStore(path)) {
    std::fprintf(stderr, "tarnkiller: %s is not a quarantine folder: it holds no manifest.jsonl\n", folder.c_str());
    return std::nullopt;
  }
  std::string error;
  auto store = QuarantineStore::Open(path, &error);
  if (!store) {
    std::fprintf(stderr, "tarnkiller: %s\n", error.c_str());
    return std::nullopt;
  }
  return OpenedStore{folder, std::move(store)};
}

// Whether putting the entry back would put the worm back: a program the scan
// deleted or restored (the worm, or a program it had infected), an autorun
// file, the start-up entry.
bool BringsBackTheWorm(const QuarantineEntry& entry) {
  if (entry.kind == EntryKind::kRegistryValue) return true;
  const FileKind kind = ClassifyPath(AsciiLowerCopy(entry.scanPath));
  return kind == FileKind::kExecutable || kind == FileKind::kAutorun;
}

// Where a file entry goes back to: its original path, or with --to that
// path below the folder (an entry with no record has only a name made from
// its id); nothing, with the reason, when the path cannot be put below it.
std::optional<fs::path> RestoreTarget(const QuarantineOptions& options, const QuarantineEntry& entry,
                                      std::string* error) {
  if (options.to.empty()) return safety::PathFromUtf8(entry.path);
  const fs::path folder = safety::PathFromUtf8(options.to);
  if (entry.recoverable) return folder / ("recovered-" + entry.id);
  auto below = safety::PathBelow(folder, safety::PathFromUtf8(entry.path));
  if (!below) *error = "entry " + entry.id + " has a path that cannot be put below " + options.to + ": " + entry.path;
  return below;
}

// Two targets are one file when they name the same place (on Windows in
// any case of letters).
std::string TargetKey(const fs::path& target) {
  std::string key = safety::Utf8FromPath(target.lexically_normal());
#ifdef _WIN32
  LowerPathInPlace(key);
#endif
  return key;
}

int List(const QuarantineOptions& options) {
  auto store = OpenStore(options);
  if (!store) return 2;
  size_t skipped = 0;
  const std::vector<QuarantineEntry> entries = store->List(&skipped);
  for (const QuarantineEntry& entry : entries) {
    if (options.json) {
      nlohmann::json record = {{"id", entry.id},         {"kind", KindText(entry.kind)},
                               {"time", safety::FormatUtc(entry.time)},
                               {"path", entry.path},     {"size", entry.size},
                               {"sha256", entry.sha256}, {"detection", entry.detection},
                               {"action", entry.action}};
      if (entry.recoverable) record["recoverable"] = true;
      if (entry.kind == EntryKind::kRegistryValue) {
        record["root"] = entry.root;
        record["key"] = entry.key;
        record["name"] = entry.name;
        record["type"] = entry.type;
      }
      AddPathBytes(record);
      std::printf("%s\n", record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
      std::printf("%s\t%s\t%s\t%s\t%llu\t%s\t%s\n", entry.id.c_str(), safety::FormatUtc(entry.time).c_str(),
                  KindText(entry.kind), entry.action.c_str(), static_cast<unsigned long long>(entry.size),
                  entry.sha256.empty() ? "-" : entry.sha256.c_str(),
                  entry.recoverable ? "(no record: restore it with --to DIR)" : entry.path.c_str());
    }
  }
  if (skipped > 0) {
    std::fprintf(stderr,
                 "tarnkiller: %zu manifest record(s) could not be read (cut short, or not of a record's form) and "
                 "were skipped\n",
                 skipped);
  }
  // Said apart from the list, which stays empty.
  if (entries.empty()) {
    std::fprintf(stderr, "tarnkiller: the quarantine is empty: nothing is kept in %s%s\n", store->folder.c_str(),
                 store->store ? "" : " (no scan has made it yet)");
  }
  return 0;
}

bool RestoreValue(const QuarantineOptions& options, const QuarantineEntry& entry, std::string* error) {
  const bool machine = entry.root == safety::RootName(platform::RegistryRoot::kLocalMachine);
  const bool live = machine || entry.root == safety::RootName(platform::RegistryRoot::kCurrentUser);
  platform::HostOptions hostOptions;
  hostOptions.registryFile = options.registryFile;
  // A value kept from a user's hive or registry file goes back into it.
  if (hostOptions.registryFile.empty() && !live) hostOptions.registryFile = entry.root;
  auto host = platform::CreateHostPlatform(hostOptions, error);
  if (!host) return false;
  const platform::Services services = host->Services();
  platform::Registry* registry = services.registry;
  if (registry == nullptr && services.userRegistries.size() == 1) registry = services.userRegistries[0].registry;
  if (registry == nullptr) {
    *error = "no registry to restore " + entry.path + " into (give --registry FILE)";
    return false;
  }
  const auto root = machine ? platform::RegistryRoot::kLocalMachine : platform::RegistryRoot::kCurrentUser;
  auto key = registry->CreateKey(root, entry.key);
  if (!key) {
    *error = "the key " + entry.root + "\\" + entry.key + " cannot be opened";
    return false;
  }
  if (!options.force && key->QueryValue(entry.name, 1 << 20)) {
    *error = "the value " + entry.path + " exists (--force replaces it)";
    return false;
  }
  // The value comes back with the spelling and type it was kept with.
  const auto type = entry.type.empty() ? std::optional<uint32_t>(platform::kRegSz) : platform::ValueTypeOf(entry.type);
  if (!type) {
    *error = "the value " + entry.path + " was kept with an unknown type " + entry.type;
    return false;
  }
  if (!key->SetValueAs({entry.name, *type}, entry.data)) {
    const std::string why = key->LastRefusal();
    *error = "the value " + entry.path + " cannot be written" + (why.empty() ? "" : ": " + why);
    return false;
  }
  return true;
}

int Restore(const QuarantineOptions& options) {
  auto store = OpenStore(options);
  if (!store) return 2;
  int exitCode = 0;
  // Where this command put files back: a second entry is never put over one
  // just restored, whose entry has left the quarantine.
  std::set<std::string> restoredTo;
  for (const std::string& id : options.ids) {
    auto entry = store->Find(id);
    std::string error;
    std::string shown;
    if (!entry) {
      error = "no quarantine entry " + id;
    } else if (entry->recoverable && options.to.empty()) {
      error = "entry " + id + " has no record (a run ended before writing it), so its place is unknown: give --to DIR";
    } else if (entry->kind == EntryKind::kProcess) {
      error = "entry " + id + " records a process that was ended; a process cannot be brought back";
    } else if (BringsBackTheWorm(*entry) && !options.force) {
      error = "entry " + id + " holds what the worm put there (" + entry->path +
              "); restoring it brings the worm back: add --force to restore it anyway";
    } else if (entry->kind == EntryKind::kRegistryValue) {
      if (RestoreValue(options, *entry, &error)) error.clear();
      else if (error.empty()) error = "the value cannot be restored";
    } else if (auto target = RestoreTarget(options, *entry, &error)) {
      shown = safety::Utf8FromPath(*target);
      // The entry leaves the quarantine only once its bytes are in place and
      // on the disk (RestoreFile syncs the file and its folder).
      if (restoredTo.count(TargetKey(*target))) {
        error = "entry " + id + " goes to " + shown +
                ", where this command has just put back another entry: restore it on its own, with --to DIR";
      } else if (store->RestoreFile(*entry, *target, options.force, &error)) {
        restoredTo.insert(TargetKey(*target));
      } else if (error.empty()) {
        error = "the file cannot be restored";
      }
    }
    if (!error.empty()) {
      std::fprintf(stderr, "tarnkiller: %s\n", error.c_str());
      exitCode = 2;
      continue;
    }
    if (shown.empty()) shown = entry->path;
    std::string removeError;
    if (!store->Remove(id, &removeError)) {
      std::fprintf(stderr, "tarnkiller: restored %s to %s, but its entry stays in the quarantine: %s\n", id.c_str(),
                   shown.c_str(), removeError.c_str());
      exitCode = 2;
      continue;
    }
    std::printf("restored %s: %s\n", id.c_str(), shown.c_str());
  }
  return exitCode;
}

int Delete(const QuarantineOptions& options) {
  auto store = OpenStore(options);
  if (!store) return 2;
  int exitCode = 0;
  for (const std::string& id : options.ids) {
    std::string error;
    if (!store->Find(id)) {
      std::fprintf(stderr, "tarnkiller: no quarantine entry %s\n", id.c_str());
      exitCode = 2;
    } else if (!store->Remove(id, &error)) {
      std::fprintf(stderr, "tarnkiller: %s\n", error.c_str());
      exitCode = 2;
    } else {
      std::printf("deleted %s\n", id.c_str());
    }
  }
  return exitCode;
}

// Whether the person at the terminal says yes to deleting every entry; no
// one answers a pipe or a script, which must say --all.
bool ConfirmPurgeAll(const std::string& folder) {
  if (!isatty(fileno(stdin)) || !isatty(fileno(stderr))) {
    std::fprintf(stderr,
                 "tarnkiller: purge deletes every entry and its bytes for good: add --all to say so, or "
                 "--older-than DAYS\n");
    return false;
  }
  std::fprintf(stderr, "delete every entry in the quarantine %s for good? [y/N] ", folder.c_str());
  std::fflush(stderr);
  std::string answer;
  std::getline(std::cin, answer);
  if (answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes") return true;
  std::fprintf(stderr, "tarnkiller: nothing was purged\n");
  return false;
}

int Purge(const QuarantineOptions& options) {
  // NaN compares as neither older nor newer, and a negative age takes in
  // everything: neither is what someone who gave a number meant.
  if (options.olderThanDays && !(std::isfinite(*options.olderThanDays) && *options.olderThanDays >= 0)) {
    std::fprintf(stderr, "tarnkiller: --older-than takes a number of days, 0 or more\n");
    return 2;
  }
  if (!options.olderThanDays && !options.all) {
    const std::string folder = options.folder.empty() ? platform::DefaultQuarantineFolder() : options.folder;
    if (!ConfirmPurgeAll(folder)) return 2;
  }
  auto store = OpenStore(options);
  if (!store) return 2;
  const int64_t now = safety::NowUtc();
  size_t removed = 0;
  for (const QuarantineEntry& entry : store->List(nullptr)) {
    if (options.olderThanDays && static_cast<double>(now - entry.time) < *options.olderThanDays * 86400.0) continue;
    std::string error;
    if (!store->Remove(entry.id, &error)) {
      std::fprintf(stderr, "tarnkiller: %s\n", error.c_str());
      return 2;
    }
    ++removed;
  }
  std::printf("purged %zu entries\n", removed);
  return 0;
}

}  // namespace

void AddQuarantineCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<QuarantineOptions>();
  CLI::App* quarantine = app.add_subcommand(
      "quarantine",
      "Look at and undo what the scan changed: every file, registry value and process the scan deleted, "
      "rewrote, replaced or ended is recorded, with a copy of its bytes, in the quarantine folder "
      "($XDG_STATE_HOME/tarnkiller/quarantine or ~/.local/state/tarnkiller/quarantine).");
  quarantine->require_subcommand(1);
  quarantine->add_option("--quarantine", options->folder, "The quarantine folder (one a scan made)")
      ->type_name("DIR")
      ->configurable();

  CLI::App* list = quarantine->add_subcommand("list", "One line per entry: id, time, kind, action, size, SHA-256, path");
  list->add_flag("--json", options->json, "One JSON object per entry");
  list->add_option("--quarantine", options->folder, "The quarantine folder")->type_name("DIR");
  list->callback([options, &exitCode] { exitCode = List(*options); });

  CLI::App* restore = quarantine->add_subcommand(
      "restore", "Put entries back byte for byte, at their original place with their original mode");
  restore->add_option("ids", options->ids, "Entry ids")->required()->type_name("ID");
  restore->add_option("--to", options->to,
                      "Restore files below this folder instead, each at its original path made relative "
                      "(the drive letter as the first folder)")
      ->type_name("DIR");
  restore->add_flag("--force", options->force,
                    "Replace an existing file or value; needed too to restore what the worm put there");
  restore->add_option("--registry", options->registryFile, "The registry file a value is restored into")
      ->type_name("FILE");
  restore->add_option("--quarantine", options->folder, "The quarantine folder")->type_name("DIR");
  restore->callback([options, &exitCode] { exitCode = Restore(*options); });

  CLI::App* remove = quarantine->add_subcommand("delete", "Delete entries and their kept bytes");
  remove->add_option("ids", options->ids, "Entry ids")->required()->type_name("ID");
  remove->add_option("--quarantine", options->folder, "The quarantine folder")->type_name("DIR");
  remove->callback([options, &exitCode] { exitCode = Delete(*options); });

  CLI::App* purge = quarantine->add_subcommand(
      "purge", "Delete the entries older than a number of days, or every entry (--all; asked on a terminal)");
  CLI::Option* olderThan =
      purge->add_option("--older-than", options->olderThanDays, "Only entries older than DAYS days (0 or more)")
          ->type_name("DAYS");
  purge->add_flag("--all", options->all, "Every entry")->excludes(olderThan);
  purge->add_option("--quarantine", options->folder, "The quarantine folder")->type_name("DIR");
  purge->callback([options, &exitCode] { exitCode = Purge(*options); });
}

}  // namespace tk::cli
