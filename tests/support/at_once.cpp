// Children released together by closing the write end of one pipe.
#include "tests/support/at_once.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tk::test {

bool RunAtOnce(int count, const std::function<bool(int)>& part) {
  int gate[2];
  if (pipe(gate) != 0) return false;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char byte;
      while (read(gate[0], &byte, 1) > 0) {
      }  // ends when the parent closes its end
      bool done = false;
      try {
        done = part(i);
      } catch (...) {
      }
      _exit(done ? 0 : 1);
    }
    if (pid < 0) break;
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  bool all = static_cast<int>(children.size()) == count;
  for (pid_t child : children) {
    int status = 0;
    all = waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all;
  }
  return all;
}

}  // namespace tk::test
