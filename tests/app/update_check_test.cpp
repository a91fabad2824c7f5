// The update check against a scripted server: texts, outcomes, and what is
// left at the home path.
#include "app/update_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "app/update_texts.h"
#include "common/crc32.h"
#include "tests/support/pe_builder.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_platform.h"

namespace tk::app {
namespace {

// A minimal PE: one .text section of 64 copies of mark, entry at its start. Different marks give
// different program bytes.
std::vector<uint8_t> Program(uint8_t mark) {
  test::PeSection text;
  text.name = ".text";
  text.data.assign(64, mark);
  return test::PeBuilder().AddSection(text).EntryInSection(0, 0).Build();
}

// Writes length low bytes of value, little-endian: Le32(0xBEEF, 2) gives EF BE, which is how a
// short version file is made.
std::vector<uint8_t> Le32(uint32_t value, size_t length = 4) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < length; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return bytes;
}

// Serves the files of `server`; a missing address fails. `during` runs inside
// each download (to press abort or close the dialog meanwhile).
class ScriptedServer final : public platform::Downloader {
 public:
  explicit ScriptedServer(platform::FileSystem& fs) : fs_(fs) {}
  // The request is recorded and during runs before the lookup, so a failing request still counts.
  bool Download(std::string_view url, std::string_view path) override {
    requests.emplace_back(url);
    // during receives the 1-based number of the current request: 1 is the version file, 2 the
    // program.
    if (during) during(requests.size());
    auto it = files.find(std::string(url));
    // An address not in files returns false without writing the target path.
    return it != files.end() && platform::WriteWholeFile(fs_, path, it->second);
  }
  std::map<std::string, std::vector<uint8_t>> files;
  std::vector<std::string> requests;
  std::function<void(size_t)> during;

 private:
  platform::FileSystem& fs_;
};

class RecordingView final : public UpdateView {
 public:
  // The test clears exists to model the dialog being closed while the update runs.
  bool Exists() override { return exists; }
  void SetStatus(const char* text) override { statuses.emplace_back(text); }
  void SetButtonText(const char* text) override { buttons.emplace_back(text); }
  bool exists = true;
  std::vector<std::string> statuses;
  std::vector<std::string> buttons;
};

constexpr char kServer[] = "http://127.0.0.1:8000";
// Both addresses must match what VersionFileUrl and ProgramFileUrl build from kServer, as the last
// test checks.
const std::string kVersionUrl = std::string(kServer) + "/vizida/TarnKiller.ver";
const std::string kProgramUrl = std::string(kServer) + "/vizida/TarnKiller.exe";

class UpdateCheckTest : public ::testing::Test {
 protected:
  // Installs Program(0x11) at C:\tk and gives the job that file's CRC, so publishing the same
  // bytes means no newer version.
  void SetUp() override {
    host_ = test::MakeTestPlatform(tree_, "C");
    ASSERT_NE(host_, nullptr);
    fs_ = host_->Services().files;
    server_ = std::make_unique<ScriptedServer>(*fs_);
    tree_.Write("C/tk/TarnKiller.exe", installed_);
    job_.targetPath = "C:\\tk\\TarnKiller.exe";
    job_.currentChecksum = Crc32(ByteView(installed_));
    job_.server = kServer;
  }

  // The version file holds the announced checksum as four little-endian bytes. By default it is
  // the program's own CRC; a test passes another value to make them disagree.
  void Publish(const std::vector<uint8_t>& program, std::optional<uint32_t> announced = std::nullopt) {
    server_->files[kVersionUrl] = Le32(announced.value_or(Crc32(ByteView(program))));
    server_->files[kProgramUrl] = program;
  }
  UpdateOutcome Check() { return RunUpdate(job_, view_, *fs_, *server_); }
  std::vector<uint8_t> Installed() {
    auto text = tree_.Read("C/tk/TarnKiller.exe");
    // A missing installed file reads as an empty vector, so a comparison fails instead of
    // dereferencing nothing.
    return text ? std::vector<uint8_t>(text->begin(), text->end()) : std::vector<uint8_t>();
  }

