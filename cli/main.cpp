// tarnkiller: the console front end of the scanner.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <utility>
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

// Edit distance between two words (insertions, deletions, substitutions).
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The message for a word where a command must stand that names none: the
// nearest command (a small edit away, or the only one it begins), or the
// list of commands. Nothing when the words name commands as far as they go.
std::optional<std::string> UnknownCommandMessage(const CLI::App& app, int argc, char** argv) {
  const CLI::App* level = &app;
  std::string path;  // the commands named so far, each followed by a space
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.empty() || word[0] == '-') return std::nullopt;
    const std::vector<const CLI::App*> commands = level->get_subcommands([](const CLI::App*) { return true; });
    if (commands.empty()) return std::nullopt;
    const CLI::App* named = nullptr;
    for (const CLI::App* command : commands) {
      if (command->check_name(word)) named = command;
    }
    if (named != nullptr) {
      level = named;
      path += word + " ";
      continue;
    }
    if (level->get_require_subcommand_min() == 0) return std::nullopt;
    std::string names;
    const CLI::App* nearest = nullptr;
    size_t nearestDistance = SIZE_MAX;
    int beginning = 0;
    const CLI::App* begun = nullptr;
    for (const CLI::App* command : commands) {
      const std::string& name = command->get_name();
      names += (names.empty() ? "" : ", ") + name;
      const size_t distance = EditDistance(word, name);
      if (distance < nearestDistance) {
        nearestDistance = distance;
        nearest = command;
      }
      if (name.starts_with(word)) {
        ++beginning;
        begun = command;
      }
    }
    std::string message = "tarnkiller: unknown command \"" + path + word + "\"; ";
    if (nearest != nullptr && nearestDistance <= std::max<size_t>(2, word.size() / 3)) {
      message += "did you mean \"" + path + nearest->get_name() + "\"?";
    } else if (beginning == 1) {
      message += "did you mean \"" + path + begun->get_name() + "\"?";
    } else {
      message += "the commands are: " + names;
    }
    return message;
  }
  return std::nullopt;
}

// The value each option takes, as help shows it in place of CLI11's type
// ("TEXT", "FLOAT"): an option of one name takes one kind of value in every
// command.
constexpr std::pair<const char*, const char*> kValueNames[] = {
    {"--drive", "X=DIR"},       {"folders", "DIR"},       {"--registry", "FILE"},   {"--exclude", "GLOB"},
    {"--exclude-dir", "GLOB"},  {"--max-filesize", "SIZE"}, {"--quarantine", "DIR"}, {"--log", "FILE"},
    {"--to", "DIR"},            {"--older-than", "DAYS"}, {"ids", "ID"},           {"file", "FILE"},
    {"files", "FILE"},
};

void NameValues(CLI::App& command) {
  for (CLI::Option* option : command.get_options()) {
    if (option->get_type_size() == 0) continue;  // a flag
    for (const auto& [name, value] : kValueNames) {
      if (option->check_name(name)) option->type_name(value);
    }
  }
  for (CLI::App* sub : command.get_subcommands([](CLI::App*) { return true; })) NameValues(*sub);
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
  NameValues(app);
  if (auto message = UnknownCommandMessage(app, argc, argv)) {
    std::fprintf(stderr, "%s\n", message->c_str());
    return 2;
  }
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
