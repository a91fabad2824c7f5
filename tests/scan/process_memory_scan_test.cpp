// The process-memory scan over a fake process table, for what a real process
// cannot be made to do on demand: refuse to be opened, read or terminated.
#include "scan/process_memory_scan.h"

#include <map>

#include <gtest/gtest.h>

#include "platform/process_table.h"
#include "scan/status_texts.h"
#include "tests/support/recording_owner.h"
#include "tests/support/signature_sets.h"
#include "tests/support/test_marker.h"

namespace tk {
namespace {

struct MemoryScanFixture {
  MemoryScanFixture() {
    signatures.AttachTo(owner.context);
    engine.reporter.SetTarget(&owner);
  }
  LoadedSignatures signatures = test::LoadShippedSignatures();
  test::RecordingOwner owner;
  ScanEngine engine{platform::Services{}};
};

// A process whose memory or termination can be refused on demand.
struct FakeProcess {
  std::vector<platform::ModuleEntry> modules;
  std::map<uint64_t, std::vector<uint8_t>> memory;  // by base; a missing base cannot be read
  std::optional<platform::OpenError> refusal;  // why Open fails, if it does
  bool canTerminate = true;
  int terminations = 0;
};

class FakeProcessTable final : public platform::ProcessTable {
 public:
  std::map<uint32_t, FakeProcess> processes;

  std::optional<std::vector<platform::ProcessEntry>> Snapshot() override {
    std::vector<platform::ProcessEntry> entries;
    for (const auto& [id, process] : processes) entries.push_back({id, "p" + std::to_string(id)});
    return entries;
  }
  platform::OpenResult Open(uint32_t id) override {
    auto it = processes.find(id);
    if (it == processes.end()) return Error<platform::OpenError>{platform::OpenError::kGone};
    if (it->second.refusal) return Error<platform::OpenError>{*it->second.refusal};
    return std::unique_ptr<platform::Process>(std::make_unique<Handle>(it->second));
  }

 private:
  class Handle final : public platform::Process {
   public:
    explicit Handle(FakeProcess& process) : process_(process) {}
    std::optional<std::vector<platform::ModuleEntry>> Modules() override { return process_.modules; }
    bool ReadMemory(uint64_t address, std::span<uint8_t> out) override {
      auto it = process_.memory.find(address);
      if (it == process_.memory.end() || it->second.size() != out.size()) return false;
      std::copy(it->second.begin(), it->second.end(), out.begin());
      return true;
    }
    bool Terminate() override {
      ++process_.terminations;
      return process_.canTerminate;
    }

