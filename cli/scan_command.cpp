// tarnkiller scan: the whole scan sequence with a console owner.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/console_owner.h"
#include "cli/glob_match.h"
#include "cli/input_file.h"
#include "cli/read_only_drives.h"
#include "cli/signature_choice.h"
#include "common/ascii_lower.h"
#include "platform/file_system.h"
#include "platform/host_platform.h"
#include "platform/read_only_volume.h"
#include "safety/guarded_services.h"
#include "safety/quarantine_store.h"
#include "safety/run_log.h"
#include "safety/safety_net.h"
#include "platform/work_folder_lock.h"
#include "scan/scan_engine.h"
#include "scan/scan_sequence.h"
#include "scan/state_files.h"
#ifndef _WIN32
#include "platform/posix/private_folder.h"
#endif
#include "signatures/load_signatures.h"

namespace tk::cli {
namespace {

struct ScanOptions {
  std::vector<std::string> driveMappings;  // "X=DIR"
  std::vector<std::string> folders;        // mapped to C:, D:, ... in order
  std::string registryFile;                // the registry to clean instead of the disk's or prefix's
  bool skipProcesses = false;              // leave running processes alone
  bool json = false;
  bool quiet = false;
  bool noSummary = false;
  std::vector<std::string> excludeFiles;  // globs
  std::vector<std::string> excludeDirs;   // globs
  std::string maxFileSize;                // "SIZE[K|M|G]", for pages
  bool reportOnly = false;     // change nothing; say what would be done
  std::string quarantine;      // the quarantine folder; empty for the default
  std::string logFile;         // append a record of the run here
  SignatureChoice signatures;  // the built-in sets unless an analyst's are named
};

// "1000", "25K", "25M", "2G" (powers of 1024); nothing when it is not a size.
std::optional<uint64_t> ParseSize(const std::string& text) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used, 10);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  unsigned shift = 0;
  if (used < text.size()) {
    if (used + 1 != text.size()) return std::nullopt;
    switch (std::toupper(static_cast<unsigned char>(text[used]))) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default: return std::nullopt;
    }
  }
  if (shift > 0 && value > (UINT64_MAX >> shift)) return std::nullopt;
  return static_cast<uint64_t>(value) << shift;
}

std::atomic<bool>* gStopFlag = nullptr;
std::atomic<int> gStopSignal{0};  // the first signal that asked the scan to stop

// Ctrl-C, and what `timeout`, systemd and a closed terminal send: each asks
// the scan to stop as Ctrl-C does, after the change under way.
constexpr int kStopSignals[] = {
    SIGINT,
    SIGTERM,
#ifdef SIGHUP
    SIGHUP,
#endif
};

extern "C" void OnStopSignal(int signal) {
  int none = 0;
  gStopSignal.compare_exchange_strong(none, signal);
  if (gStopFlag != nullptr) gStopFlag->store(true);
}

std::string AbsoluteFolder(const std::string& folder) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(safety::PathFromUtf8(folder), ec), ec);
  return ec ? folder : safety::Utf8FromPath(canonical);
}

// $WINEPREFIX, else ~/.wine.
std::string WinePrefixPath() {
  const char* prefix = std::getenv("WINEPREFIX");
  const char* home = std::getenv("HOME");
  return prefix && *prefix ? prefix : (home ? std::string(home) + "/.wine" : std::string());
}

// What a scan walks: drive letters mapped to folders, or, on a system with
// drives of its own, its drives (no mapping) and the folders given as
// themselves.
struct ScanTargets {
  std::vector<std::pair<char, std::string>> drives;
  std::vector<std::string> roots;
};