  test::TempTree tree_;
  std::unique_ptr<platform::HostPlatform> host_;
  platform::FileSystem* fs_ = nullptr;
  std::unique_ptr<ScriptedServer> server_;
  RecordingView view_;
  UpdateJob job_;
  // Initialised when the fixture is constructed, before SetUp runs, so SetUp can write and
  // checksum it.
  std::vector<uint8_t> installed_ = Program(0x11);
};

TEST_F(UpdateCheckTest, SameChecksumMeansNoNewerVersion) {
  Publish(installed_);
  EXPECT_EQ(Check(), UpdateOutcome::kNoNewerVersion);
  // Equal checksums end the check after the version file; the program is never requested.
  EXPECT_EQ(server_->requests, std::vector<std::string>{kVersionUrl});
  EXPECT_EQ(view_.statuses, (std::vector<std::string>{texts::kCheckingForUpdate, texts::kNoNewerVersion}));
  EXPECT_EQ(view_.buttons, (std::vector<std::string>{texts::kTerminate, texts::kOk}));
  EXPECT_FALSE(job_.updateDone);
  // The version file is downloaded as "!tnver.dat" in the temporary folder and left there with its
  // four bytes.
  EXPECT_EQ(tree_.Read("temp/!tnver.dat").value_or("").size(), 4u);
}

TEST_F(UpdateCheckTest, AShortVersionFileHasZeroHighBytes) {
  // The installed file was written in SetUp; only the checksum it is known by matters here.
  job_.currentChecksum = 0x0000BEEF;
  // A two-byte file reads as 0x0000BEEF: missing high bytes count as zero, so it matches the
  // current checksum.
  server_->files[kVersionUrl] = {0xEF, 0xBE};
  EXPECT_EQ(Check(), UpdateOutcome::kNoNewerVersion);
  EXPECT_EQ(server_->requests, std::vector<std::string>{kVersionUrl});  // no download was tried
  EXPECT_EQ(Installed(), installed_);
}

TEST_F(UpdateCheckTest, ANewerProgramReplacesTheInstalledOne) {
  auto newer = Program(0x22);
  Publish(newer);
  EXPECT_EQ(Check(), UpdateOutcome::kUpdated);
  EXPECT_TRUE(job_.updateDone);
  EXPECT_EQ(Installed(), newer);
  // The new program is put beside the old one as ".tknew" first; after the replacement that file
  // is gone.
  EXPECT_FALSE(tree_.Exists("C/tk/TarnKiller.exe.tknew"));
  EXPECT_EQ(view_.statuses, (std::vector<std::string>{texts::kCheckingForUpdate, texts::kNewVersionDownloading,
                                                      texts::kDownloadedUpdating, texts::kUpdateComplete}));
  EXPECT_EQ(view_.buttons.back(), texts::kOk);
}

TEST_F(UpdateCheckTest, AProgramThatIsNotTheAnnouncedOneIsRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> program;
    uint32_t announced;
  };
  auto newer = Program(0x22);
  auto notPe = std::vector<uint8_t>(300, 'x');
  auto dll = Program(0x33);
  // Characteristics sits 18 bytes into the COFF header, which follows the 4-byte signature at
  // e_lfanew. Its high byte gets 0x20, which sets IMAGE_FILE_DLL (0x2000).
  dll[test::PeBuilder::kDefaultLfanew + 4 + 18 + 1] |= 0x20;  // IMAGE_FILE_DLL
  // Only the first case announces a wrong checksum. The others announce their own CRC, so the
  // refusal comes from the content: not a PE, a DLL, or truncated.
  const Case cases[] = {
      {"checksum differs", newer, Crc32(ByteView(newer)) ^ 1},
      {"not a PE file", notPe, Crc32(ByteView(notPe))},
      {"a DLL", dll, Crc32(ByteView(dll))},
      {"cut short", std::vector<uint8_t>(newer.begin(), newer.end() - 1),
       Crc32(ByteView(newer.data(), newer.size() - 1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.program, c.announced);
    // Reset per case so statuses.back() belongs to this case. Publish overwrites both server files
    // each time.
    view_ = RecordingView();
    EXPECT_EQ(Check(), UpdateOutcome::kDownloadFailed);
    EXPECT_EQ(view_.statuses.back(), texts::kCannotDownloadProgram);
    EXPECT_EQ(Installed(), installed_);
    EXPECT_FALSE(job_.updateDone);
  }
}

// The file services of the host, except that once the downloaded program has
// been read (checked), another process of the same user rewrites it before
// the scan's next file operation.
class TamperingFileSystem final : public platform::FileSystem {
 public:
  // Rewrites the downloaded file at the first file operation after it was opened for reading. This
  // models another process swapping it between the check and the install.
  TamperingFileSystem(platform::FileSystem& inner, std::vector<uint8_t> worm) : inner_(inner), worm_(std::move(worm)) {}

  std::string TempFolder() override { return inner_.TempFolder(); }
  std::string StateFolder() override { return inner_.StateFolder(); }
  platform::DriveType DriveTypeOf(std::string_view root) override { return inner_.DriveTypeOf(root); }
  std::unique_ptr<platform::DirectoryEnumeration> Enumerate(std::string_view pattern) override {
    return inner_.Enumerate(pattern);
  }
  bool CopyMetadata(std::string_view from, std::string_view to, const platform::FileIdentity* judged = nullptr) override {
    return Tamper(), inner_.CopyMetadata(from, to, judged);
  }
  std::unique_ptr<platform::File> Open(std::string_view path, platform::OpenMode mode) override {
    Tamper();
    // Tamper runs before the path is recorded, so the opening read itself sees the checked bytes
    // and only the next operation rewrites them.
    if (mode == platform::OpenMode::kRead && path.ends_with("!tnnew.dat")) downloaded_ = std::string(path);
    return inner_.Open(path, mode);
  }
  bool SetNormalAttributes(std::string_view path, const platform::FileIdentity* judged = nullptr) override {
    return Tamper(), inner_.SetNormalAttributes(path, judged);
  }
  bool Remove(std::string_view path, const platform::FileIdentity* judged = nullptr) override { return Tamper(), inner_.Remove(path, judged); }
  bool Copy(std::string_view from, std::string_view to, bool overwrite) override {
    return Tamper(), inner_.Copy(from, to, overwrite);
  }
  bool Move(std::string_view from, std::string_view to) override { return Tamper(), inner_.Move(from, to); }
  bool Replace(std::string_view from, std::string_view to, const platform::FileIdentity* judged = nullptr) override {
    return Tamper(), inner_.Replace(from, to, judged);
  }
  bool Exists(std::string_view path) override { return Tamper(), inner_.Exists(path); }
  std::string DisplayPath(std::string_view path) override { return inner_.DisplayPath(path); }

 private:
  void Tamper() {
    if (downloaded_.empty()) return;
    platform::WriteWholeFile(inner_, downloaded_, worm_);
    // Cleared so the rewrite happens once; later operations pass straight through.
    downloaded_.clear();
  }
  platform::FileSystem& inner_;
  std::vector<uint8_t> worm_;
  std::string downloaded_;
};

TEST_F(UpdateCheckTest, TheCheckedBytesAreTheInstalledBytes) {
  auto newer = Program(0x22);
  Publish(newer);
  TamperingFileSystem tampering(*fs_, Program(0x66));
  // The installed program equals the published one, not the rewritten download: what was checked
  // is what gets installed.
  EXPECT_EQ(RunUpdate(job_, view_, tampering, *server_), UpdateOutcome::kUpdated);
  EXPECT_EQ(Installed(), newer);
  EXPECT_FALSE(tree_.Exists("C/tk/TarnKiller.exe.tknew"));
}

TEST_F(UpdateCheckTest, AFailedReplacementLeavesTheOldProgram) {
  Publish(Program(0x22));
  // Writing the blocker makes a folder at the .tknew path, so the new program cannot be put there.
  tree_.Write("C/tk/TarnKiller.exe.tknew/blocker", "x");  // the new file cannot be put beside the old one
  EXPECT_EQ(Check(), UpdateOutcome::kReplaceFailed);
  EXPECT_EQ(view_.statuses.back(), texts::kReplaceFailed);
  EXPECT_EQ(view_.buttons.back(), texts::kOk);
  EXPECT_EQ(Installed(), installed_);
  EXPECT_FALSE(job_.updateDone);
}

TEST_F(UpdateCheckTest, FailedDownloads) {
  // An empty server fails at the first request, the version file.
  EXPECT_EQ(Check(), UpdateOutcome::kVersionInfoFailed);
  EXPECT_EQ(view_.statuses.back(), texts::kCannotGetVersion);

  // An announced checksum with nothing at kProgramUrl: the version step passes and the program
  // download fails.
  server_->files[kVersionUrl] = Le32(12345);
  view_ = RecordingView();
  EXPECT_EQ(Check(), UpdateOutcome::kDownloadFailed);
  EXPECT_EQ(view_.statuses.back(), texts::kCannotDownloadProgram);
  EXPECT_EQ(view_.buttons.back(), texts::kOk);
  EXPECT_EQ(Installed(), installed_);
}

TEST_F(UpdateCheckTest, AbortTakesEffectAfterTheRunningDownload) {
  Publish(Program(0x22));
  // Abort is set during the version download. That download completes, then the check stops before
  // requesting the program.
  server_->during = [this](size_t) { job_.abortRequested = true; };
  EXPECT_EQ(Check(), UpdateOutcome::kAborted);
  EXPECT_EQ(server_->requests.size(), 1u);
  EXPECT_EQ(view_.statuses.back(), texts::kUserInterrupted);
  EXPECT_EQ(view_.buttons.back(), texts::kOk);
  EXPECT_EQ(Installed(), installed_);
}

TEST_F(UpdateCheckTest, AClosedDialogEndsTheRunWithoutTouchingIt) {
  Publish(Program(0x22));
  server_->during = [this](size_t request) {
    // The dialog vanishes during the program download. The run ends with kDialogGone, and no
    // status is set after the one shown before that download.
    if (request == 2) view_.exists = false;
  };
  EXPECT_EQ(Check(), UpdateOutcome::kDialogGone);
  EXPECT_EQ(view_.statuses.back(), texts::kNewVersionDownloading);
  EXPECT_EQ(Installed(), installed_);
  EXPECT_FALSE(job_.updateDone);
}

TEST(UpdateUrlTest, PathsAreFixedBelowTheServer) {
  // A trailing slash on the server is not doubled before "/vizida/".
  EXPECT_EQ(VersionFileUrl("http://127.0.0.1:8000/"), "http://127.0.0.1:8000/vizida/TarnKiller.ver");
  EXPECT_EQ(ProgramFileUrl("https://h.example"), "https://h.example/vizida/TarnKiller.exe");
  // The default server is reached over https.
  EXPECT_EQ(std::string_view(kDefaultUpdateServer).substr(0, 8), "https://");
}

}  // namespace
}  // namespace tk::app
