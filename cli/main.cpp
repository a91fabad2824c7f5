// tarnkiller: the console front end of the scanner.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <new>

#include "cli/commands.h"
#include "unpack/invalid_pe_notice.h"

int main(int argc, char** argv) {
  CLI::App app{"tarnkiller: finds and removes the Tarn worm"};
  app.require_subcommand(1);
  int exitCode = 0;
  tk::cli::AddScanCommand(app, exitCode);
  tk::cli::AddSigCommand(app, exitCode);
  tk::cli::AddUnpackCommand(app, exitCode);
  tk::cli::AddImagesCommand(app, exitCode);
  tk::cli::AddIdentifyCommand(app, exitCode);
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