   private:
    FakeProcess& process_;
  };
};

FakeProcess WormProcess(const std::string& path, uint64_t base) {
  FakeProcess process;
  const auto image = test::SetBTestFile();
  process.modules.push_back({path, base, image.size()});
  process.memory[base] = image;
  return process;
}

TEST(ProcessMemoryScanTest, PassesOverWhatCannotBeOpenedOrReadAndShowsFailedTerminations) {
  MemoryScanFixture f;
  FakeProcessTable table;
  table.processes[10] = WormProcess("C:\\locked.exe", 0x400000);
  table.processes[10].refusal = platform::OpenError::kGone;
  table.processes[20] = WormProcess("C:\\unreadable.exe", 0x400000);
  table.processes[20].memory.clear();
  table.processes[30] = WormProcess("C:\\WORM.EXE", 0x400000);
  table.processes[30].canTerminate = false;
  table.processes[30].modules.push_back({"C:\\worm.dll", 0x10000000, 16});  // libraries are not examined
  table.processes[40] = WormProcess("C:\\second.exe", 0x400000);
  f.engine.services.processes = &table;

  EXPECT_EQ(ScanProcessMemory(f.engine, f.owner), 2);
  const std::vector<std::string> examined = {"C:\\unreadable.exe", "C:\\WORM.EXE", "C:\\second.exe",
                                             texts::kMemoryScanDone};
  EXPECT_EQ(f.owner.statusHistory, examined);
  ASSERT_EQ(f.owner.rows.size(), 2u);
  EXPECT_EQ(f.owner.rows[1].text, "C:\\WORM.EXE");
  EXPECT_EQ(f.owner.rows[1].outcome, ReportCode::kTerminateFailed);
  EXPECT_EQ(f.owner.rows[0].text, "C:\\second.exe");
  EXPECT_EQ(f.owner.rows[0].outcome, ReportCode::kTerminated);
  EXPECT_EQ(table.processes[20].terminations, 0);
}

TEST(ProcessMemoryScanTest, RefusedProcessesAreCountedWithTheirReasonAndEndedOnesAreNot) {
  MemoryScanFixture f;
  FakeProcessTable table;
  const std::pair<uint32_t, std::optional<platform::OpenError>> refusals[] = {
      {1, platform::OpenError::kGone},
      {2, platform::OpenError::kOtherUser},
      {3, platform::OpenError::kRestricted},
      {4, platform::OpenError::kDenied},
      {5, platform::OpenError::kOtherUser},
      {6, std::nullopt},
  };
  for (const auto& [id, refusal] : refusals) {
    table.processes[id] = WormProcess("C:\\clean.exe", 0x400000);
    table.processes[id].memory.clear();
    table.processes[id].refusal = refusal;
  }
  f.engine.services.processes = &table;

  EXPECT_EQ(ScanProcessMemory(f.engine, f.owner), 0);
  using R = NotExaminedReason;
  const std::vector<test::RecordingOwner::Unexamined> expected = {
      {R::kProcessOfOtherUser, "p2", 2}, {R::kProcessRestricted, "p3", 3},
      {R::kProcessDenied, "p4", 4},      {R::kProcessOfOtherUser, "p5", 5}};
  EXPECT_EQ(f.owner.notExamined, expected);
  EXPECT_EQ(f.engine.reporter.processesNotRead(), 4u);
  EXPECT_EQ(f.engine.reporter.notExaminedCount(R::kProcessOfOtherUser), 2u);
  EXPECT_EQ(f.engine.reporter.notExaminedCount(R::kFileNotLocal), 0u);
}

TEST(ProcessMemoryScanTest, AWormWhoseFileIsGoneIsEndedAndShownButNotRemembered) {
  MemoryScanFixture f;
  FakeProcessTable table;
  table.processes[1] = WormProcess("C:\\gone.exe", 0x400000);
  table.processes[1].modules[0].fileGone = true;
  table.processes[2] = WormProcess("C:\\here.exe", 0x400000);
  f.engine.services.processes = &table;

  EXPECT_EQ(ScanProcessMemory(f.engine, f.owner), 2);
  ASSERT_EQ(f.owner.rows.size(), 2u);
  EXPECT_EQ(f.owner.rows[1].text, "C:\\gone.exe");
  EXPECT_EQ(f.owner.rows[1].outcome, ReportCode::kTerminated);
  EXPECT_EQ(table.processes[1].terminations, 1);
  EXPECT_EQ(f.engine.reporter.detections(), DetectionList{"C:\\here.exe"});
}

TEST(ProcessMemoryScanTest, AStopDuringTheFirstModuleEndsBothLoopsAndStillShowsTheEnd) {
  MemoryScanFixture f;
  FakeProcessTable table;
  table.processes[1] = WormProcess("C:\\first.exe", 0x400000);
  table.processes[2] = WormProcess("C:\\second.exe", 0x400000);
  f.engine.services.processes = &table;
  f.owner.onStatus = [&](const std::string& text) {
    if (text == "C:\\first.exe") f.owner.context.stopRequested = true;
  };

  EXPECT_EQ(ScanProcessMemory(f.engine, f.owner), 0);  // the match was cancelled at its first byte
  EXPECT_EQ(f.owner.statusHistory, (std::vector<std::string>{"C:\\first.exe", texts::kMemoryScanDone}));
  EXPECT_TRUE(f.owner.rows.empty());
  EXPECT_EQ(table.processes[1].terminations, 0);
}

TEST(ProcessMemoryScanTest, NothingIsReportedWithoutMatchersOrAProcessList) {
  MemoryScanFixture f;
  FakeProcessTable empty;
  f.engine.services.processes = &empty;
  EXPECT_EQ(ScanProcessMemory(f.engine, f.owner), 0);
  FakeProcessTable table;
  table.processes[1] = WormProcess("C:\\worm.exe", 0x400000);
  f.engine.services.processes = &table;
  f.owner.context.matcherA = nullptr;
  EXPECT_EQ(ScanProcessMemory(f.engine, f.owner), 0);
  EXPECT_TRUE(f.owner.statusHistory.empty());
}

}  // namespace
}  // namespace tk
