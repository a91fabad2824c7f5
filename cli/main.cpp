// tarnkiller: the console front end of the scanner.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/win32/wide_path.h"
#endif

#include "cli/commands.h"
#include "common/crc32.h"
#include "platform/file_system.h"
#include "signatures/load_signatures.h"
#include "unpack/invalid_pe_notice.h"

namespace {

// The program's version, the engine's (built from the same sources) and the
// identity of each built-in signature set: its size in patterns and rules and
// the CRC-32 of its stored bytes.
std::string VersionText() {
  std::string text = "tarnkiller " TK_VERSION "\nengine " TK_VERSION "\n";
  struct SetId {
    const char* name;
    int resource;
  };
  for (const SetId& id : {SetId{"A", 130}, SetId{"B", 131}}) {
    auto stored = tk::ShippedSignatureResource(id.resource);
    auto set = stored ? tk::LoadSignatureSet(*stored, tk::ShippedSignatureKey()) : nullptr;
    char line[160];
    if (set) {
      std::snprintf(line, sizeof line, "signature set %s (resource %d): %u patterns, %u rules, crc32 %08x\n", id.name,
                    id.resource, set->patternCount(), set->ruleCount(),
                    tk::Crc32(*stored));
    } else {
      std::snprintf(line, sizeof line, "signature set %s (resource %d): cannot be loaded\n", id.name, id.resource);
    }
    text += line;
  }
  text += std::string("paths below a drive: ") + tk::platform::PathResolutionText();
  return text;
}

#ifdef _WIN32
// The arguments as UTF-8 from the wide command line, so that a folder named
// in any script reaches the scan as it is (the narrow ones are in the code
// page, with '?' for what it cannot spell). Output is UTF-8 too: the
// console is told so, and redirected output is UTF-8 as on other systems.
std::vector<std::string> Utf8Arguments() {
  SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 0; wide != nullptr && i < count; ++i) arguments.push_back(tk::platform::win32::Utf8FromWide(wide[i]));
  if (wide != nullptr) LocalFree(wide);
  return arguments;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  std::vector<std::string> utf8Arguments = Utf8Arguments();
  std::vector<char*> utf8Pointers;
  for (std::string& argument : utf8Arguments) utf8Pointers.push_back(argument.data());
  utf8Pointers.push_back(nullptr);
  if (!utf8Arguments.empty()) {
    argc = static_cast<int>(utf8Arguments.size());
    argv = utf8Pointers.data();
  }
#endif
  CLI::App app{"tarnkiller: finds and removes the Tarn worm"};
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionText, "Print the program, engine and signature-set versions");
  int exitCode = 0;
  tk::cli::AddScanCommand(app, exitCode);
  tk::cli::AddSigCommand(app, exitCode);
  tk::cli::AddUnpackCommand(app, exitCode);
  tk::cli::AddImagesCommand(app, exitCode);
  tk::cli::AddIdentifyCommand(app, exitCode);
  tk::cli::AddQuarantineCommand(app, exitCode);
  // Standard output carries result lines and JSON rows only.
  tk::SetInvalidPeNotice([] { std::fprintf(stderr, "tarnkiller: %s (invalid PE file)\n", tk::kInvalidPeTextUtf8); });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    return code == 0 ? 0 : 2;
  } catch (const std::bad_alloc&) {
    // Each file's work catches its own; this is the last line, so that the
    // program still ends with one of its own exit codes.
    std::fprintf(stderr, "tarnkiller: out of memory\n");
    return 2;
  }
  return exitCode;
}
