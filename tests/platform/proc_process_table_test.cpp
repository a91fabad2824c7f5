// The /proc process table against a real child process.
#include "platform/posix/proc_process_table.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_tree.h"

namespace tk::platform::posix {
namespace {

// A copy of the marker host named x.exe, so that its image is a module.
std::string ExeCopy(const test::TempTree& tree) {
  auto target = tree.root() / "bin" / "x.exe";
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(TK_MARKER_HOST, target);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  return target.string();
}

TEST(ProcProcessTableTest, FindsReadsAndTerminatesAnExeImage) {
  test::TempTree tree;
  const std::string exe = ExeCopy(tree);
  std::mt19937 random(12345);
  std::vector<uint8_t> pattern(64);
  for (uint8_t& b : pattern) b = static_cast<uint8_t>(random());
  auto child = test::ChildProcess::StartMarkerHost(exe, pattern);
  ASSERT_TRUE(child);

  ProcProcessTable table([](std::string_view host) { return "HOST:" + std::string(host); });
  auto processes = table.Snapshot();
  ASSERT_TRUE(processes);
  EXPECT_TRUE(std::any_of(processes->begin(), processes->end(),
                          [&](const ProcessEntry& entry) { return entry.id == static_cast<uint32_t>(child->pid()); }));

  auto opened = table.Open(static_cast<uint32_t>(child->pid()));
  ASSERT_TRUE(opened);
  auto& process = *opened;
  auto modules = process->Modules();
  ASSERT_TRUE(modules);
  // Only the .exe image is listed; the C library and the loader are not.
  ASSERT_EQ(modules->size(), 1u);
  const ModuleEntry& module = modules->front();
  EXPECT_EQ(module.path, "HOST:" + exe);
  ASSERT_GT(module.size, 0u);

  std::vector<uint8_t> image(module.size);
  ASSERT_TRUE(process->ReadMemory(module.base, image));
  EXPECT_TRUE(image[0] == 0x7F && image[1] == 'E');  // the image starts at its header
  EXPECT_NE(std::search(image.begin(), image.end(), pattern.begin(), pattern.end()), image.end());

  EXPECT_TRUE(process->Terminate());
  EXPECT_EQ(child->WaitForSignal(), SIGKILL);
  // Once the process is gone its memory can no longer be read.
  EXPECT_FALSE(process->ReadMemory(module.base, image));
}

TEST(ProcProcessTableTest, AProcessThatIsGoneCannotBeOpened) {
  test::TempTree tree;
  auto child = test::ChildProcess::Start(ExeCopy(tree), {"00"});
  ASSERT_TRUE(child);
  const auto id = static_cast<uint32_t>(child->pid());
  kill(child->pid(), SIGKILL);
  child->WaitForSignal();
  ProcProcessTable table;
  for (uint32_t gone : {id, 0u}) {
    auto opened = table.Open(gone);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, OpenError::kGone);
  }
}

TEST(ProcProcessTableTest, AnImageWhoseFileIsGoneIsListedUnderItsPathAndRead) {
  test::TempTree tree;
  const std::string exe = ExeCopy(tree);
  std::vector<uint8_t> pattern(64, 0xA5);
  auto child = test::ChildProcess::StartMarkerHost(exe, pattern);
  ASSERT_TRUE(child);
  // The kernel now names the mapping "x.exe (deleted)".
  std::filesystem::remove(exe);

  ProcProcessTable table;
  auto opened = table.Open(static_cast<uint32_t>(child->pid()));
  ASSERT_TRUE(opened);
  auto modules = (*opened)->Modules();
  ASSERT_TRUE(modules);
  ASSERT_EQ(modules->size(), 1u);
  EXPECT_EQ(modules->front().path, exe);
  EXPECT_TRUE(modules->front().fileGone);
  std::vector<uint8_t> image(modules->front().size);
  ASSERT_TRUE((*opened)->ReadMemory(modules->front().base, image));
  EXPECT_NE(std::search(image.begin(), image.end(), pattern.begin(), pattern.end()), image.end());
}

// Processes under other user ids, made with fork (the test runs as root).
constexpr uid_t kNobody = 65534;

bool BecomeUser(uid_t uid) { return setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0; }

// A forked process that waits until it is killed.
class Sleeper {
 public:
  // As `uid` (0: as the test), dumpable or not.
  Sleeper(uid_t uid, bool dumpable) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      if ((uid != 0 && !BecomeUser(uid)) || prctl(PR_SET_DUMPABLE, dumpable ? 1 : 0) != 0) _exit(1);
      (void)!write(ready[1], "x", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    const bool started = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!started && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~Sleeper() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

constexpr int kOpened = 100;

// What ProcProcessTable::Open answers for `target` to the user `uid`: kOpened
// or the OpenError's value.
int OpenAsUser(uid_t uid, pid_t target) {
  pid_t reader = fork();
  if (reader == 0) {
    if (!BecomeUser(uid)) _exit(99);
    ProcProcessTable table;
    auto opened = table.Open(static_cast<uint32_t>(target));
    _exit(opened ? kOpened : static_cast<int>(opened.error().code));
  }
  int status = 0;
  if (reader < 0 || waitpid(reader, &status, 0) != reader || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Yama's setting, when the kernel has it: above 0 only a process's
// ancestors may read it, so a sibling is refused even as the same user.
bool PtraceScopeRestricts() {
  std::ifstream scope("/proc/sys/kernel/yama/ptrace_scope");
  int value = 0;
  return scope >> value && value > 0;
}

TEST(ProcProcessTableTest, SaysWhyAProcessIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as another user";
  const int ownDumpable = PtraceScopeRestricts() ? static_cast<int>(OpenError::kRestricted) : kOpened;
  struct Case {
    const char* name;
    uid_t owner;  // 0: the test's own user (root)
    bool dumpable;
    int expected;  // read as nobody
  };
  const Case cases[] = {
      {"another user's process", 0, true, static_cast<int>(OpenError::kOtherUser)},
      {"own process that forbids reading", kNobody, false, static_cast<int>(OpenError::kRestricted)},
      {"own process", kNobody, true, ownDumpable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sleeper target(c.owner, c.dumpable);
    ASSERT_GT(target.pid(), 0);
    EXPECT_EQ(OpenAsUser(kNobody, target.pid()), c.expected);
  }
}

}  // namespace
}  // namespace tk::platform::posix
