// Host restoration keeps what the user set on the infected file: its
// permission bits, owner and group, the POSIX way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "scan/executable_handler.h"
#include "tests/support/pe_builder.h"
#include "tests/support/scan_fixture.h"
#include "tests/support/signature_sets.h"
#include "tests/support/test_marker.h"
#include "tests/support/worm_files.h"

namespace tk {
namespace {

using test::AsText;
using test::Concat;

// An owner and group that no test run uses: "nobody" and "nogroup" on Debian.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

TEST(ExecutableHandlerPosixTest, TheRestoredHostKeepsModeOwnerAndGroup) {
  const auto host = test::PlainPe(0x6000, 61);
  const auto infected = Concat({test::PeCarrying(0x4400, test::SetBTestFile(), 62), host, test::InfectionTrailer()});
  const bool root = geteuid() == 0;
  const struct {
    mode_t mode;
    bool otherOwner;  // owned by another user, as when root scans a user's files
  } cases[] = {{0750, false}, {04755, false}, {0500, false}, {0640, true}, {02711, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << (c.otherOwner ? " owned by another user" : ""));
    if (c.otherOwner && !root) {
      std::printf("(owner case left out: only root can give a file to another user)\n");
      continue;
    }
    test::ScanFixture f;
    LoadedSignatures signatures = test::LoadShippedSignatures();
    f.owner.context.UseSignatures(signatures);
    f.engine->reporter.SetTarget(&f.owner);
    f.Write("C", "bin/prog.exe", AsText(infected));
    const std::string path = f.Host("C", "bin/prog.exe");
    if (c.otherOwner) {
      ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherGroup), 0);
    }
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    HandleExecutable(*f.engine, f.owner, "C:\\bin\\prog.exe");
    ASSERT_EQ(f.owner.rows.size(), 1u);
    EXPECT_EQ(f.owner.rows[0].outcome, ReportCode::kCleaned);
    EXPECT_EQ(f.Read("C", "bin/prog.exe"), AsText(host));
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
  }
}

}  // namespace
}  // namespace tk
