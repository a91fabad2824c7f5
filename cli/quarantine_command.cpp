// tarnkiller quarantine: list, restore, delete and purge what the scan kept.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "common/ascii_lower.h"
#include "platform/host_platform.h"
#include "platform/registry.h"
#include "safety/guarded_services.h"
#include "safety/quarantine_store.h"
#include "scan/dispatch_file.h"

namespace tk::cli {
namespace {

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
};

const char* KindText(EntryKind kind) {
  switch (kind) {
    case EntryKind::kFile: return "file";
    case EntryKind::kRegistryValue: return "registry";
    case EntryKind::kProcess: return "process";
  }
  return "file";
}

std::optional<QuarantineStore> OpenStore(const QuarantineOptions& options) {
  const std::string folder = options.folder.empty() ? platform::DefaultQuarantineFolder() : options.folder;
  if (folder.empty()) {
    std::fprintf(stderr, "tarnkiller: no quarantine folder: give --quarantine DIR, or set XDG_STATE_HOME or HOME\n");
    return std::nullopt;
  }
  std::string error;
  auto store = QuarantineStore::Open(safety::PathFromUtf8(folder), &error);
  if (!store) std::fprintf(stderr, "tarnkiller: %s\n", error.c_str());
  return store;
}

// Whether putting the entry back would put the worm back: a program the scan
// deleted or restored (the worm, or a program it had infected), an autorun
// file, the start-up entry.
bool BringsBackTheWorm(const QuarantineEntry& entry) {
  if (entry.kind == EntryKind::kRegistryValue) return true;
  const FileKind kind = ClassifyPath(AsciiLowerCopy(entry.scanPath));
  return kind == FileKind::kExecutable || kind == FileKind::kAutorun;
}

// The path a file entry goes back to; an entry with no record has only a
// name made from its id.
std::string RestoredName(const QuarantineEntry& entry) {
  return entry.recoverable ? "recovered-" + entry.id : entry.path;
}

int List(const QuarantineOptions& options) {
  auto store = OpenStore(options);
  if (!store) return 2;
  size_t skipped = 0;
  for (const QuarantineEntry& entry : store->List(&skipped)) {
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
  for (const std::string& id : options.ids) {
    auto entry = store->Find(id);
    std::string error;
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
    } else {
      std::filesystem::path target = safety::PathFromUtf8(RestoredName(*entry));
      if (!options.to.empty()) target = safety::PathFromUtf8(options.to) / target.filename();
      if (!store->RestoreFile(*entry, target, options.force, &error) && error.empty()) {
        error = "the file cannot be restored";
      }
    }
    if (!error.empty()) {
      std::fprintf(stderr, "tarnkiller: %s\n", error.c_str());
      exitCode = 2;
      continue;
    }
    std::string removeError;
    store->Remove(id, &removeError);
    std::printf("restored %s: %s\n", id.c_str(),
                options.to.empty() || entry->kind != EntryKind::kFile
                    ? entry->path.c_str()
                    : safety::Utf8FromPath(safety::PathFromUtf8(options.to) /
                                           safety::PathFromUtf8(RestoredName(*entry)).filename())
                          .c_str());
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

int Purge(const QuarantineOptions& options) {
  auto store = OpenStore(options);
  if (!store) return 2;
  const int64_t now = safety::NowUtc();
  size_t removed = 0;
  for (const QuarantineEntry& entry : store->List()) {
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
  quarantine->add_option("--quarantine", options->folder, "The quarantine folder")->configurable();

  CLI::App* list = quarantine->add_subcommand("list", "One line per entry: id, time, kind, action, size, SHA-256, path");
  list->add_flag("--json", options->json, "One JSON object per entry");
  list->add_option("--quarantine", options->folder, "The quarantine folder");
  list->callback([options, &exitCode] { exitCode = List(*options); });

  CLI::App* restore = quarantine->add_subcommand(
      "restore", "Put entries back byte for byte, at their original place with their original mode");
  restore->add_option("ids", options->ids, "Entry ids")->required();
  restore->add_option("--to", options->to, "Restore files into this folder instead");
  restore->add_flag("--force", options->force,
                    "Replace an existing file or value; needed too to restore what the worm put there");
  restore->add_option("--registry", options->registryFile, "The registry file a value is restored into");
  restore->add_option("--quarantine", options->folder, "The quarantine folder");
  restore->callback([options, &exitCode] { exitCode = Restore(*options); });

  CLI::App* remove = quarantine->add_subcommand("delete", "Delete entries and their kept bytes");
  remove->add_option("ids", options->ids, "Entry ids")->required();
  remove->add_option("--quarantine", options->folder, "The quarantine folder");
  remove->callback([options, &exitCode] { exitCode = Delete(*options); });

  CLI::App* purge = quarantine->add_subcommand("purge", "Delete every entry, or those older than a number of days");
  purge->add_option("--older-than", options->olderThanDays, "Only entries older than DAYS days");
  purge->add_option("--quarantine", options->folder, "The quarantine folder");
  purge->callback([options, &exitCode] { exitCode = Purge(*options); });
}

}  // namespace tk::cli