// Leaves out the files and folders the user named, in the walk and in every
// stage that looks for files by itself (the users' hives, a Wine prefix's
// user.reg). A pattern without "/" is matched against the name alone; one
// with "/" against the path below the scanned folder ("Users/alice") and
// against the whole path as the user knows it, both with "/" between names.
// Letters match without regard to case, as names on a Windows disk do.
// Asked from the threads that list the tree: it changes nothing once made.
class ExcludeFilter final : public PathFilter {
 public:
  ExcludeFilter(std::vector<std::string> filePatterns, std::vector<std::string> dirPatterns,
                const ScanTargets& targets)
      : filePatterns_(std::move(filePatterns)),
        dirPatterns_(std::move(dirPatterns)),
        drives_(targets.drives.begin(), targets.drives.end()),
        roots_(targets.roots) {
    // Where paths are written with backslashes, patterns may be too.
    if (platform::HostHasOwnDrives()) {
      for (auto* patterns : {&filePatterns_, &dirPatterns_}) {
        for (std::string& pattern : *patterns) std::replace(pattern.begin(), pattern.end(), '\\', '/');
      }
    }
  }

  bool empty() const { return filePatterns_.empty() && dirPatterns_.empty(); }

  bool Excludes(std::string_view path, bool isDirectory) override {
    const std::vector<std::string>& patterns = isDirectory ? dirPatterns_ : filePatterns_;
    if (patterns.empty()) return false;
    const size_t slash = path.find_last_of("\\/");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::optional<std::pair<std::string, std::string>> forms;  // whole, below
    for (const std::string& pattern : patterns) {
      if (pattern.find('/') == std::string::npos) {
        if (GlobMatch(pattern, name)) return true;
        continue;
      }
      if (!forms) forms = Forms(path);
      if (GlobMatch(pattern, forms->first)) return true;
      if (!forms->second.empty() && GlobMatch(pattern, forms->second)) return true;
    }
    return false;
  }

 private:
  static std::string Slashed(std::string_view text) {
    std::string slashed(text);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return slashed;
  }

  // The whole path as the user knows it and the path below the scanned
  // folder (empty for a host path outside the drives).
  std::pair<std::string, std::string> Forms(std::string_view path) const {
    if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return {std::string(path), {}};
    const std::string below = Slashed(path.substr(3));
    for (const std::string& root : roots_) {
      const std::string slashedRoot = Slashed(root);
      const std::string slashedPath = Slashed(path);
      const std::string prefix = slashedRoot.ends_with('/') ? slashedRoot : slashedRoot + "/";
      if (slashedPath.size() > prefix.size() && AsciiLowerCopy(slashedPath.substr(0, prefix.size())) ==
                                                    AsciiLowerCopy(prefix)) {
        return {slashedPath, slashedPath.substr(prefix.size())};
      }
    }
    const auto drive = drives_.find(static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))));
    if (drive == drives_.end()) return {Slashed(path), below};
    std::string whole = drive->second;
    if (!whole.ends_with('/')) whole += '/';
    return {whole + below, below};
  }

  std::vector<std::string> filePatterns_;
  std::vector<std::string> dirPatterns_;
  std::map<char, std::string> drives_;
  std::vector<std::string> roots_;
};

// Whether `inner` is `outer` or lies below it (both absolute, as
// AbsoluteFolder makes them).
bool SameOrInside(const std::string& inner, const std::string& outer) {
  const bool anyCase = platform::HostHasOwnDrives();
  std::string a = anyCase ? AsciiLowerCopy(inner) : inner;
  std::string b = anyCase ? AsciiLowerCopy(outer) : outer;
  if (anyCase) {
    std::replace(a.begin(), a.end(), '\\', '/');
    std::replace(b.begin(), b.end(), '\\', '/');
  }
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  if (a == b) return true;
  if (b == "/") return a.starts_with('/');
  return a.size() > b.size() && a.starts_with(b) && a[b.size()] == '/';
}

// Keeps each folder once: one given twice, or inside another given folder,
// is walked with that folder (and said on standard error). `folders` are
// absolute; the first of two equal folders stays.
template <typename Item, typename FolderOf>
std::vector<Item> WalkedOnce(std::vector<Item> items, FolderOf folderOf) {
  std::vector<Item> kept;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& folder = folderOf(items[i]);
    std::optional<size_t> within;
    for (size_t j = 0; j < items.size() && !within; ++j) {
      if (j == i) continue;
      const std::string& other = folderOf(items[j]);
      // Of two equal folders the first stays; a folder inside another goes.
      const bool equal = SameOrInside(folder, other) && SameOrInside(other, folder);
      if (equal ? j < i : SameOrInside(folder, other)) within = j;
    }
    if (within) {
      std::fprintf(stderr, "tarnkiller: \"%s\" is walked once, with \"%s\"\n", folder.c_str(),
                   folderOf(items[*within]).c_str());
      continue;
    }
    kept.push_back(items[i]);  // the others are still compared with it
  }
  return kept;
}

