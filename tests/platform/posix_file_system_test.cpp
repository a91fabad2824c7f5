// The POSIX file services: path translation, drive types, file operations.
#include "platform/posix/posix_file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/failure_cause.h"
#include "tests/support/temp_tree.h"

namespace tk::platform::posix {
namespace {

TEST(DriveTableTest, TranslatesBetweenWindowsAndHostForms) {
  DriveTable drives;
  ASSERT_TRUE(drives.Map('c', "/mnt/win/"));
  ASSERT_TRUE(drives.Map('D', "/srv/d"));
  EXPECT_FALSE(drives.Map('1', "/x"));
  EXPECT_FALSE(drives.Map('E', "relative"));
  const struct {
    const char* windows;
    std::optional<std::string> host;
  } cases[] = {
      {"C:\\", "/mnt/win"},
      {"c:\\Dir\\File.EXE", "/mnt/win/Dir/File.EXE"},
      {"D:/a/b", "/srv/d/a/b"},
      {"C:", "/mnt/win"},
      {"E:\\x", std::nullopt},    // unmapped letter
      {"Cx\\y", std::nullopt},
      {"C:rel", std::nullopt},    // drive-relative form is not used
      {"/tmp/abs", "/tmp/abs"},   // host paths pass unchanged
      {"C:\\..\\outside", std::nullopt},       // never above the drive's folder
      {"C:\\Dir\\..\\..\\x", std::nullopt},
      {"C:\\Dir\\.\\x", std::nullopt},
      {"C:\\Dir\\..x\\x.", "/mnt/win/Dir/..x/x."},  // dots inside names are names
  };
  for (const auto& c : cases) EXPECT_EQ(drives.ToHost(c.windows), c.host) << c.windows;
  EXPECT_EQ(drives.FromHost("/mnt/win/Dir/f.exe"), "C:\\Dir\\f.exe");
  EXPECT_EQ(drives.FromHost("/mnt/winter/f.exe"), std::nullopt);
  EXPECT_EQ(drives.FromHost("/srv/d"), "D:\\");
}

// What is particular to the POSIX services; the file operations themselves
// are tested through the host's services in file_system_test.cpp.
TEST(PosixFileSystemTest, DriveTypesAndHostPaths) {
  test::TempTree tree;
  DriveTable drives;
  drives.Map('C', tree.Folder("c").string());
  drives.Map('D', (tree.root() / "missing").string());
  PosixFileSystem fs(std::move(drives), tree.Folder("tmp").string());

  EXPECT_EQ(fs.DriveTypeOf("C:\\"), DriveType::kFixed);
  EXPECT_EQ(fs.DriveTypeOf("D:\\"), DriveType::kNoRootDir);  // mapped to nothing
  EXPECT_EQ(fs.DriveTypeOf("E:\\"), DriveType::kNoRootDir);
  EXPECT_EQ(fs.TempFolder().back(), '/');
  EXPECT_FALSE(fs.Open("C:\\", OpenMode::kRead));  // a drive's root is not a file

  tree.Write("c/c.txt", "de");
  EXPECT_EQ(ReadWholeFile(fs, "C:\\c.txt"), (std::vector<uint8_t>{'d', 'e'}));
  EXPECT_FALSE(ReadWholeFile(fs, "C:\\c.txt", 1));  // longer than the limit
  EXPECT_EQ(fs.DisplayPath("C:\\x\\y"), (tree.root() / "c" / "x" / "y").string());
}

// A change that fails leaves the system's reason (or the program's own,
// for a file that is no longer the one judged) for the row that reports it.
TEST(PosixFileSystemTest, AFailedChangeNotesItsCause) {
  test::TempTree tree;
  tree.Write("c/file.txt", "x");
  tree.Folder("c/folder");
  DriveTable drives;
  drives.Map('C', (tree.root() / "c").string());
  PosixFileSystem fs(std::move(drives), tree.Folder("tmp").string());
  const FileIdentity other{1, 2, 3, 4};
  const struct {
    const char* name;
    std::function<bool()> change;
    const char* cause;
  } cases[] = {
      {"a folder", [&] { return fs.Remove("C:\\folder"); }, "Is a directory"},
      {"a missing file", [&] { return fs.Remove("C:\\missing.txt"); }, "No such file or directory"},
      {"another file than judged", [&] { return fs.Remove("C:\\file.txt", &other); },
       "the file is no longer the one that was read"},
      {"into a missing folder", [&] { return fs.Replace("C:\\file.txt", "C:\\none\\file.txt"); },
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearFailureCause();
    EXPECT_FALSE(c.change());
    EXPECT_EQ(FailureCause(), c.cause);
    EXPECT_EQ(WithFailureCause("not done"), std::string("not done: ") + c.cause);
  }
  EXPECT_TRUE(tree.Exists("c/file.txt"));
}

TEST(PosixFileSystemTest, PrivateTempFolderIsMode0700UnderTheRuntimeFolder) {
  test::TempTree tree;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", tree.root().c_str(), 1);
  std::string folder = MakePrivateTempFolder();
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");

  EXPECT_EQ(folder, (tree.root() / "tarnkiller").string() + "/");
  struct stat info {};
  ASSERT_EQ(lstat((tree.root() / "tarnkiller").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Sets environment variables for the life of the object, then puts them back.
class ScopedEnvironment {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first, it->second->c_str(), 1); else unsetenv(it->first);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(PosixFileSystemTest, StateFolderOutlivesTheRuntimeFolderAndIsMode0700) {
  test::TempTree tree;
  const std::string root = tree.root().string();
  {
    ScopedEnvironment env;
    env.Set("XDG_RUNTIME_DIR", (root + "/run").c_str());
    env.Set("XDG_STATE_HOME", (root + "/xdg state").c_str());
    EXPECT_EQ(MakePrivateStateFolder(), root + "/xdg state/tarnkiller/");
    // Without a temporary folder given, the file services keep the two apart.
    PosixFileSystem files{DriveTable{}};
    EXPECT_EQ(files.StateFolder(), root + "/xdg state/tarnkiller/");
  }
  {
    ScopedEnvironment env;
    env.Set("XDG_STATE_HOME", nullptr);
    env.Set("HOME", (root + "/home").c_str());
    EXPECT_EQ(MakePrivateStateFolder(), root + "/home/.local/state/tarnkiller/");
  }
  for (const char* folder : {"xdg state/tarnkiller", "home/.local/state/tarnkiller"}) {
    struct stat info {};
    ASSERT_EQ(lstat((tree.root() / folder).c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  // A temporary folder chosen by the caller is also its state folder.
  EXPECT_EQ(PosixFileSystem(DriveTable{}, root + "/t").StateFolder(), root + "/t/");
  EXPECT_EQ(PosixFileSystem(DriveTable{}, root + "/t", root + "/s").StateFolder(), root + "/s/");
}

}  // namespace
}  // namespace tk::platform::posix
