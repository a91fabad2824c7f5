// Paths below a drive are opened without following any link, by the kernel's
// call and by the walk that stands in for it on older kernels, and the file
// services act through what was opened.
#include "platform/posix/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix/posix_file_system.h"
#include "tests/support/temp_tree.h"

namespace tk::platform::posix {
namespace {

namespace fs = std::filesystem;

// Removes a folder of any depth through descriptors (a path-based removal
// stops at the kernel's path length).
void RemoveBelow(int parent, const std::string& name) {
  const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    unlinkat(parent, name.c_str(), 0);
    return;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  while (dirent* entry = readdir(dir)) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") RemoveBelow(dirfd(dir), child);
  }
  closedir(dir);
  unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

TEST(BeneathTest, LinksOnAnyComponentAreRefusedByEitherMethod) {
  test::TempTree tree;
  tree.Write("drive/a/b/file.txt", "inside");
  tree.Write("outside/b/file.txt", "outside");
  tree.Write("outside/secret.txt", "secret");
  fs::create_directory_symlink(tree.root() / "outside", tree.root() / "drive/folderlink");
  fs::create_symlink(tree.root() / "outside/secret.txt", tree.root() / "drive/a/filelink.txt");
  fs::create_directory_symlink("../..", tree.root() / "drive/a/up");
  // A folder deeper than the kernel takes in one path, made a folder at a time.
  std::string deep;
  {
    UniqueFd at(open((tree.root() / "drive").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 40; ++i) {
      const std::string name(120, static_cast<char>('a' + i % 26));
      ASSERT_EQ(mkdirat(at.get(), name.c_str(), 0700), 0);
      at = UniqueFd(openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      deep += name + "/";
    }
    UniqueFd file(openat(at.get(), "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
  }

  const struct {
    std::string relative;
    bool opens;
  } cases[] = {
      {"a/b/file.txt", true},
      {"", true},  // the drive's folder itself
      {deep + "deep.txt", true},
      {"folderlink/b/file.txt", false},  // a folder on the way is a link
      {"a/filelink.txt", false},         // the file itself is a link
      {"a/up/outside/secret.txt", false},
      {"a/../../outside/secret.txt", false},  // climbs out of the drive
  };
  UniqueFd root(open((tree.root() / "drive").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  for (BeneathMethod method : {BeneathMethod::kOpenat2, BeneathMethod::kComponentWalk}) {
    if (method == BeneathMethod::kOpenat2 && ActiveBeneathMethod() != BeneathMethod::kOpenat2) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.relative.substr(0, 60) + (method == BeneathMethod::kOpenat2 ? " (openat2)" : " (walk)"));
      UniqueFd fd(OpenBeneathWith(method, root.get(), c.relative, O_RDONLY));
      EXPECT_EQ(fd.valid(), c.opens);
    }
  }
  RemoveBelow(root.get(), deep.substr(0, deep.find('/')));
}

TEST(BeneathTest, TheFileServicesNeverReachThroughALinkBelowADrive) {
  test::TempTree tree;
  tree.Write("c/site/page.htm", "page");
  tree.Write("victim/page.htm", "root's file");
  tree.Write("victim/prog.exe", "root's program");
  fs::create_directory_symlink(tree.root() / "victim", tree.root() / "c/linked");
  DriveTable drives;
  drives.Map('C', (tree.root() / "c").string());
  PosixFileSystem files(std::move(drives), (tree.root() / "tmp").string());

  EXPECT_NE(files.Open("C:\\site\\page.htm", OpenMode::kRead), nullptr);
  EXPECT_EQ(files.Open("C:\\linked\\page.htm", OpenMode::kRead), nullptr);
  EXPECT_EQ(files.Open("C:\\linked\\page.htm", OpenMode::kReadWrite), nullptr);
  EXPECT_EQ(files.Open("C:\\linked\\new.htm", OpenMode::kWriteNew), nullptr);
  EXPECT_EQ(files.Enumerate("C:\\linked\\*.*"), nullptr);
  EXPECT_FALSE(files.Remove("C:\\linked\\prog.exe"));
  EXPECT_FALSE(files.Replace("C:\\site\\page.htm", "C:\\linked\\page.htm"));
  EXPECT_FALSE(files.SetNormalAttributes("C:\\linked\\page.htm"));
  EXPECT_FALSE(files.Exists("C:\\linked\\page.htm"));
  EXPECT_EQ(tree.Read("victim/page.htm"), "root's file");
  EXPECT_EQ(tree.Read("victim/prog.exe"), "root's program");
  EXPECT_EQ(tree.Read("c/site/page.htm"), "page");
}

TEST(BeneathTest, MetadataIsNeverTakenThroughALinkNorGivenToAnotherFile) {
  // A link put where the infected program was must not hand the restored
  // host another file's owner and set-user bit.
  test::TempTree tree;
  tree.Write("victim/setuid", "root's program");
  fs::permissions(tree.root() / "victim/setuid", static_cast<fs::perms>(04755));
  tree.Write("c/app/host.tk~", "host");
  fs::create_symlink(tree.root() / "victim/setuid", tree.root() / "c/app/prog.exe");
  DriveTable drives;
  drives.Map('C', (tree.root() / "c").string());
  PosixFileSystem files(std::move(drives), (tree.root() / "tmp").string());

  EXPECT_FALSE(files.CopyMetadata("C:\\app\\prog.exe", "C:\\app\\host.tk~"));
  struct stat info {};
  ASSERT_EQ(stat((tree.root() / "c/app/host.tk~").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 06000, 0u);

  // The judged identity must match what the call meets.
  tree.Write("c/app/real.exe", "program");
  auto file = files.Open("C:\\app\\real.exe", OpenMode::kRead);
  ASSERT_NE(file, nullptr);
  auto judged = file->Identity();
  ASSERT_TRUE(judged);
  file.reset();
  EXPECT_TRUE(files.CopyMetadata("C:\\app\\real.exe", "C:\\app\\host.tk~", &*judged));
  tree.Write("c/app/real.exe", "program, rewritten");
  EXPECT_FALSE(files.CopyMetadata("C:\\app\\real.exe", "C:\\app\\host.tk~", &*judged));
  EXPECT_FALSE(files.Remove("C:\\app\\real.exe", &*judged));
  EXPECT_TRUE(tree.Exists("c/app/real.exe"));
}

}  // namespace
}  // namespace tk::platform::posix
