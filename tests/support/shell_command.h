// Running a command line through the shell, for tests of the console program.
#pragma once

#include <string>

namespace tk::test {

struct ShellRun {
  int exitCode = -1;  // -1 when it could not be run or did not exit by itself
  std::string out;    // its standard output
};

// Runs `command` with /bin/sh and collects its standard output (redirect
// standard error in the command to see it too).
ShellRun RunShellCommand(const std::string& command);

}  // namespace tk::test
