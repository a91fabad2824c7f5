// Test child processes.
#include "tests/support/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <utility>

// Passed to posix_spawn so the child gets the parent's environment.
extern char** environ;

namespace tk::test {

// The pipe's write end is dup2'd onto the child's stdout. dup2 clears close-on-exec on the copy,
// so only stdout reaches the program. Reading goes byte by byte until the first newline, and end
// of file or an error before one gives nullopt.
std::optional<ChildProcess> ChildProcess::Start(const std::string& program, const std::vector<std::string>& args) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never see end of file when the child exits
  // early.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return std::nullopt;
  }
  // The object exists before the wait so that every early return kills and reaps the child through
  // the destructor.
  ChildProcess child(pid);
  char c = 0;
  bool ready = false;
  for (;;) {
    ssize_t n = read(pipeFds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      ready = true;
      break;
    }
  }
  close(pipeFds[0]);
  if (!ready) return std::nullopt;
  return child;
}

// Each byte becomes two lowercase digits, high nibble first. For example, 0x3A becomes "3a".
std::optional<ChildProcess> ChildProcess::StartMarkerHost(const std::string& program, std::span<const uint8_t> image,
                                                          bool hole) {
  // The marker host takes its bytes as hexadecimal in its first argument.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : image) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  if (hole) return Start(program, {hex, "hole"});
  return Start(program, {hex});
}

// The source is left at -1, so its destructor neither kills nor waits.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

// Kills and then reaps, so no zombie is left behind. A moved-from or already-waited object has
// pid_ <= 0 and is skipped.
ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  WaitForSignal();
}

// Retries interrupted waits. pid_ becomes -1 even on failure, so the destructor never kills a
// reused pid.
int ChildProcess::WaitForSignal() {
  if (pid_ <= 0) return 0;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  pid_ = -1;
  if (done < 0) return 0;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace tk::test
