// Executable handling: whole scans over drive trees that delete worms and
// restore infected files, and the cases around restoration.
#include "scan/executable_handler.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "scan/restored_hosts.h"
#include "scan/sample_records.h"
#include "scan/scan_sequence.h"
#include "scan/status_texts.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/pe_builder.h"
#include "tests/support/scan_fixture.h"
#include "tests/support/signature_sets.h"
#include "tests/support/test_marker.h"
#include "tests/support/worm_files.h"

namespace tk {
namespace {

using test::AsText;
using test::Concat;

struct HandlerFixture : test::ScanFixture {
  HandlerFixture() {
    owner.context.UseSignatures(signatures);
    engine->reporter.SetTarget(&owner);
  }
  std::set<std::pair<std::string, std::optional<ReportCode>>> Rows() const {
    std::set<std::pair<std::string, std::optional<ReportCode>>> rows;
    for (const auto& row : owner.rows) rows.insert({row.text, row.outcome});
    return rows;
  }
  std::vector<std::string> Names(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tree.root() / folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  LoadedSignatures signatures = test::LoadShippedSignatures();
};

TEST(ExecutableHandlerTest, AWholeScanDeletesWormsRestoresHostsAndLeavesCleanFilesAlone) {
  HandlerFixture f;
  const auto worm = test::PeCarrying(0x5000, test::SetBTestFile(), 1);
  const auto wormImage = test::PeCarrying(0x4400, test::SetATestFile(), 2);
  const auto host = test::PlainPe(0x6000, 3);
  const auto wormHost = test::PeCarrying(0x4800, test::SetBTestFile(), 4);
  const auto clean = test::PlainPe(0x5000, 5);
  const auto twoClean = Concat({test::PlainPe(0x4400, 6), host});
  f.Write("C", "worm.exe", AsText(worm));
  f.Write("C", "app/infected.exe", AsText(Concat({wormImage, host, test::InfectionTrailer()})));
  f.Write("C", "app/wormhost.scr", AsText(Concat({wormImage, wormHost})));
  f.Write("C", "clean.exe", AsText(clean));
  f.Write("C", "app/two.exe", AsText(twoClean));

  f.owner.context.scanRunning = true;
  RunScanSequence(*f.engine, &f.owner);

  const std::set<std::pair<std::string, std::optional<ReportCode>>> expected = {
      {"C:\\worm.exe", ReportCode::kCleaned},
      {"C:\\app\\infected.exe", ReportCode::kCleaned},
      {"C:\\app\\wormhost.scr", ReportCode::kCleaned},  // its host is the worm too: deleted
  };
  EXPECT_EQ(f.Rows(), expected);
  EXPECT_FALSE(f.Exists("C", "worm.exe"));
  EXPECT_EQ(f.Read("C", "app/infected.exe"), AsText(host));  // restored, trailer cut off
  EXPECT_FALSE(f.Exists("C", "app/wormhost.scr"));
  EXPECT_EQ(f.Read("C", "clean.exe"), AsText(clean));
  EXPECT_EQ(f.Read("C", "app/two.exe"), AsText(twoClean));
  EXPECT_EQ(f.Names("C/app"), (std::vector<std::string>{"infected.exe", "two.exe"}));
  EXPECT_FALSE(f.tree.Exists("tmp/!!tntmp"));
  EXPECT_EQ(f.owner.status, texts::kScanComplete);
}

TEST(ExecutableHandlerTest, AHostRestoredInOneRunIsNotTakenForAKnownSampleInTheNext) {
  HandlerFixture f;
  // A worm image no signature finds: only its remembered checksum identifies it.
  const auto silentWorm = test::PlainPe(0x4400, 11);
  const auto host = test::PlainPe(0x5000, 12);
  f.Write("C", "app/prog.exe", AsText(Concat({silentWorm, host})));
  f.Write("C", "backup/prog.exe", AsText(host));
  // An earlier run found the worm running from app\prog.exe and noted the
  // size and checksum of its image; the host is judged by neither.
  f.tree.Write("state/~QNTNLST.TXT", "C:\\app\\prog.exe\r\n");
  ASSERT_TRUE(AppendSampleRecords(*f.files, std::vector<SampleRecord>{
                                                {"C:\\app\\prog.exe", {0x4400, Crc32(silentWorm.data(), 0x4400)}}}));

  f.owner.context.scanRunning = true;
  RunScanSequence(*f.engine, &f.owner);
  ASSERT_EQ(f.owner.rows.size(), 1u);
  EXPECT_EQ(f.owner.rows[0].text, "C:\\app\\prog.exe");
  EXPECT_EQ(f.owner.rows[0].outcome, ReportCode::kCleaned);
  EXPECT_EQ(f.Read("C", "app/prog.exe"), AsText(host));

  // The next run, by a new program instance: the list file still names the
  // path, which now holds the clean host.
  ScanEngine nextEngine(platform::Services{f.files.get()});
  test::RecordingOwner nextOwner;
  nextOwner.context.UseSignatures(f.signatures);
  nextOwner.context.scanRunning = true;
  RunScanSequence(nextEngine, &nextOwner);
  EXPECT_TRUE(nextOwner.rows.empty());
  EXPECT_EQ(nextEngine.knownSamples.sizes, std::vector<uint32_t>{0x4400});
  EXPECT_EQ(f.Read("C", "app/prog.exe"), AsText(host));
  EXPECT_EQ(f.Read("C", "backup/prog.exe"), AsText(host));
}

TEST(ExecutableHandlerTest, TheHostIsEverythingTheWormWrappedAndEveryLayerIsRemoved) {
  const auto worm = test::PeCarrying(0x4400, test::SetBTestFile(), 51);
  const auto otherWorm = test::PeCarrying(0x4800, test::SetATestFile(), 52);
  // A worm image no test decides on (outside the candidate window): only the trailer finds it.
  const auto shortWorm = test::PeCarrying(0x3E00, test::SetBTestFile(), 53);
  const auto program = test::PlainPe(0x6000, 54);
  const auto payload = test::PlainPe(0x5000, 55);  // an executable the program carries behind its sections
  const auto trailer = test::InfectionTrailer();
  const auto programWithPayload = Concat({program, payload});
  std::vector<std::vector<uint8_t>> deepLayers(12, worm);
  deepLayers.push_back(program);
  const struct {
    const char* name;
    std::vector<uint8_t> file;
    std::optional<std::vector<uint8_t>> restored;  // nothing: still infected, not cleared
  } cases[] = {
      {"[worm, A]", Concat({worm, program, trailer}), program},
      {"[worm, A, B]", Concat({worm, program, payload, trailer}), programWithPayload},
      {"[worm, A, B] by its trailer only", Concat({shortWorm, program, payload, trailer}), programWithPayload},
      {"[worm, worm, A]", Concat({worm, otherWorm, program, trailer}), program},
      {"[worm, worm, A, B] without trailers", Concat({worm, otherWorm, program, payload}), programWithPayload},
      {"more layers than any real file", Concat(deepLayers), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerFixture f;
    f.Write("C", "setup.exe", AsText(c.file));
    HandleExecutable(*f.engine, f.owner, "C:\\setup.exe");
    ASSERT_EQ(f.owner.rows.size(), 1u);
    EXPECT_EQ(f.owner.rows[0].outcome, c.restored ? ReportCode::kCleaned : ReportCode::kCleanFailed);
    auto now = f.Read("C", "setup.exe");
    ASSERT_TRUE(now);
    if (c.restored) {
      EXPECT_EQ(*now, AsText(*c.restored));
    }
    // Whatever happened, the path names a whole program and nothing is left beside it.
    EXPECT_NE(now->find(AsText(program)), std::string::npos);
    EXPECT_EQ(f.Names("C"), std::vector<std::string>{"setup.exe"});
  }
}

TEST(ExecutableHandlerTest, ImagesOutsideTheWindowLeaveOnlyTheTrailerToDecide) {
  const auto shortWorm = test::PeCarrying(0x3E00, test::SetBTestFile(), 21);  // 15,872 bytes: not a candidate
  const auto host = test::PlainPe(0x5000, 22);
  const struct {
    const char* name;
    std::vector<uint8_t> file;
    bool restored;
  } cases[] = {
      {"with the trailer", Concat({shortWorm, host, test::InfectionTrailer()}), true},
      {"without it", Concat({shortWorm, host}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerFixture f;
    f.Write("C", "a.exe", AsText(c.file));
    HandleExecutable(*f.engine, f.owner, "C:\\a.exe");
    EXPECT_EQ(f.Read("C", "a.exe"), AsText(c.restored ? host : c.file));
    EXPECT_EQ(f.owner.rows.size(), c.restored ? 1u : 0u);
  }
}

TEST(ExecutableHandlerTest, CandidatesAtBothEdgesOfTheSizeWindowAreExamined) {
  const auto host = test::PlainPe(0x5000, 25);
  for (size_t size : {size_t{0x4000}, size_t{0x30000}}) {
    SCOPED_TRACE(size);
    HandlerFixture f;
    // No trailer: only the candidate's identification can find the infection.
    f.Write("C", "a.exe", AsText(Concat({test::PeCarrying(size, test::SetBTestFile(), 26), host})));
    HandleExecutable(*f.engine, f.owner, "C:\\a.exe");
    ASSERT_EQ(f.owner.rows.size(), 1u);
    EXPECT_EQ(f.owner.rows[0].outcome, ReportCode::kCleaned);
    EXPECT_EQ(f.Read("C", "a.exe"), AsText(host));
  }
}

TEST(ExecutableHandlerTest, RestoredHostsInsideTheSizeWindowAreRemembered) {
  const auto worm = test::PeCarrying(0x4400, test::SetBTestFile(), 27);
  for (const auto& [size, remembered] : {std::pair<size_t, bool>{0x3E00, false}, {0x4000, true}, {0x30000, true}, {0x30200, false}}) {
    SCOPED_TRACE(size);
    HandlerFixture f;
    const auto host = test::PlainPe(size, 28);
    f.Write("C", "a.exe", AsText(Concat({worm, host})));
    HandleExecutable(*f.engine, f.owner, "C:\\a.exe");
    ASSERT_EQ(f.Read("C", "a.exe"), AsText(host));
    std::vector<SamplePair> expected;
    if (remembered) expected.push_back({static_cast<uint32_t>(size), Crc32(host.data(), host.size())});
    EXPECT_EQ(ReadRestoredHosts(*f.files), expected);
  }
}

// The real file services, except that one step of the restoration fails:
// renaming over a file, giving a file another file's owner and permissions,
// or cutting a file short (the trailer off the host).
enum class RefusedStep { kReplace, kCopyMetadata, kTruncate };

class UncuttableFile final : public test::ForwardingFile {
 public:
  using ForwardingFile::ForwardingFile;
  bool Truncate(uint64_t) override { return false; }
};

class RefusingFileSystem final : public test::ForwardingFileSystem {
 public:
  RefusingFileSystem(platform::FileSystem& inner, RefusedStep refused) : ForwardingFileSystem(inner), refused_(refused) {}
  std::unique_ptr<platform::File> Open(std::string_view path, platform::OpenMode mode) override {
    auto file = real().Open(path, mode);
    if (file && refused_ == RefusedStep::kTruncate) return std::make_unique<UncuttableFile>(std::move(file));
    return file;
  }
  bool CopyMetadata(std::string_view from, std::string_view to, const platform::FileIdentity* judged) override {
    return refused_ != RefusedStep::kCopyMetadata && real().CopyMetadata(from, to, judged);
  }
  bool Replace(std::string_view from, std::string_view to, const platform::FileIdentity* judged) override {
    return refused_ != RefusedStep::kReplace && real().Replace(from, to, judged);
  }

 private:
  RefusedStep refused_;
};

TEST(ExecutableHandlerTest, AHostThatCannotBePutInPlaceWholeLeavesTheInfectedFileWhole) {
  // A host of two images: one left with its trailer would lose its first
  // image to the next look, which takes the trailer for a new infection.
  const auto infected = Concat({test::PeCarrying(0x4400, test::SetBTestFile(), 31), test::PlainPe(0x5000, 32),
                                test::PlainPe(0x4400, 33), test::InfectionTrailer()});
  for (RefusedStep refused : {RefusedStep::kReplace, RefusedStep::kCopyMetadata, RefusedStep::kTruncate}) {
    SCOPED_TRACE(static_cast<int>(refused));
    HandlerFixture f;
    f.Write("C", "a.exe", AsText(infected));
    RefusingFileSystem files(*f.files, refused);
    ScanEngine engine(platform::Services{&files});
    engine.reporter.SetTarget(&f.owner);

    HandleExecutable(engine, f.owner, "C:\\a.exe");
    ASSERT_EQ(f.owner.rows.size(), 1u);
    EXPECT_EQ(f.owner.rows[0].outcome, ReportCode::kCleanFailed);
    // The path still names a whole program, and nothing is left beside it.
    EXPECT_EQ(f.Read("C", "a.exe"), AsText(infected));
    EXPECT_EQ(f.Names("C"), std::vector<std::string>{"a.exe"});
  }
}

TEST(ExecutableHandlerTest, AStopAnsweredToTheDetectionChangesNothing) {
  HandlerFixture f;
  const auto worm = test::PeCarrying(0x5000, test::SetBTestFile(), 41);
  f.Write("C", "w.exe", AsText(worm));
  f.owner.context.stopRequested = true;
  HandleExecutable(*f.engine, f.owner, "C:\\w.exe");
  ASSERT_EQ(f.owner.rows.size(), 1u);
  EXPECT_EQ(f.owner.rows[0].outcome, std::nullopt);
  EXPECT_EQ(f.Read("C", "w.exe"), AsText(worm));
}

// A restoration stopped before its sibling was renamed or removed, as a run
// killed at that moment leaves it.
class StoppedRestoration final : public test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  bool Replace(std::string_view, std::string_view, const platform::FileIdentity*) override { return false; }
  bool Remove(std::string_view path, const platform::FileIdentity* judged) override {
    return !path.ends_with(".tk~") && real().Remove(path, judged);
  }
};

TEST(ExecutableHandlerTest, ACopyAnInterruptedRestorationLeftIsRemovedOnlyWhenNotedAsTheScansOwn) {
  const auto host = test::PlainPe(0x6000, 51);
  const auto infected = Concat({test::PeCarrying(0x4400, test::SetATestFile(), 52), host, test::InfectionTrailer()});
  HandlerFixture f;
  f.Write("C", "app/prog.exe", AsText(infected));
  {
    StoppedRestoration stopped(*f.files);
    ScanEngine engine(platform::Services{&stopped});
    engine.reporter.SetTarget(&f.owner);
    HandleExecutable(engine, f.owner, "C:\\app\\prog.exe");
  }
  ASSERT_TRUE(f.Exists("C", "app/prog.exe.tk~"));
  const std::string leftover = *f.Read("C", "app/prog.exe.tk~");
  // The same name and bytes made by someone else, and the leftover's bytes
  // under a name the scan never made: neither is the scan's to remove.
  f.Write("C", "other/prog.exe.tk~", leftover);
  f.Write("C", "app/copy.exe.tk~1", leftover);
  f.owner.rows.clear();

  for (const char* path : {"C:\\app\\prog.exe.tk~", "C:\\other\\prog.exe.tk~", "C:\\app\\copy.exe.tk~1"}) {
    HandleExecutable(*f.engine, f.owner, path);
  }
  ASSERT_EQ(f.owner.rows.size(), 1u);
  EXPECT_EQ(f.owner.rows[0].text, "C:\\app\\prog.exe.tk~");
  EXPECT_EQ(f.owner.rows[0].reason, reasons::kRestorationLeftover);
  EXPECT_EQ(f.owner.rows[0].outcome, ReportCode::kCleaned);
  EXPECT_FALSE(f.Exists("C", "app/prog.exe.tk~"));
  EXPECT_EQ(f.Read("C", "other/prog.exe.tk~"), leftover);
  EXPECT_EQ(f.Read("C", "app/copy.exe.tk~1"), leftover);
  EXPECT_EQ(f.Read("C", "app/prog.exe"), AsText(infected));
}

}  // namespace
}  // namespace tk
