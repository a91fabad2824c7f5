// The process-memory scan over a fake process table, for what a real process
// cannot be made to do on demand: refuse to be opened, read or terminated.
#include "scan/process_memory_scan.h"

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "platform/process_table.h"
#include "scan/scan_sequence.h"
#include "scan/status_texts.h"
#include "tests/support/pe_builder.h"
#include "tests/support/recording_owner.h"
#include "tests/support/scan_fixture.h"
#include "tests/support/signature_sets.h"
#include "tests/support/test_marker.h"
#include "tests/support/worm_files.h"

namespace tk {
namespace {

struct MemoryScanFixture {
  MemoryScanFixture() {
    owner.context.UseSignatures(signatures);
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
  // When set, only these parts of a module's memory can be read, and
  // reads may ask for any part of a module.
  std::optional<std::vector<platform::MemoryRange>> readable;
  bool canTerminate = true;
  int terminations = 0;
  std::optional<platform::ModuleListFailure> moduleFailure;  // why its modules cannot be listed, if so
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
    std::optional<std::vector<platform::ModuleEntry>> Modules() override {
      if (process_.moduleFailure) return std::nullopt;
      return process_.modules;
    }
    platform::ModuleListFailure ModulesFailure() const override { return process_.moduleFailure.value_or(platform::ModuleListFailure{}); }
    std::vector<platform::MemoryRange> ReadableRanges(uint64_t address, uint64_t size) override {
      if (!process_.readable) return {{address, size}};
      return *process_.readable;
    }
    bool ReadMemory(uint64_t address, std::span<uint8_t> out) override {
      if (process_.readable) return ReadPart(address, out);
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
    // A read inside one readable part of one module, as a real read across
    // an unreadable page fails.
    bool ReadPart(uint64_t address, std::span<uint8_t> out) {
      bool inside = false;
      for (const auto& range : *process_.readable) {
        inside = inside || (address >= range.start && address + out.size() <= range.start + range.size);
      }
      for (const auto& [base, bytes] : process_.memory) {
        if (inside && address >= base && address + out.size() <= base + bytes.size()) {
          std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(address - base), out.size(), out.begin());
          return true;
        }
      }
      return false;
    }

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
      {7, platform::OpenError::kProtected},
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
      {R::kProcessDenied, "p4", 4},      {R::kProcessOfOtherUser, "p5", 5},
      {R::kProcessProtected, "p7", 7}};
  EXPECT_EQ(f.owner.unexamined, expected);
  // A protected process is said but is not one the run failed to read: the
  // system runs only programs it has signed there.
  EXPECT_EQ(f.engine.reporter.processesNotRead(), 4u);
  EXPECT_EQ(f.engine.reporter.notExaminedCount(R::kProcessProtected), 1u);
  EXPECT_EQ(f.engine.reporter.notExaminedCount(R::kProcessOfOtherUser), 2u);
  EXPECT_EQ(f.engine.reporter.notExaminedCount(R::kFileNotLocal), 0u);
}

// A process opened whose modules cannot be listed is said with the cause; it
// leaves the run incomplete unless it is a 64-bit process, which cannot run
// the worm's 32-bit program, or one whose loader keeps no list (no program
// was loaded into it). One that ended meanwhile is not said.
TEST(ProcessMemoryScanTest, ProcessesWhoseModulesCannotBeListedAreCountedWithTheCause) {
  MemoryScanFixture f;
  FakeProcessTable table;
  using K = platform::ModuleListFailure::Kind;
  const std::pair<uint32_t, platform::ModuleListFailure> failures[] = {
      {1, {K::kGone, {}}},
      {2, {K::kOtherArchitecture, {}}},
      {3, {K::kFailed, "Access is denied."}},
      {4, {K::kOtherArchitecture, {}}},
      {6, {K::kNoLoaderList, "Invalid access to memory location."}},
  };
  for (const auto& [id, failure] : failures) {
    table.processes[id] = WormProcess("C:\\worm.exe", 0x400000);
    table.processes[id].moduleFailure = failure;
  }
  table.processes[5] = WormProcess("C:\\worm.exe", 0x400000);  // listed: found and ended
  f.engine.services.processes = &table;

  EXPECT_EQ(ScanProcessMemory(f.engine, f.owner), 1);
  using R = NotExaminedReason;
  const std::vector<test::RecordingOwner::Unexamined> expected = {
      {R::kModulesOtherArchitecture, "p2", 2}, {R::kModulesNotListed, "p3", 3}, {R::kModulesOtherArchitecture, "p4", 4},
      {R::kModulesNoLoaderList, "p6", 6}};
  EXPECT_EQ(f.owner.unexamined, expected);
  EXPECT_EQ(f.owner.notExamined.at(1), "p3: its modules could not be listed: Access is denied.");
  EXPECT_EQ(f.owner.notExamined.at(3),
            "p6: its modules could not be listed: its loader keeps no list to read (a system or minimal process): "
            "Invalid access to memory location.");
  EXPECT_EQ(f.engine.reporter.processesNotRead(), 1u);
  EXPECT_TRUE(LeavesRunIncomplete(R::kModulesNotListed));
  EXPECT_FALSE(LeavesRunIncomplete(R::kModulesOtherArchitecture));
  EXPECT_FALSE(LeavesRunIncomplete(R::kModulesNoLoaderList));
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

// A module with an unreadable page is read region by region: the marker in
// a readable region is found whichever page cannot be read, and a pattern is
// never matched over the page that was left out.
TEST(ProcessMemoryScanTest, ReadsEveryReadableRegionOfAModule) {
  constexpr uint64_t kBase = 0x400000;
  constexpr uint64_t kPage = 0x1000;
  const auto marker = test::SetBTestFile();
  ASSERT_LT(marker.size(), kPage);
  const struct {
    const char* name;
    size_t markerAt;  // offset of the marker in the 4-page image
    std::vector<platform::MemoryRange> readable;
    int expected;
  } cases[] = {
      {"first page unreadable, marker behind it", 2 * kPage, {{kBase + kPage, 3 * kPage}}, 1},
      {"a hole between header and marker", 3 * kPage, {{kBase, kPage}, {kBase + 2 * kPage, 2 * kPage}}, 1},
      {"adjacent regions are one stretch", kPage - 8, {{kBase, kPage}, {kBase + kPage, 3 * kPage}}, 1},
      {"the marker lies on the unreadable page", kPage, {{kBase, kPage}, {kBase + 2 * kPage, 2 * kPage}}, 0},
      {"nothing readable", 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryScanFixture f;
    FakeProcessTable table;
    FakeProcess& process = table.processes[7];
    std::vector<uint8_t> image(4 * kPage, 0x11);
    std::copy(marker.begin(), marker.end(), image.begin() + static_cast<ptrdiff_t>(c.markerAt));
    process.modules.push_back({"C:\\holey.exe", kBase, image.size()});
    process.memory[kBase] = image;
    process.readable = c.readable;
    f.engine.services.processes = &table;
    EXPECT_EQ(ScanProcessMemory(f.engine, f.owner), c.expected);
    EXPECT_EQ(process.terminations, c.expected);
  }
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

TEST(ProcessMemoryScanTest, OnlyTheBytesTheWormRanFromAreAKnownSampleInLaterRuns) {
  // A worm program no signature finds on disk: only the memory scan knows it.
  const auto worm = test::PlainPe(0x4400, 71);
  const auto reinstalled = test::PlainPe(0x4600, 72);
  test::ScanFixture f;
  LoadedSignatures signatures = test::LoadShippedSignatures();
  FakeProcessTable table;
  table.processes[1] = WormProcess("C:\\app\\tool.exe", 0x400000);
  f.engine->services.processes = &table;
  f.Write("C", "app/tool.exe", test::AsText(worm));
  f.Write("C", "copy/tool.exe", test::AsText(worm));

  const auto run = [&](ScanEngine& engine) {
    test::RecordingOwner owner;
    owner.context.UseSignatures(signatures);
    owner.context.scanRunning = true;
    RunScanSequence(engine, &owner);
    return owner.rows.size();
  };
  // The running worm and its copy are found in the same run.
  EXPECT_EQ(run(*f.engine), 3u);
  EXPECT_EQ(table.processes[1].terminations, 1);
  EXPECT_FALSE(f.Exists("C", "app/tool.exe"));
  EXPECT_FALSE(f.Exists("C", "copy/tool.exe"));
  EXPECT_EQ(f.tree.Read("state/~QNTNLST.TXT"), "C:\\app\\tool.exe\r\n");

  // The user reinstalls another program at that path and keeps a copy of it;
  // a later program start scans again with the worm no longer running.
  table.processes.clear();
  f.Write("C", "app/tool.exe", test::AsText(reinstalled));
  f.Write("C", "backup/tool.exe", test::AsText(reinstalled));
  f.Write("C", "old/tool.exe", test::AsText(worm));
  ScanEngine next(platform::Services{f.files.get()});
  EXPECT_EQ(run(next), 1u);  // the old copy of the worm only
  EXPECT_EQ(next.knownSamples.sizes, std::vector<uint32_t>{0x4400});
  EXPECT_EQ(f.Read("C", "app/tool.exe"), test::AsText(reinstalled));
  EXPECT_EQ(f.Read("C", "backup/tool.exe"), test::AsText(reinstalled));
  EXPECT_FALSE(f.Exists("C", "old/tool.exe"));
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
