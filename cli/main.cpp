// tarnkiller: the console front end of the scanner.
#include <CLI/CLI.hpp>

#include "cli/commands.h"

int main(int argc, char** argv) {
  CLI::App app{"tarnkiller: finds and removes the Tarn worm"};
  app.require_subcommand(1);
  int exitCode = 0;
  tk::cli::AddScanCommand(app, exitCode);
  tk::cli::AddSigCommand(app, exitCode);
  tk::cli::AddUnpackCommand(app, exitCode);
  tk::cli::AddImagesCommand(app, exitCode);
  tk::cli::AddIdentifyCommand(app, exitCode);
  tk::cli::AddQuarantineCommand(app, exitCode);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    return code == 0 ? 0 : 2;
  }
  return exitCode;
}
