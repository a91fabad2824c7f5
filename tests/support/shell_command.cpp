// Shell commands for tests.
#include "tests/support/shell_command.h"

#include <sys/wait.h>

#include <cstdio>

namespace tk::test {

// Output is collected as raw bytes, so it can hold NULs and has no text conversion.
ShellRun RunShellCommand(const std::string& command) {
  ShellRun run;
  FILE* pipe = popen(command.c_str(), "r");
  // When popen fails, the run keeps exitCode -1 and empty output.
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int status = pclose(pipe);
  // A command that ends by a signal rather than by exiting reports -1, like one that never ran.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace tk::test
