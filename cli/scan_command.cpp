// tarnkiller scan: the whole scan sequence with a console owner.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <optional>
#include <map>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/console_owner.h"
#include "platform/file_system.h"
#include "platform/host_platform.h"
#include "scan/scan_engine.h"
#include "scan/scan_sequence.h"
#include "signatures/load_signatures.h"

namespace tk::cli {
namespace {

struct ScanOptions {
  std::vector<std::string> driveMappings;  // "X=DIR"
  std::vector<std::string> folders;        // mapped to C:, D:, ... in order
  std::string registryFile;                // the file-backed registry; empty for the default
  bool skipProcesses = false;              // leave running processes alone
  bool json = false;
};

std::atomic<bool>* gStopFlag = nullptr;

extern "C" void OnInterrupt(int) {
  if (gStopFlag != nullptr) gStopFlag->store(true);
}

std::string AbsoluteFolder(const std::string& folder) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
  return ec ? folder : canonical.string();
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
    drives[static_cast<char>(std::toupper(static_cast<unsigned char>(mapping[0])))] = AbsoluteFolder(mapping.substr(2));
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
    const char* prefix = std::getenv("WINEPREFIX");
    const char* home = std::getenv("HOME");
    std::string prefixPath = prefix && *prefix ? prefix : (home ? std::string(home) + "/.wine" : std::string());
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
  platform::HostOptions hostOptions;
  hostOptions.drives = targets->drives;
  if (!options.registryFile.empty()) hostOptions.registryFile = std::filesystem::absolute(options.registryFile).string();
  std::string error;
  auto host = platform::CreateHostPlatform(hostOptions, &error);
  if (!host) {
    std::fprintf(stderr, "tarnkiller: %s\n", error.c_str());
    return 2;
  }
  ScanEngine engine(host->Services());
  engine.walkRoots = targets->roots;
  if (options.skipProcesses) engine.services.processes = nullptr;
  ConsoleOptions consoleOptions;
  consoleOptions.json = options.json;
  consoleOptions.progressLine = !options.json && isatty(fileno(stderr));
  ConsoleOwner owner(consoleOptions, *engine.services.files, engine.reporter);
  LoadedSignatures signatures;
  if (!LoadSignatures(signatures, engine.services.text)) {
    std::fprintf(stderr, "tarnkiller: 初始化失败! the built-in signature sets cannot be loaded\n");
    return 2;
  }
  signatures.AttachTo(owner.Context());

  gStopFlag = &owner.Context().stopRequested;
  std::signal(SIGINT, OnInterrupt);
  owner.Context().scanRunning = true;
  RunScanSequence(engine, &owner);
  std::signal(SIGINT, SIG_DFL);
  gStopFlag = nullptr;
  return owner.Finish();
}

}  // namespace

void AddScanCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<ScanOptions>();
  const bool ownDrives = platform::HostHasOwnDrives();
  CLI::App* scan = app.add_subcommand(
      "scan",
      std::string("Scan for the Tarn worm and undo its work: terminate the processes it runs in, delete its "
                  "start-up registry value, delete its marker and autorun files, blank the frames it injects "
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
          "Exit code: 0 nothing found and everything examined, 1 something found, 2 usage or start-up error, "
          "3 nothing found but some processes or files could not be examined.");
  scan->add_option("--drive", options->driveMappings, "Map a drive letter to a folder, X=DIR (repeatable)");
  scan->add_option("folders", options->folders,
                   ownDrives ? "Folders to scan (none: every fixed drive)" : "Folders to scan as drives C:, D:, ...");
  if (!ownDrives) {  // a system with drives of its own cleans its own registry
    scan->add_option("--registry", options->registryFile,
                     "The file that holds the registry keys the scan cleans (default: "
                     "$XDG_STATE_HOME/tarnkiller/registry.reg or ~/.local/state/tarnkiller/registry.reg)");
  }
  scan->add_flag("--skip-processes", options->skipProcesses,
                 "Leave running processes alone: for a disk that is not the running system's");
  scan->add_flag("--json", options->json, "One JSON object per detection, then one for the summary");
  scan->callback([options, &exitCode] { exitCode = RunScan(*options); });
}

}  // namespace tk::cli
