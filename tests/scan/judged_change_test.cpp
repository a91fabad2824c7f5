// A change reaches only the file that was read and judged. Whoever can write
// a scanned folder can swap what a path names between the scan's look and its
// change: the folder for a link to another folder, or the file for a hard
// link to another file. The change must then fail and say so, and the other
// file must be left exactly as it was.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan/dispatch_file.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/pe_builder.h"
#include "tests/support/scan_fixture.h"
#include "tests/support/signature_sets.h"
#include "tests/support/test_marker.h"
#include "tests/support/test_platform.h"
#include "tests/support/worm_files.h"

namespace tk {
namespace {

namespace fs = std::filesystem;
using test::AsText;
using test::Concat;

enum class Swap {
  kFolderForLink,    // the file's folder becomes a link to the victim's folder
  kFileForHardLink,  // the file becomes a hard link to the victim
};

// Makes the swap at the first call that changes a file, the moment after the
// scan's look and before its change.
class SwappingFileSystem final : public test::ForwardingFileSystem {
 public:
  SwappingFileSystem(platform::FileSystem& real, fs::path folder, fs::path victimFolder, std::string name, Swap swap)
      : ForwardingFileSystem(real),
        folder_(std::move(folder)),
        victimFolder_(std::move(victimFolder)),
        name_(std::move(name)),
        swap_(swap) {}

  bool SetNormalAttributes(std::string_view path, const platform::FileIdentity* judged) override {
    SwapOnce();
    return real().SetNormalAttributes(path, judged);
  }
  bool CopyMetadata(std::string_view from, std::string_view to, const platform::FileIdentity* judged) override {
    SwapOnce();
    return real().CopyMetadata(from, to, judged);
  }
  bool Remove(std::string_view path, const platform::FileIdentity* judged) override {
    if (judged != nullptr) SwapOnce();
    return real().Remove(path, judged);
  }
  bool Replace(std::string_view from, std::string_view to, const platform::FileIdentity* judged) override {
    SwapOnce();
    return real().Replace(from, to, judged);
  }
  bool PatchInPlace(std::string_view path, std::span<const platform::FilePatch> patches,
                    const platform::FileIdentity* judged) override {
    SwapOnce();
    return real().PatchInPlace(path, patches, judged);
  }

  std::string why;  // why the swap could not be made

 private:
  void SwapOnce() {
    if (swapped_) return;
    swapped_ = true;
    std::error_code ec;
    if (swap_ == Swap::kFolderForLink) {
      fs::rename(folder_, fs::path(folder_).concat(".moved"), ec);
      if (!ec && !test::MakeDirectoryLink(victimFolder_, folder_, &why)) ec = std::make_error_code(std::errc::io_error);
    } else {
      fs::remove(folder_ / name_, ec);
      if (!ec) fs::create_hard_link(victimFolder_ / name_, folder_ / name_, ec);
    }
    if (ec && why.empty()) why = ec.message();
  }

  fs::path folder_;
  fs::path victimFolder_;
  std::string name_;
  Swap swap_;
  bool swapped_ = false;
};

struct Target {
  const char* what;
  std::string name;
  std::string bytes;
};

TEST(JudgedChangeTest, ASwapBetweenTheLookAndTheChangeChangesNothingElse) {
  const auto wormImage = test::PeCarrying(0x4400, test::SetATestFile(), 2);
  const std::vector<Target> targets = {
      {"page", "index.htm", "<p>hi</p><iframe src=http://tarnstat.example/count/index.html></iframe><p>bye</p>"},
      {"marker file", "_desktop.ini", "2008-01-01\r\n"},
      {"worm", "worm.exe", AsText(test::PeCarrying(0x5000, test::SetBTestFile(), 1))},
      {"infected program", "infected.exe",
       AsText(Concat({wormImage, test::PlainPe(0x6000, 3), test::InfectionTrailer()}))},
  };
  for (const Target& target : targets) {
    for (Swap swap : {Swap::kFolderForLink, Swap::kFileForHardLink}) {
      SCOPED_TRACE(std::string(target.what) + (swap == Swap::kFolderForLink ? ", folder swapped" : ", hard link"));
      test::ScanFixture f;
      LoadedSignatures signatures = test::LoadShippedSignatures();
      f.owner.context.UseSignatures(signatures);
      // The victim holds the very bytes the scan judged, so only the file's
      // identity tells them apart.
      f.tree.Write("victim/" + target.name, target.bytes);
      f.Write("C", "site/" + target.name, target.bytes);
      SwappingFileSystem files(*f.files, f.tree.root() / "C" / "site", f.tree.root() / "victim", target.name, swap);
      ScanEngine engine(platform::Services{&files});
      engine.reporter.SetTarget(&f.owner);
      f.owner.context.scanRunning = true;

      DispatchFile(engine, f.owner, "C:\\site\\" + target.name);

      if (!files.why.empty()) GTEST_SKIP() << "the swap cannot be made here: " << files.why;
      ASSERT_EQ(f.owner.rows.size(), 1u);
      EXPECT_EQ(f.owner.rows[0].outcome, ReportCode::kCleanFailed);
      EXPECT_EQ(f.tree.Read("victim/" + target.name), target.bytes);
      std::vector<std::string> victims;
      for (const auto& entry : fs::directory_iterator(f.tree.root() / "victim")) {
        victims.push_back(entry.path().filename().string());
      }
      EXPECT_EQ(victims, std::vector<std::string>{target.name});
    }
  }
}

}  // namespace
}  // namespace tk
