// The subcommands of the console front end. Each Add*Command registers its
// subcommand on the application and sets `exitCode` when it runs.
#pragma once

#include <CLI/CLI.hpp>

namespace tk::cli {

void AddScanCommand(CLI::App& app, int& exitCode);
void AddSigCommand(CLI::App& app, int& exitCode);
void AddUnpackCommand(CLI::App& app, int& exitCode);
void AddImagesCommand(CLI::App& app, int& exitCode);
void AddIdentifyCommand(CLI::App& app, int& exitCode);
void AddQuarantineCommand(CLI::App& app, int& exitCode);

}  // namespace tk::cli
