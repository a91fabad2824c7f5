/*
 * Serves a Wine prefix's current-user registry by sending each operation either to the prefix's
 * running Wine server or straight to user.reg through the file registry. WineServerRuns decides on
 * every call by asking whether a lock is held on the server's lock file, which is named after the
 * prefix folder's device and inode. WineServerKey keeps only the prefix and the full key name, and
 * runs "reg query", "reg add" or "reg delete" for each call. Requests for the local-machine root
 * get null.
 */
#include "platform/posix/wine_prefix_registry.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/ascii_lower.h"
#include "platform/posix/file_registry.h"

// The parent's environment is copied into the child's, with WINEPREFIX and WINEDEBUG replaced.
extern char** environ;

namespace tk::platform::posix {
namespace {

// The Wine that runs the prefix's programs: TK_WINE when set, else the
// system's 64-bit loader, else the first wine64 or wine on the path.
std::string WineProgram() {
  if (const char* chosen = std::getenv("TK_WINE"); chosen && *chosen) return chosen;
  if (access("/usr/lib/wine/wine64", X_OK) == 0) return "/usr/lib/wine/wine64";
  return "wine64";
}

// exitCode stays -1 when the pipe or spawn fails or the child does not exit normally, so callers
// that test for 0 treat all of these as failure.
struct RunResult {
  int exitCode = -1;
  std::string out;
};

// Runs the prefix's "reg" with `arguments` (no shell), standard output read.
RunResult RunReg(const std::string& prefix, const std::vector<std::string>& arguments) {
  RunResult result;
  int pipeFds[2];
  // O_CLOEXEC keeps both pipe ends out of the child. The only exception is the write end that the
  // dup2 action puts on standard output, since the duplicate drops the flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv = {WineProgram(), "reg"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> argvPointers;
  for (std::string& argument : argv) argvPointers.push_back(argument.data());
  argvPointers.push_back(nullptr);
  // The two settings come first and any inherited copies are skipped, so the child sees exactly
  // one of each.
  std::vector<std::string> env = {"WINEPREFIX=" + prefix, "WINEDEBUG=-all"};
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    if (text.rfind("WINEPREFIX=", 0) != 0 && text.rfind("WINEDEBUG=", 0) != 0) env.emplace_back(text);
  }
  std::vector<char*> envPointers;
  for (std::string& entry : env) envPointers.push_back(entry.data());
  envPointers.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end before reading; otherwise read would never see end of file and
  // the loop would block.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return result;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  // The child is reaped only after its output is drained, so it never blocks on a full pipe.
  // Waiting is retried only when interrupted.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string KeyName(RegistryRoot root, std::string_view path) {
  return std::string(root == RegistryRoot::kLocalMachine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_CURRENT_USER\\") +
         std::string(path);
}

// The registry through the prefix's running Wine server.
class WineServerKey final : public RegistryKey {
 public:
  WineServerKey(std::string prefix, std::string key) : prefix_(std::move(prefix)), key_(std::move(key)) {}

  // "reg query" prints each value as "    NAME    TYPE    DATA"; the text
  // values are the ones the scan reads.
  std::optional<std::string> QueryValue(std::string_view name, size_t capacity) override {
    RunResult run = RunReg(prefix_, {"query", key_, "/v", std::string(name)});
    if (run.exitCode != 0) return std::nullopt;
    size_t start = 0;
    while (start < run.out.size()) {
      size_t end = run.out.find('\n', start);
      std::string line = run.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
      start = end == std::string::npos ? run.out.size() : end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      for (std::string_view type : {"    REG_SZ    ", "    REG_EXPAND_SZ    "}) {
        size_t at = line.find(type);
        // A value line must start with four spaces, and the name is the text between them and the
        // type marker, compared without ASCII case. For example, "    Path    REG_SZ    C:\x"
        // gives the name Path and the data "C:\x".
        if (at == std::string::npos || line.rfind("    ", 0) != 0) continue;
        if (AsciiLowerCopy(line.substr(4, at - 4)) != AsciiLowerCopy(name)) continue;
        // A zero byte is appended so the data end with their terminator as string values must, and
        // capacity counts that byte.
        std::string data = line.substr(at + type.size()) + '\0';
        if (data.size() > capacity) return std::nullopt;
        return data;
      }
    }
    return std::nullopt;
  }

