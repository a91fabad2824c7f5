// tarnkiller identify: what the scan would do with each program (delete it,
// restore its host, or leave it), and what decided it.
#include <cstdio>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/input_file.h"
#include "cli/signature_choice.h"
#include "common/temp_names.h"
#include "infect/worm_identification.h"
#include "platform/file_system.h"
#include "platform/host_platform.h"
#include "platform/work_folder_lock.h"
#include "safety/quarantine_store.h"
#include "scan/known_sample_stage.h"
#include "scan/list_file.h"
#include "scan/executable_verdict.h"
#include "scan/scan_engine.h"
#include "signatures/load_signatures.h"

namespace tk::cli {
namespace {

struct IdentifyOptions {
  std::vector<std::string> files;
  bool json = false;
  SignatureChoice signatures;
};

// Both restoration outcomes read "infected", since a host is inside either way; kNone and
// kUnreadable fall through to "clean", though RunIdentify turns an unreadable course into an error
// line before any verdict is printed.
const char* VerdictWord(ExecutableCourse::Action action) {
  switch (action) {
    case ExecutableCourse::Action::kDelete: return "worm";
    case ExecutableCourse::Action::kRestore:
    case ExecutableCourse::Action::kTooManyLayers: return "infected";
    case ExecutableCourse::Action::kNone:
    case ExecutableCourse::Action::kUnreadable: break;
  }
  return "clean";
}

// What follows the path on an infected file's line, or on a worm's that was
// found behind an infection.
std::string CourseText(const ExecutableCourse& course) {
  // Singular only for exactly one: 1 gives "1 layer", while 0 or 3 give "0 layers" or "3 layers".
  const std::string layers = std::to_string(course.layers) + (course.layers == 1 ? " layer" : " layers");
  switch (course.action) {
    case ExecutableCourse::Action::kRestore:
      return "restore: host at offset " + std::to_string(course.hostOffset) + ", " +
             std::to_string(course.hostLength) + " bytes, " + layers;
    case ExecutableCourse::Action::kTooManyLayers:
      return "still infected after " + layers + " removed: the scan cannot restore it";
    case ExecutableCourse::Action::kDelete:
      // A worm found with no infection wrapped around it gets no fourth field, so its line has
      // just verdict, reason and path.
      if (course.layers == 0) return {};
      return "delete: what is left after " + layers + " removed is the worm (" + std::string(course.hostReason) +
             ")";
    case ExecutableCourse::Action::kNone:
    case ExecutableCourse::Action::kUnreadable: break;
  }
  return {};
}

// host_offset and host_length appear only for a restoration, while host_reason appears whenever
// the course carries one, as for a worm found behind layers.
nlohmann::json CourseJson(const std::string& file, const ExecutableCourse& course) {
  nlohmann::json row;
  row["path"] = file;
  row["verdict"] = VerdictWord(course.action);
  switch (course.action) {
    case ExecutableCourse::Action::kDelete: row["action"] = "delete"; break;
    case ExecutableCourse::Action::kRestore: row["action"] = "restore"; break;
    case ExecutableCourse::Action::kTooManyLayers: row["action"] = "restore-fails"; break;
    case ExecutableCourse::Action::kNone:
    case ExecutableCourse::Action::kUnreadable: row["action"] = nullptr; break;
  }
  // An empty reason becomes JSON null rather than "", matching the "-" of the text line.
  row["reason"] = course.reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(course.reason));
  row["layers"] = course.layers;
  if (course.action == ExecutableCourse::Action::kRestore) {
    row["host_offset"] = course.hostOffset;
    row["host_length"] = course.hostLength;
  }
  if (!course.hostReason.empty()) row["host_reason"] = std::string(course.hostReason);
  return row;
}

void PrintJson(const nlohmann::json& row) {
  // File names need not be UTF-8; invalid bytes are replaced rather than thrown on.
  std::fputs((row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
}

// Returns 2 on any start-up or read error, else 1 if any file was not clean, else 0. The
// signatures and known-sample table are ready before the first file is judged.
int RunIdentify(const IdentifyOptions& options) {
  std::string error;
  auto host = platform::CreateHostPlatform(platform::HostOptions{}, &error);
  if (!host) {
    std::fprintf(stderr, "tarnkiller: %s\n", error.c_str());
    return 2;
  }
  ScanEngine engine(host->Services());
  LoadedSignatures signatures;
  if (!LoadChosenSignatures(options.signatures, signatures, engine.services.text)) return 2;
  platform::FileSystem& files = *engine.services.files;
  // The worm files remembered by earlier scans count as known samples here too.
  ReadListFile(engine);
  // The table is built only after the list file has been read into the engine.
  BuildKnownSampleTable(engine);

  // The lock lives until RunIdentify returns, so it covers every use of workFile and hostFile and
  // the final Remove.
  auto lock = platform::LockWorkFolder(files.TempFolder(), &error);
  if (!lock) {
    std::fprintf(stderr, "tarnkiller: %s\n", error.c_str());
    return 2;
  }

  IdentifyContext context{files, engine.knownSamples, engine.candidateBuffer};
  // The same two work names serve every file in turn; each file's copies replace the previous
  // one's.
  const std::string workFile = WorkFileName(files.TempFolder());
  const std::string hostFile = workFile + ".host";
  bool anyFound = false;
  bool anyError = false;
  for (const std::string& file : options.files) {
    std::error_code ec;
    // The absolute path goes to FollowExecutable, while messages and rows show the name as the
    // user typed it.
    const std::string path = safety::Utf8FromPath(std::filesystem::absolute(safety::PathFromUtf8(file), ec));
    // The cheap check comes first: a missing file, a folder, something irregular or a file that
    // cannot be opened never reaches FollowExecutable.
    std::optional<std::string> why = WhyUnreadable(file);
    ExecutableCourse course;
    if (!why) {
      course = FollowExecutable(context, signatures.matcherA.get(), signatures.matcherB.get(), path, workFile,
                                hostFile);
      // FollowExecutable can still fail to open the file, and that case is reported exactly like
      // one WhyUnreadable caught.
      if (course.action == ExecutableCourse::Action::kUnreadable) why = "cannot be opened for reading";
    }
    // Every input gets a stderr line on failure and, with --json, an error row too, so the JSON
    // output has one object per file.
    if (why) {
      std::fprintf(stderr, "tarnkiller: %s: %s\n", file.c_str(), why->c_str());
      if (options.json) PrintJson({{"path", file}, {"error", *why}});
      anyError = true;
      continue;
    }
    // kTooManyLayers counts as found as well: only kNone leaves the exit code at 0.
    anyFound = anyFound || course.action != ExecutableCourse::Action::kNone;
    if (options.json) {
      PrintJson(CourseJson(file, course));
      continue;
    }
    // Tab-separated: verdict, reason or "-", path, then the course text only when there is one; a
    // clean file prints "clean\t-\tname".
    const std::string reason = course.reason.empty() ? "-" : std::string(course.reason);
    const std::string more = CourseText(course);
    std::printf("%s\t%s\t%s%s%s\n", VerdictWord(course.action), reason.c_str(), file.c_str(),
                more.empty() ? "" : "\t", more.c_str());
  }
  std::fflush(stdout);
  // The last file's unpacked or plain copy is not left in the work folder.
  files.Remove(UnpackedFileName(files.TempFolder()));
  // A read error outranks a finding: one unreadable file and one worm give 2, not 1.
  if (anyError) return 2;
  return anyFound ? 1 : 0;
}

}  // namespace

// The options live in a shared_ptr held by the callback, so they outlive this function until CLI11
// parses and fills them; exitCode is set only when identify runs.
void AddIdentifyCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<IdentifyOptions>();
  CLI::App* identify = app.add_subcommand(
      "identify",
      "Tell for each program what the scan would do with it. One line per file: the verdict, a tab, what "
      "decided it, a tab, the path. \"worm\": the scan deletes it; \"infected\": the worm wraps a host "
      "program, which the scan restores (a fourth field: the host's offset and length in the file and how many "
      "layers of infection come off); \"clean\": left alone (\"-\" for what decided). The reasons are "
      "known-sample, numbered-sections, packer-stub-entry, icon-heuristic, protector-section, "
      "disguised-archive, signatures-b, signatures-a and infection-trailer. The files are only read; what "
      "the restoration would make is worked out on copies in the work folder.\n"
      "A file that cannot be read (missing, a folder, not a regular file, no permission) gets an error line "
      "on standard error, never a verdict.\n"
      "Exit code: 0 all clean, 1 any is the worm or infected, 2 a file could not be read or a start-up error.");
  // At least one file is required, so the loop never runs empty.
  identify->add_option("files", options->files, "Files to judge")->required()->type_name("FILE");
  identify->add_flag("--json", options->json,
                     "One JSON object per file: path, verdict, action (delete, restore, restore-fails or null), "
                     "reason, layers, and for a restoration host_offset and host_length");
  AddSignatureOptions(*identify, options->signatures);
  identify->callback([options, &exitCode] { exitCode = RunIdentify(*options); });
}

}  // namespace tk::cli