// The targets to scan, or nothing after printing why.
std::optional<ScanTargets> ChooseTargets(const ScanOptions& options) {
  for (const std::string& mapping : options.driveMappings) {
    if (mapping.size() < 3 || mapping[1] != '=') continue;  // said below
    if (auto why = WhyNotAFolder(mapping.substr(2))) {
      std::fprintf(stderr, "tarnkiller: --drive %s: %s\n", mapping.c_str(), why->c_str());
      return std::nullopt;
    }
  }
  for (const std::string& folder : options.folders) {
    if (auto why = WhyNotAFolder(folder)) {
      std::fprintf(stderr, "tarnkiller: %s: %s\n", folder.c_str(), why->c_str());
      return std::nullopt;
    }
  }
  if (platform::HostHasOwnDrives() && options.driveMappings.empty()) {
    ScanTargets targets;
    for (const std::string& folder : options.folders) targets.roots.push_back(AbsoluteFolder(folder));
    targets.roots = WalkedOnce(std::move(targets.roots), [](const std::string& root) -> const std::string& {
      return root;
    });
    return targets;
  }
  // Every folder given, mapped ones first; a letter of 0 is given in order below.
  std::vector<std::pair<char, std::string>> given;
  for (const std::string& mapping : options.driveMappings) {
    if (mapping.size() < 3 || mapping[1] != '=' || !std::isalpha(static_cast<unsigned char>(mapping[0]))) {
      std::fprintf(stderr, "tarnkiller: --drive takes LETTER=FOLDER, not \"%s\"\n", mapping.c_str());
      return std::nullopt;
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(mapping[0])));
    if (letter == 'A' || letter == 'B') {
      std::fprintf(stderr, "tarnkiller: --drive %c= cannot be scanned: drives A: and B: are never walked; use C: to Z:\n",
                   letter);
      return std::nullopt;
    }
    for (const auto& [taken, folder] : given) {
      if (taken == letter) {
        std::fprintf(stderr, "tarnkiller: --drive %c= is given twice (\"%s\" and \"%s\"); map each letter once\n",
                     letter, folder.c_str(), mapping.substr(2).c_str());
        return std::nullopt;
      }
    }
    given.emplace_back(letter, AbsoluteFolder(mapping.substr(2)));
  }
  for (const std::string& folder : options.folders) given.emplace_back('\0', AbsoluteFolder(folder));
  given = WalkedOnce(std::move(given), [](const std::pair<char, std::string>& item) -> const std::string& {
    return item.second;
  });
  std::map<char, std::string> drives;
  for (const auto& [letter, folder] : given) {
    if (letter != '\0') drives[letter] = folder;
  }
  char next = 'C';
  for (const auto& [letter, folder] : given) {
    if (letter != '\0') continue;
    while (next <= 'Z' && drives.count(next)) ++next;
    if (next > 'Z') {
      std::fprintf(stderr, "tarnkiller: more folders than drive letters C: to Z:\n");
      return std::nullopt;
    }
    drives[next++] = folder;
  }
  if (drives.empty()) {
    std::string prefixPath = WinePrefixPath();
    auto wineDrives = platform::WinePrefixDrives(prefixPath);
    if (wineDrives.empty()) {
      std::fprintf(stderr,
                   "tarnkiller: no Wine prefix with drives at \"%s\"; pass the folders to scan "
                   "(tarnkiller scan DIR...) or map drives with --drive X=DIR\n",
                   prefixPath.c_str());
      return std::nullopt;
    }
    return ScanTargets{wineDrives, {}};
  }
  return ScanTargets{{drives.begin(), drives.end()}, {}};
}