  bool SetString(std::string_view name, std::string_view text) override {
    return RunReg(prefix_, {"add", key_, "/v", std::string(name), "/t", "REG_SZ", "/d", std::string(text), "/f"})
               .exitCode == 0;
  }

  bool DeleteValue(std::string_view name) override {
    return RunReg(prefix_, {"delete", key_, "/v", std::string(name), "/f"}).exitCode == 0;
  }

 private:
  std::string prefix_;
  std::string key_;
};

// Chooses, for every operation, between the running server and the file.
class WinePrefixRegistry final : public Registry {
 public:
  explicit WinePrefixRegistry(std::string prefix) : prefix_(std::move(prefix)), file_(prefix_ + "/user.reg") {}

  std::unique_ptr<RegistryKey> OpenKey(RegistryRoot root, std::string_view path) override {
    if (root != RegistryRoot::kCurrentUser) return nullptr;
    if (!WineServerRuns(prefix_)) return file_.OpenKey(root, path);
    // The key's existence is checked first, because OpenKey must give null for a missing key.
    if (RunReg(prefix_, {"query", KeyName(root, path)}).exitCode != 0) return nullptr;
    return std::make_unique<WineServerKey>(prefix_, KeyName(root, path));
  }

  std::unique_ptr<RegistryKey> CreateKey(RegistryRoot root, std::string_view path) override {
    if (root != RegistryRoot::kCurrentUser) return nullptr;
    if (!WineServerRuns(prefix_)) return file_.CreateKey(root, path);
    if (RunReg(prefix_, {"add", KeyName(root, path), "/f"}).exitCode != 0) return nullptr;
    return std::make_unique<WineServerKey>(prefix_, KeyName(root, path));
  }

  // The server reads any file it wrote; the file is only read when no
  // server runs.
  std::string ReadOnlyReason() override { return WineServerRuns(prefix_) ? std::string() : file_.ReadOnlyReason(); }

 private:
  std::string prefix_;
  FileRegistry file_;
};

}  // namespace

// The folder of the prefix's server sockets: a private folder below /tmp
// named in the prefix's file "wineserver" (Debian's Wine), else
// /tmp/.wine-UID.
std::string WineServerRoot(const std::string& prefix) {
  std::string named;
  // O_NOFOLLOW refuses a symbolic link in the file's place. At most 64 bytes are read, and
  // trailing newlines and zero bytes are dropped.
  if (int fd = open((prefix + "/wineserver").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
    char buffer[64];
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    if (n > 0) named.assign(buffer, static_cast<size_t>(n));
    while (!named.empty() && (named.back() == '\n' || named.back() == '\0')) named.pop_back();
  }
  // The name must be a single path part (no slash, not "." or ".."), so the folder stays directly
  // under /tmp.
  if (!named.empty() && named.find('/') == std::string::npos && named != "." && named != "..") return "/tmp/" + named;
  return "/tmp/.wine-" + std::to_string(getuid());
}

bool WineServerRuns(const std::string& prefix) {
  struct stat info {};
  if (stat(prefix.c_str(), &info) != 0) return false;
  char serverDir[64];
  // The device and inode are written in hex; for example, device 0x803 and inode 0x1a2b give
  // "/server-803-1a2b/lock".
  std::snprintf(serverDir, sizeof serverDir, "/server-%llx-%llx/lock", static_cast<unsigned long long>(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  int fd = open((WineServerRoot(prefix) + serverDir).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  // F_GETLK only asks whether a write lock could be taken and never takes one. A conflicting lock
  // held by another process is reported, and that means a server runs.
  bool held = fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK;
  close(fd);
  return held;
}

std::unique_ptr<Registry> OpenWinePrefixRegistry(const std::string& prefix) {
  return std::make_unique<WinePrefixRegistry>(prefix);
}

}  // namespace tk::platform::posix
