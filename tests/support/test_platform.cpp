// Host platforms over TempTree folders.
#include "tests/support/test_platform.h"

#include <gtest/gtest.h>

namespace tk::test {

std::unique_ptr<platform::HostPlatform> MakeTestPlatform(const TempTree& tree, std::string_view letters) {
  platform::HostOptions options;
  // Each letter maps to a tree folder of that name: letters "CD" give C: on root/C and D: on
  // root/D, created by Folder.
  for (char letter : letters) options.drives.emplace_back(letter, tree.Folder(std::string(1, letter)).string());
  options.tempFolder = tree.Folder("temp").string();
  std::string error;
  auto host = platform::CreateHostPlatform(options, &error);
  // On failure the test fails with the reason, and the null host is still returned.
  EXPECT_NE(host, nullptr) << error;
  return host;
}

}  // namespace tk::test
