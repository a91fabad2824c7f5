// tarnkiller scan starts with the built-in signature sets loaded.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/support/temp_tree.h"

namespace tk {
namespace {

TEST(ScanCommandTest, StartsWithTheBuiltInSets) {
  test::TempTree tree;
  tree.Write("drive/readme.txt", "nothing to see");
  const std::string command = std::string(TK_CLI_BINARY) + " scan '" + (tree.root() / "drive").string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out.find("cannot be loaded"), std::string::npos) << out;
}

}  // namespace
}  // namespace tk
