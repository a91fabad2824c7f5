// A child process for tests, killed and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tk::test {

class ChildProcess {
 public:
  // Starts `program` with `args` (argv[1] on) and waits until it prints its
  // first line; nothing when it cannot be started or ends before that.
  static std::optional<ChildProcess> Start(const std::string& program, const std::vector<std::string>& args);
  // Starts `program`, a copy of the marker host, holding `image` in its
  // mapped image until it is killed.
  // With `hole`, the bytes lie behind a page of the image that is unmapped.
  static std::optional<ChildProcess> StartMarkerHost(const std::string& program, std::span<const uint8_t> image,
                                                     bool hole = false);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Waits for the child to end; the signal that ended it, or 0 when it
  // exited by itself or was already reaped.
  int WaitForSignal();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace tk::test
