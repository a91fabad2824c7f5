// The /proc process table against a real child process.
#include "platform/posix/proc_process_table.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

  auto process = table.Open(static_cast<uint32_t>(child->pid()));
  ASSERT_NE(process, nullptr);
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
  EXPECT_EQ(table.Open(id), nullptr);
  EXPECT_EQ(table.Open(0), nullptr);
}

}  // namespace
}  // namespace tk::platform::posix
