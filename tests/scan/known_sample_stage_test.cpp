// The known-sample table: the pairs noted when the worm was found running,
// for the paths of the list, without the hosts restoration produced.
#include "scan/known_sample_stage.h"

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "scan/restored_hosts.h"
#include "scan/sample_records.h"
#include "tests/support/pe_builder.h"
#include "tests/support/scan_fixture.h"
#include "tests/support/worm_files.h"

namespace tk {
namespace {

uint32_t CrcOf(const std::vector<uint8_t>& bytes) { return Crc32(bytes.data(), bytes.size()); }

TEST(KnownSampleStageTest, SampleOfHashesAWholeFileOrTheFirstOfSeveralImages) {
  test::ScanFixture f;
  const auto single = test::PlainPe(0x5000, 1);
  const auto worm = test::PlainPe(0x4400, 2);
  f.Write("C", "single.exe", test::AsText(single));
  f.Write("C", "infected.exe", test::AsText(test::Concat({worm, test::PlainPe(0x6000, 3)})));
  f.Write("C", "empty.exe", "");
  const auto largest = test::PlainPe(0x30000, 5);  // the longest candidate
  f.Write("C", "largest.exe", test::AsText(largest));
  f.Write("C", "large.exe", test::AsText(test::PlainPe(0x30200, 4)));  // longer than any candidate

  EXPECT_EQ(SampleOf(*f.files, "C:\\single.exe"), (SamplePair{0x5000, CrcOf(single)}));
  EXPECT_EQ(SampleOf(*f.files, "C:\\infected.exe"), (SamplePair{0x4400, CrcOf(worm)}));
  EXPECT_EQ(SampleOf(*f.files, "C:\\empty.exe"), (SamplePair{0, 0xFFFFFFFF}));
  EXPECT_EQ(SampleOf(*f.files, "C:\\largest.exe"), (SamplePair{0x30000, CrcOf(largest)}));
  EXPECT_EQ(SampleOf(*f.files, "C:\\large.exe"), std::nullopt);
  EXPECT_EQ(SampleOf(*f.files, "C:\\gone.exe"), std::nullopt);
}

TEST(KnownSampleStageTest, TakesThePairsNotedForListedPathsAndNeverTheFilesThereNow) {
  test::ScanFixture f;
  // What stands at the paths now must not matter: the table is built without reading them.
  f.Write("C", "a.exe", test::AsText(test::PlainPe(0x5000, 5)));
  f.engine->rememberedSamples = {{"C:\\a.exe", {0x4400, 0x11111111}},
                                 {"C:\\a.exe", {0x4400, 0x11111111}},  // noted twice, counted once a line
                                 {"C:\\a.exe", {0x4800, 0x22222222}},  // the worm changed between runs
                                 {"C:\\unlisted.exe", {0x4400, 0x33333333}}};
  f.engine->foundSamples = {{"C:\\b.exe", {0x5000, 0x44444444}}};
  f.engine->reporter.detections() = {"C:\\a.exe", "", "C:\\c.exe", "C:\\b.exe", "C:\\a.exe"};
  f.engine->knownSamples.Add(1, 2);  // a table from an earlier run is replaced
  BuildKnownSampleTable(*f.engine);

  const KnownSampleTable& table = f.engine->knownSamples;
  EXPECT_EQ(table.sizes, (std::vector<uint32_t>{0x4400, 0x4800, 0x5000, 0x4400, 0x4800}));
  EXPECT_EQ(table.checksums,
            (std::vector<uint32_t>{0x11111111, 0x22222222, 0x44444444, 0x11111111, 0x22222222}));
}

TEST(KnownSampleStageTest, LeavesOutHostsThisProgramRestored) {
  test::ScanFixture f;
  ASSERT_TRUE(RememberRestoredHost(*f.files, {0x5000, 0xABCDEF01}));
  ASSERT_TRUE(RememberRestoredHost(*f.files, {0x1234, 0x12345678}));
  f.tree.Write("state/~QNTNHST.TXT", *f.tree.Read("state/~QNTNHST.TXT") + "damaged line\n");
  EXPECT_EQ(ReadRestoredHosts(*f.files).size(), 2u);

  f.engine->rememberedSamples = {{"C:\\host.exe", {0x5000, 0xABCDEF01}}, {"C:\\other.exe", {0x5000, 0x0BADF00D}}};
  f.engine->reporter.detections() = {"C:\\host.exe", "C:\\other.exe"};
  BuildKnownSampleTable(*f.engine);
  EXPECT_EQ(f.engine->knownSamples.checksums, (std::vector<uint32_t>{0x0BADF00D}));
}

TEST(KnownSampleStageTest, NotedSamplesSurviveTheirFileAndItsDamage) {
  test::ScanFixture f;
  const std::vector<SampleRecord> records = {{"C:\\dir with spaces\\w.exe", {0x4400, 0x0000ABCD}},
                                             {"C:\\line\nbreak.exe", {1, 2}},  // cannot be a line: left out
                                             {"C:\\x.exe", {0xFFFFFFFF, 0xFFFFFFFF}}};
  ASSERT_TRUE(AppendSampleRecords(*f.files, records));
  f.tree.Write("state/~QNTNSUM.TXT", *f.tree.Read("state/~QNTNSUM.TXT") + "12 zz C:\\bad.exe\nno pairs\n\n");
  EXPECT_EQ(ReadSampleRecords(*f.files), (std::vector<SampleRecord>{records[0], records[2]}));
}

}  // namespace
}  // namespace tk
