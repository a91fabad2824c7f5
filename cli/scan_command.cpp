// tarnkiller scan: the whole scan sequence with a console owner.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/console_owner.h"
#include "cli/glob_match.h"
#include "cli/input_file.h"
#include "cli/signature_choice.h"
#include "platform/file_system.h"
#include "platform/host_platform.h"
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

// Leaves out the files and folders the user named. A pattern with a "/" is
// matched against the whole path as the user knows it, any other against the
// name alone.
class ExcludeFilter final : public PathFilter {
 public:
  ExcludeFilter(platform::FileSystem& files, std::vector<std::string> filePatterns,
                std::vector<std::string> dirPatterns)
      : files_(files), filePatterns_(std::move(filePatterns)), dirPatterns_(std::move(dirPatterns)) {}

  bool empty() const { return filePatterns_.empty() && dirPatterns_.empty(); }

  bool Excludes(std::string_view path, bool isDirectory) override {
    const std::vector<std::string>& patterns = isDirectory ? dirPatterns_ : filePatterns_;
    if (patterns.empty()) return false;
    const size_t slash = path.find_last_of('\\');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string shown;
    for (const std::string& pattern : patterns) {
      if (pattern.find('/') == std::string::npos) {
        if (GlobMatch(pattern, name)) return true;
        continue;
      }
      if (shown.empty()) shown = files_.DisplayPath(path);
      if (GlobMatch(pattern, shown)) return true;
    }
    return false;
  }

 private:
  platform::FileSystem& files_;
  std::vector<std::string> filePatterns_;
  std::vector<std::string> dirPatterns_;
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

extern "C" void OnInterrupt(int) {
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
    return targets;
  }
  std::map<char, std::string> drives;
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
    drives[letter] = AbsoluteFolder(mapping.substr(2));
  }
  char next = 'C';
  for (const std::string& folder : options.folders) {
    while (next <= 'Z' && drives.count(next)) ++next;
    if (next > 'Z') {
      std::fprintf(stderr, "tarnkiller: more folders than drive letters C: to Z:\n");
      return std::nullopt;
    }
    drives[next++] = AbsoluteFolder(folder);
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
  platform::HostOptions hostOptions;
  hostOptions.drives = targets->drives;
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
                     ? "tarnkiller: no quarantine folder: give --quarantine DIR, or set ProgramData\n"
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

  ScanEngine engine(guarded.services());
  engine.walkRoots = targets->roots;
  ExcludeFilter excluded(*engine.services.files, options.excludeFiles, options.excludeDirs);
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
  std::signal(SIGINT, OnInterrupt);
  owner.Context().scanRunning = true;
  RunScanSequence(engine, &owner);
  std::signal(SIGINT, SIG_DFL);
  gStopFlag = nullptr;
  return static_cast<int>(owner.Finish());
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
                       "\"load\").\n"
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
          "stopped by the user.");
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
                   "Leave out files whose name (or, with a /, whose path) matches GLOB (repeatable)")
      ->allow_extra_args(false);
  scan->add_option("--exclude-dir", options->excludeDirs,
                   "Leave out folders whose name (or, with a /, whose path) matches GLOB (repeatable)")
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
  scan->add_option("--log", options->logFile, "Append a plain-text record of the run to this file");
  AddSignatureOptions(*scan, options->signatures);
  scan->callback([options, &exitCode] { exitCode = RunScan(*options); });
}

}  // namespace tk::cli
