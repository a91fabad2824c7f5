// The process-memory scan against real child processes whose program image
// carries a test marker (or none).
#include "scan/process_memory_scan.h"

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/posix/proc_process_table.h"
#include "scan/status_texts.h"
#include "tests/support/child_process.h"
#include "tests/support/only_processes.h"
#include "tests/support/recording_owner.h"
#include "tests/support/signature_sets.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_marker.h"

namespace tk {
namespace {

using test::OnlyProcesses;

struct ChildCase {
  const char* name;
  std::vector<uint8_t> image;  // what the child holds in its image
  bool detected;
  bool hole = false;        // the bytes lie behind an unmapped page of the image
  bool deleteFile = false;  // the program file is deleted while the worm runs
};

TEST(ProcessMemoryScanChildTest, BothPassesFindTheWormInARealProcessAndEndIt) {
  const std::vector<ChildCase> cases = {
      {"set B over the bytes as read", test::SetBTestFile(), true},
      {"set A over the flipped bytes only", test::SetATestFile(), true},
      {"clean", std::vector<uint8_t>(64, 0x5A), false},
      {"behind a page of the image that cannot be read", test::SetBTestFile(), true, true},
      {"program file deleted while it runs", test::SetBTestFile(), true, false, true},
  };
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempTree tree;
    const auto exe = tree.root() / "x.exe";
    std::filesystem::copy_file(TK_MARKER_HOST, exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    auto child = test::ChildProcess::StartMarkerHost(exe.string(), c.image, c.hole);
    ASSERT_TRUE(child);
    if (c.deleteFile) std::filesystem::remove(exe);

    test::RecordingOwner owner;
    LoadedSignatures signatures = test::LoadShippedSignatures();
    owner.context.UseSignatures(signatures);
    ScanEngine engine{platform::Services{}};
    engine.reporter.SetTarget(&owner);
    platform::posix::ProcProcessTable real;
    OnlyProcesses table(real, {static_cast<uint32_t>(child->pid())});
    engine.services.processes = &table;
    EXPECT_EQ(ScanProcessMemory(engine, owner), c.detected ? 1 : 0);

    ASSERT_FALSE(owner.statusHistory.empty());
    EXPECT_EQ(owner.statusHistory.front(), exe.string());  // the module was examined
    EXPECT_EQ(owner.statusHistory.back(), texts::kMemoryScanDone);
    if (c.detected) {
      ASSERT_EQ(owner.rows.size(), 1u);
      EXPECT_EQ(owner.rows[0].text, exe.string());
      EXPECT_EQ(owner.rows[0].outcome, ReportCode::kTerminated);
      // A file that is gone is not remembered: its name may hold another file later.
      EXPECT_EQ(engine.reporter.detections(), c.deleteFile ? DetectionList{} : DetectionList{exe.string()});
      EXPECT_EQ(child->WaitForSignal(), SIGKILL);
    } else {
      EXPECT_TRUE(owner.rows.empty());
      EXPECT_EQ(kill(child->pid(), 0), 0);  // still running
    }
  }
}

}  // namespace
}  // namespace tk
