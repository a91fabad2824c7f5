// Tests of "tarnkiller unpack": which family unpacked the file, and the exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "tests/support/pe_builder.h"
#include "tests/support/temp_tree.h"
#include "tests/support/upx_fixture.h"

namespace tk::cli {
namespace {

struct CliRun {
  int exitCode = -1;
  std::string output;
};

CliRun RunCli(const std::string& arguments) {
  const std::string command = std::string(TK_CLI_BINARY) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  CliRun run;
  if (pipe == nullptr) return run;
  std::array<char, 256> chunk{};
  while (fgets(chunk.data(), chunk.size(), pipe) != nullptr) run.output += chunk.data();
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

TEST(UnpackCommandTest, SaysWhichFamilyUnpackedTheFile) {
  test::TempTree tree;
  test::UpxFixtureOptions options;
  options.payload = test::CodeLikeBytes(2000, 31);
  const auto packed = tree.Write("packed.exe", test::BuildUpxFixture(options).file);
  test::PeBuilder plainBuilder;
  plainBuilder.AddSection(test::PeSection{".text", 0, 0, std::vector<uint8_t>(0x200, 0xC3), 0xE0000060, {}, {}});
  const auto plain = tree.Write("plain.exe", plainBuilder.Build());
  const auto out = tree.root() / "out.exe";

  struct Case {
    const char* name;
    std::string arguments;
    int exitCode;
    const char* says;
  };
  const Case cases[] = {
      {"packed file", Quoted(packed) + " " + Quoted(out), 0, "unpacked by the upx unpacker"},
      {"one family, the right one", Quoted(packed) + " " + Quoted(out) + " --only upx", 0, "upx unpacker"},
      {"one family, another one", Quoted(packed) + " " + Quoted(out) + " --only fsg", 1, "fsg unpacker did not"},
      {"nothing to unpack", Quoted(plain) + " " + Quoted(out), 1, "no unpacker recognised"},
      {"missing input", Quoted(tree.root() / "missing.exe") + " " + Quoted(out), 2, "cannot read"},
      {"unknown family", Quoted(packed) + " " + Quoted(out) + " --only zip", 2, "zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out);
    const CliRun run = RunCli("unpack " + c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    EXPECT_EQ(std::filesystem::exists(out), c.exitCode == 0);
  }
}

}  // namespace
}  // namespace tk::cli
