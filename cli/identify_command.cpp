// tarnkiller identify: whether each file is the worm, and what decided it.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/input_file.h"
#include "common/temp_names.h"
#include "infect/worm_identification.h"
#include "platform/file_system.h"
#include "platform/host_platform.h"
#include "platform/work_folder_lock.h"
#include "safety/quarantine_store.h"
#include "scan/known_sample_stage.h"
#include "scan/list_file.h"
#include "scan/scan_engine.h"
#include "signatures/load_signatures.h"

namespace tk::cli {
namespace {

struct IdentifyOptions {
  std::vector<std::string> files;
};

int RunIdentify(const IdentifyOptions& options) {
  std::string error;
  auto host = platform::CreateHostPlatform(platform::HostOptions{}, &error);
  if (!host) {
    std::fprintf(stderr, "tarnkiller: %s\n", error.c_str());
    return 2;
  }
  ScanEngine engine(host->Services());
  LoadedSignatures signatures;
  if (!LoadSignatures(signatures, engine.services.text)) {
    std::fprintf(stderr, "tarnkiller: the built-in signature sets cannot be loaded\n");
    return 2;
  }
  platform::FileSystem& files = *engine.services.files;
  // The worm files remembered by earlier scans count as known samples here too.
  ReadListFile(engine);
  BuildKnownSampleTable(engine);

  auto lock = platform::LockWorkFolder(files.TempFolder(), &error);
  if (!lock) {
    std::fprintf(stderr, "tarnkiller: %s\n", error.c_str());
    return 2;
  }

  IdentifyContext context{files, engine.knownSamples, engine.candidateBuffer};
  bool anyWorm = false;
  bool anyError = false;
  for (const std::string& file : options.files) {
    std::error_code ec;
    const std::string path = safety::Utf8FromPath(std::filesystem::absolute(safety::PathFromUtf8(file), ec));
    if (auto why = WhyUnreadable(file)) {
      std::fprintf(stderr, "tarnkiller: %s: %s\n", file.c_str(), why->c_str());
      anyError = true;
      continue;
    }
    const WormEvidence evidence =
        IdentifyWorm(context, signatures.matcherA.get(), signatures.matcherB.get(), path);
    const bool worm = evidence != WormEvidence::kNone;
    anyWorm = anyWorm || worm;
    std::printf("%s\t%s\t%s\n", worm ? "worm" : "clean", WormEvidenceName(evidence), file.c_str());
  }
  std::fflush(stdout);
  // The last file's unpacked or plain copy is not left in the work folder.
  files.Remove(UnpackedFileName(files.TempFolder()));
  if (anyError) return 2;
  return anyWorm ? 1 : 0;
}

}  // namespace

void AddIdentifyCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<IdentifyOptions>();
  CLI::App* identify = app.add_subcommand(
      "identify",
      "Tell for each file whether it is the Tarn worm. One line per file: \"worm\" or \"clean\", a tab, what "
      "decided it (known-sample, numbered-sections, packer-stub-entry, icon-heuristic, protector-section, "
      "disguised-archive, signatures-b, signatures-a; \"-\" for clean), a tab, the path. Files outside 16 to "
      "192 KiB are never the worm. The files are only read.\n"
      "A file that cannot be read (missing, a folder, not a regular file, no permission) gets an error line "
      "on standard error, never a verdict.\n"
      "Exit code: 0 all clean, 1 any is the worm, 2 a file could not be read or a start-up error.");
  identify->add_option("files", options->files, "Files to judge")->required();
  identify->callback([options, &exitCode] { exitCode = RunIdentify(*options); });
}

}  // namespace tk::cli
