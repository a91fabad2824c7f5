// Tests of "tarnkiller unpack": which family unpacked the file, and the exit code.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/pe_builder.h"
#include "tests/support/shell_command.h"
#include "tests/support/temp_tree.h"
#include "tests/support/upx_fixture.h"

namespace tk::cli {
namespace {

// The console binary; standard output and standard error together.
test::ShellRun RunCli(const std::string& arguments) {
  // Standard error is merged into standard output, so each case can search one string for its
  // message.
  return test::RunShellCommand(std::string(TK_CLI_BINARY) + " " + arguments + " 2>&1");
}

std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

TEST(UnpackCommandTest, SaysWhichFamilyUnpackedTheFile) {
  test::TempTree tree;
  test::UpxFixtureOptions options;
  options.payload = test::CodeLikeBytes(2000, 31);
  // A UPX-style fixture wraps a code-like payload, so the upx unpacker should recognise it.
  const auto packed = tree.Write("packed.exe", test::BuildUpxFixture(options).file);
  test::PeBuilder plainBuilder;
  // This PE has only one .text section of 0x200 bytes of 0xC3 and no packer layout, so no unpacker
  // recognises it.
  plainBuilder.AddSection(test::PeSection{".text", 0, 0, std::vector<uint8_t>(0x200, 0xC3), 0xE0000060, {}, {}});
  const auto plain = tree.Write("plain.exe", plainBuilder.Build());
  const auto out = tree.root() / "out.exe";

  struct Case {
    const char* name;
    std::string arguments;
    int exitCode;
    const char* says;
  };
  // Exit 0 means the file was unpacked. Exit 1 means no unpacker, or not the one chosen with
  // --only, recognised it. Exit 2 is a missing input or an unknown family name.
  const Case cases[] = {
      {"packed file", Quoted(packed) + " " + Quoted(out), 0, "unpacked by the upx unpacker"},
      {"one family, the right one", Quoted(packed) + " " + Quoted(out) + " --only upx", 0, "upx unpacker"},
      {"one family, another one", Quoted(packed) + " " + Quoted(out) + " --only fsg", 1, "fsg unpacker did not"},
      {"nothing to unpack", Quoted(plain) + " " + Quoted(out), 1, "no unpacker recognised"},
      {"missing input", Quoted(tree.root() / "missing.exe") + " " + Quoted(out), 2, "no such file"},
      {"unknown family", Quoted(packed) + " " + Quoted(out) + " --only zip", 2, "zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output is deleted before each case, so the check below sees only what this run wrote.
    std::filesystem::remove(out);
    const test::ShellRun run = RunCli("unpack " + c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    // Only a successful unpack may leave the output file behind.
    EXPECT_EQ(std::filesystem::exists(out), c.exitCode == 0);
  }
}

}  // namespace
}  // namespace tk::cli
