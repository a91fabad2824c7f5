// The known-sample table built from the detection list, and the hosts that
// restoration keeps out of it.
#include "scan/known_sample_stage.h"

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "scan/restored_hosts.h"
#include "tests/support/pe_builder.h"
#include "tests/support/scan_fixture.h"

namespace tk {
namespace {

uint32_t CrcOf(const std::vector<uint8_t>& bytes, size_t length) { return Crc32(bytes.data(), length); }

TEST(KnownSampleStageTest, HashesWholeFilesOrTheFirstOfSeveralImages) {
  test::ScanFixture f;
  const auto single = test::PlainPe(0x5000, 1);
  const auto worm = test::PlainPe(0x4400, 2);
  auto infected = worm;
  const auto host = test::PlainPe(0x6000, 3);
  infected.insert(infected.end(), host.begin(), host.end());
  const auto large = test::PlainPe(0x30200, 4);  // longer than any candidate
  f.Write("C", "single.exe", std::string(single.begin(), single.end()));
  f.Write("C", "infected.exe", std::string(infected.begin(), infected.end()));
  f.Write("C", "empty.exe", "");
  f.Write("C", "large.exe", std::string(large.begin(), large.end()));

  f.engine->reporter.detections() = {"C:\\single.exe", "", "C:\\gone.exe", "C:\\infected.exe",
                                     "C:\\empty.exe",  "C:\\large.exe", "C:\\single.exe"};
  f.engine->knownSamples.Add(1, 2);  // a table from an earlier run is replaced
  BuildKnownSampleTable(*f.engine);

  const KnownSampleTable& table = f.engine->knownSamples;
  EXPECT_EQ(table.sizes, (std::vector<uint32_t>{0x5000, 0x4400, 0, 0x5000}));
  EXPECT_EQ(table.checksums,
            (std::vector<uint32_t>{CrcOf(single, single.size()), CrcOf(worm, worm.size()), 0xFFFFFFFF,
                                   CrcOf(single, single.size())}));
}

TEST(KnownSampleStageTest, LeavesOutHostsThisProgramRestored) {
  test::ScanFixture f;
  const auto host = test::PlainPe(0x5000, 7);
  const auto other = test::PlainPe(0x5000, 8);
  f.Write("C", "host.exe", std::string(host.begin(), host.end()));
  f.Write("C", "other.exe", std::string(other.begin(), other.end()));
  ASSERT_TRUE(RememberRestoredHost(*f.files, {0x5000, CrcOf(host, host.size())}));
  ASSERT_TRUE(RememberRestoredHost(*f.files, {0x1234, 0xABCDEF01}));
  f.tree.Write("tmp/~QNTNHST.TXT", *f.tree.Read("tmp/~QNTNHST.TXT") + "damaged line\n");
  EXPECT_EQ(ReadRestoredHosts(*f.files).size(), 2u);

  f.engine->reporter.detections() = {"C:\\host.exe", "C:\\other.exe"};
  BuildKnownSampleTable(*f.engine);
  EXPECT_EQ(f.engine->knownSamples.checksums, (std::vector<uint32_t>{CrcOf(other, other.size())}));
}

}  // namespace
}  // namespace tk