// The drives whose file system is mounted read-only.
std::set<char> ReadOnlyLetters(const ScanTargets& targets, platform::FileSystem& files) {
  std::set<char> letters;
  for (const auto& [letter, folder] : targets.drives) {
    if (platform::OnReadOnlyVolume(folder)) letters.insert(letter);
  }
  if (platform::HostHasOwnDrives()) {
    // Only the drives the walk takes: an empty removable drive is never asked.
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
      const std::string root{letter, ':', '\\'};
      if (files.DriveTypeOf(root) == platform::DriveType::kFixed && platform::OnReadOnlyVolume(root)) {
        letters.insert(letter);
      }
    }
  }
  return letters;
}

int RunScan(const ScanOptions& options) {
  auto targets = ChooseTargets(options);
  if (!targets) return 2;
  std::optional<uint64_t> maxPageSize = UINT64_MAX;
  if (!options.maxFileSize.empty()) maxPageSize = ParseSize(options.maxFileSize);
  if (!maxPageSize) {
    std::fprintf(stderr, "tarnkiller: --max-filesize takes a size such as 1000, 512K, 25M or 2G, not \"%s\"\n",
                 options.maxFileSize.c_str());
    return 2;
  }
  // The log goes into a folder that is there: a mistyped one is not made.
  if (!options.logFile.empty()) {
    const std::filesystem::path logPath = std::filesystem::absolute(safety::PathFromUtf8(options.logFile));
    std::error_code ec;
    if (!std::filesystem::is_directory(logPath.parent_path(), ec)) {
      std::fprintf(stderr, "tarnkiller: --log %s: no such folder: %s\n", options.logFile.c_str(),
                   safety::Utf8FromPath(logPath.parent_path()).c_str());
      return 2;
    }
  }
  ExcludeFilter excluded(options.excludeFiles, options.excludeDirs, *targets);
  platform::HostOptions hostOptions;
  hostOptions.drives = targets->drives;
  if (!excluded.empty()) {
    hostOptions.excluded = [&excluded](std::string_view path, bool isDirectory) {
      return excluded.Excludes(path, isDirectory);
    };
  }
  hostOptions.diskFolders = targets->roots;
  if (!options.registryFile.empty()) hostOptions.registryFile =
        safety::Utf8FromPath(std::filesystem::absolute(safety::PathFromUtf8(options.registryFile)));
  // With no folder given the drives are the Wine prefix's, and so is the
  // registry; a system with drives of its own cleans its own registry.
  if (options.folders.empty() && options.driveMappings.empty() && !platform::HostHasOwnDrives()) {
    hostOptions.winePrefix = WinePrefixPath();
  }
  std::string error;
  auto host = platform::CreateHostPlatform(hostOptions, &error);
  if (!host) {
    std::fprintf(stderr, "tarnkiller: %s\n", error.c_str());
    return 2;
  }
  platform::Services hostServices = host->Services();
  if (options.skipProcesses) hostServices.processes = nullptr;
  // Before anything is opened or written: a run refused here leaves no trace
  // in the state folder, the work folder or the log of the run it yields to.
  auto lock = platform::LockRun(hostServices.files->TempFolder(), hostServices.files->StateFolder(), &error);
  if (!lock) {
    std::fprintf(stderr, "tarnkiller: %s\n", error.c_str());
    return 2;
  }

  // Every change goes through the safety net: report-only answers without
  // changing anything, otherwise each change is kept in the quarantine first.
  const std::string quarantineFolder =
      options.quarantine.empty() ? platform::DefaultQuarantineFolder() : options.quarantine;
  std::optional<safety::QuarantineStore> store;
  if (!options.reportOnly) {
    if (quarantineFolder.empty()) {
      std::fputs(platform::HostHasOwnDrives()
                     ? "tarnkiller: no quarantine folder: give --quarantine DIR, or set ProgramData (LOCALAPPDATA "
                       "without administrator rights)\n"
                     : "tarnkiller: no quarantine folder: give --quarantine DIR, or set XDG_STATE_HOME or HOME\n",
                 stderr);
      return 2;
    }
    // The state folder is checked as the quarantine is: another user's, or
    // one others may write, is refused and said, never dropped silently.
    if (hostServices.files->StateFolder().empty()) {
      std::string why = "the state folder cannot be made this user's alone";
#ifndef _WIN32
      platform::posix::MakePrivateStateFolder(&why);
#endif
      std::fprintf(stderr, "tarnkiller: %s: nothing was changed (--report-only still reports)\n", why.c_str());
      return 2;
    }
    // Without administrator rights the undo lives in the user's own folder:
    // said, so that the user looks for it there.
    if (options.quarantine.empty() && !platform::UsersOwnDataFolder().empty()) {
      std::fprintf(stderr, "tarnkiller: not an administrator: the quarantine is this user's own, in %s\n",
                   quarantineFolder.c_str());
    }
    store = safety::QuarantineStore::Open(safety::PathFromUtf8(quarantineFolder), &error);
    if (!store) {
      std::fprintf(stderr, "tarnkiller: %s: nothing was changed (--report-only still reports)\n", error.c_str());
      return 2;
    }
  }
  safety::SafetyNet net(options.reportOnly ? safety::NetMode::kReportOnly : safety::NetMode::kQuarantine,
                        store ? &*store : nullptr, *hostServices.files);
  for (std::string& path : ScanStateFiles(*hostServices.files)) net.AddStatePath(std::move(path));
  if (!quarantineFolder.empty()) net.SetHiddenFolder(AbsoluteFolder(quarantineFolder));
  safety::GuardedServices guarded(hostServices, net);

  std::unique_ptr<safety::RunLog> log;
  if (!options.logFile.empty()) {
    log = safety::RunLog::Open(safety::PathFromUtf8(options.logFile), 0, &error);
    if (!log) {
      std::fprintf(stderr, "tarnkiller: %s\n", error.c_str());
      return 2;
    }
    std::string drivesText;
    for (const auto& [letter, folder] : targets->drives) {
      drivesText += std::string(" ") + letter + ":=\"" + folder + "\"";
    }
    for (const std::string& root : targets->roots) drivesText += " folder=\"" + root + "\"";
    log->Line("start", std::string(options.reportOnly ? "mode=report-only" : "mode=quarantine quarantine=\"" +
                                                                                    quarantineFolder + "\"") +
                           drivesText);
  }

  platform::Services services = guarded.services();
  // A preview says up front that its changes would fail on a drive mounted
  // read-only, as they would in a real run.
  std::optional<ReadOnlyDrives> readOnlyDrives;
  if (options.reportOnly) {
    std::set<char> letters = ReadOnlyLetters(*targets, *hostServices.files);
    if (!letters.empty()) services.files = &readOnlyDrives.emplace(*services.files, std::move(letters));
  }
  ScanEngine engine(services);
  engine.walkRoots = targets->roots;
  if (!excluded.empty()) engine.excluded = &excluded;
  engine.maxPageSize = *maxPageSize;
  ConsoleOptions consoleOptions;
  consoleOptions.json = options.json;
  consoleOptions.quiet = options.quiet;
  consoleOptions.summary = !options.noSummary;
  consoleOptions.progressLine = !options.json && !options.quiet && isatty(fileno(stderr));
  consoleOptions.reportOnly = options.reportOnly;
  ConsoleOwner owner(consoleOptions, *engine.services.files, engine.reporter);
  owner.Watch(net, log.get());
  LoadedSignatures signatures;
  if (!LoadChosenSignatures(options.signatures, signatures, engine.services.text)) {
    std::fprintf(stderr, "tarnkiller: 初始化失败!\n");
    return 2;
  }
  owner.Context().UseSignatures(signatures);

  gStopFlag = &owner.Context().stopRequested;
  for (int signal : kStopSignals) std::signal(signal, OnStopSignal);
  owner.Context().scanRunning = true;
  RunScanSequence(engine, &owner);
  // A signal from here on ends the process at once, as by default.
  for (int signal : kStopSignals) std::signal(signal, SIG_DFL);
  gStopFlag = nullptr;
  owner.SetStopSignal(gStopSignal.load());
  return owner.Finish();
}

}  // namespace

void AddScanCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<ScanOptions>();
  const bool ownDrives = platform::HostHasOwnDrives();
  CLI::App* scan = app.add_subcommand(
      "scan",
      std::string("Scan for the Tarn worm and undo its work: END the processes it runs in (every process the scan "
                  "may read is read; use --skip-processes for a disk that is not the running system's), delete "
                  "its start-up registry value, delete its marker and autorun files, blank the frames it injects "
                  "into web pages, delete worm programs and restore infected ones.\n") +
          (ownDrives ? "With no folder every fixed drive (C: to Z:) is scanned; folders given are scanned as "
                       "themselves. The registry cleaned is this system's (the current user's start-up value "
                       "\"load\"), and the users' hives of a Windows disk given as a folder (not the running one's).\n"
                     : "Folders given are scanned as drives C:, D:, ... in order; with none, the drives of the "
                       "Wine prefix ($WINEPREFIX, else ~/.wine) are scanned, except a drive that maps the whole "
                       "file system.\n") +
          "Symbolic links and junctions to directories are not followed.\n" +
          (ownDrives ? "Processes the system refuses to open (protected processes; other users' without "
                       "administrator rights) are counted and reported.\n"
                     : "Processes whose memory may not be read (other users' processes, the kernel's ptrace "
                       "restrictions) are counted and reported; running as root, or with CAP_SYS_PTRACE, reads "
                       "them.\n") +
          "Files whose data is not on the disk (cloud or offline files) are reported, not opened.\n"
          "Exit code: 0 nothing found and everything examined, 1 found and every change done, 2 usage or start-up "
          "error, 3 found but a change failed or places (files, folders, processes) could not be examined, 130 "
          "stopped by the user (Ctrl-C), 143 and 129 stopped by SIGTERM and SIGHUP.");
  scan->add_option("--drive", options->driveMappings,
                   "Map a drive letter C to Z to a folder, X=DIR (one per use; repeatable)")
      ->allow_extra_args(false);
  scan->add_option("folders", options->folders,
                   ownDrives ? "Folders to scan (none: every fixed drive)" : "Folders to scan as drives C:, D:, ...");
  if (!ownDrives) {  // a system with drives of its own cleans its own registry
    scan->add_option("--registry", options->registryFile,
                     "The registry to clean instead of the users' hives on the folders given (or the Wine "
                     "prefix's user.reg): a .reg export (REGEDIT4, or version 5.00 in UTF-16), Wine's registry "
                     "file or a hive");
  }
  scan->add_flag("--skip-processes", options->skipProcesses,
                 "Leave running processes alone: for a disk that is not the running system's");
  scan->add_flag("--json", options->json,
                 "One JSON object per detection and per place not examined, then one for the summary");
  scan->add_flag("-q,--quiet", options->quiet, "Print only detections, places not examined and errors");
  scan->add_flag("--no-summary", options->noSummary, "Leave out the summary at the end");
  scan->add_option("--exclude", options->excludeFiles,
                   "Leave out files whose name (or, with a /, whose path below the scanned folder or whole path) "
                   "matches GLOB, without regard to case; also the users' hives and a Wine prefix's user.reg "
                   "(repeatable)")
      ->allow_extra_args(false);
  scan->add_option("--exclude-dir", options->excludeDirs,
                   "Leave out folders whose name (or, with a /, whose path below the scanned folder or whole path) "
                   "matches GLOB, without regard to case (repeatable)")
      ->allow_extra_args(false);
  scan->add_option("--max-filesize", options->maxFileSize,
                   "Web pages larger than SIZE (bytes, or with K, M, G) are not read; each is reported as skipped");
  scan->add_flag("--report-only", options->reportOnly,
                 "Change nothing (files, registry, processes, the list file): print each detection with what the "
                 "scan would have done");
  scan->add_option("--quarantine", options->quarantine,
                   ownDrives ? "Keep a copy of everything changed in this folder (default: "
                               "%ProgramData%\\TarnKiller\\Quarantine)"
                             : "Keep a copy of everything changed in this folder (default: "
                               "$XDG_STATE_HOME/tarnkiller/quarantine or ~/.local/state/tarnkiller/quarantine)");
  scan->add_option("--log", options->logFile,
                   "Append a plain-text record of the run to this file (in a folder that exists)");
  AddSignatureOptions(*scan, options->signatures);
  scan->callback([options, &exitCode] { exitCode = RunScan(*options); });
}

}  // namespace tk::cli
