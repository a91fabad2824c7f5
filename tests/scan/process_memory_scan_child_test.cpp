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
};

TEST(ProcessMemoryScanChildTest, BothPassesFindTheWormInARealProcessAndEndIt) {
  const std::vector<ChildCase> cases = {
      {"set B over the bytes as read", test::SetBTestFile(), true},
      {"set A over the flipped bytes only", test::SetATestFile(), true},
      {"clean", std::vector<uint8_t>(64, 0x5A), false},
  };
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempTree tree;
    const auto exe = tree.root() / "x.exe";
    std::filesystem::copy_file(TK_MARKER_HOST, exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    auto child = test::ChildProcess::StartMarkerHost(exe.string(), c.image);
    ASSERT_TRUE(child);

    test::RecordingOwner owner;
    LoadedSignatures signatures = test::LoadShippedSignatures();
    signatures.AttachTo(owner.context);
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
      EXPECT_EQ(engine.reporter.detections(), DetectionList{exe.string()});
      EXPECT_EQ(child->WaitForSignal(), SIGKILL);
    } else {
      EXPECT_TRUE(owner.rows.empty());
      EXPECT_EQ(kill(child->pid(), 0), 0);  // still running
    }
  }
}

}  // namespace
}  // namespace tk
