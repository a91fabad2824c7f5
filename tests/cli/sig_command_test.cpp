// tarnkiller sig compile, dump and match, run as a user runs them.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/shell_command.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_marker.h"

namespace tk {
namespace {

using CommandRun = test::ShellRun;

// The console binary; standard output and standard error together.
CommandRun Tarnkiller(const std::string& arguments) {
  return test::RunShellCommand(std::string(TK_CLI_BINARY) + " " + arguments + " 2>&1");
}

std::string Q(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

constexpr const char* kSource = R"(# a set for the console tests
pattern 1 hello = text "hello" nocase utf16
pattern 2 = hex "4D 5A ?? 00/0F"
rule 1 greeting counted = $hello
rule 2 = and($2, @greeting)
rule 3 both counted = @2
)";

TEST(SigCommandTest, CompileDumpCompileGivesTheSameBytes) {
  test::TempTree tree;
  auto source = tree.Write("set.sig", kSource);
  for (const char* key : {"", " --key 0x11223344", " --key 5a5a5a5a"}) {
    CommandRun compile = Tarnkiller("sig compile " + Q(source) + " -o " + Q(tree.root() / "a.set") + key);
    ASSERT_EQ(compile.exitCode, 0) << compile.out;
    CommandRun dump = Tarnkiller("sig dump " + Q(tree.root() / "a.set") + key);
    ASSERT_EQ(dump.exitCode, 0) << dump.out;
    EXPECT_NE(dump.out.find("rule 2 = and($2, @greeting)"), std::string::npos) << dump.out;
    auto again = tree.Write("again.sig", dump.out);
    ASSERT_EQ(Tarnkiller("sig compile " + Q(again) + " -o " + Q(tree.root() / "b.set") + key).exitCode, 0);
    EXPECT_EQ(tree.Read("a.set"), tree.Read("b.set")) << key;
  }
}

TEST(SigCommandTest, MatchPrintsOneResultPerFile) {
  test::TempTree tree;
  auto source = tree.Write("set.sig", kSource);
  auto set = tree.root() / "s.set";
  ASSERT_EQ(Tarnkiller("sig compile " + Q(source) + " -o " + Q(set) + " --key 0x01020304").exitCode, 0);
  auto hello = tree.Write("hello.txt", "say HELLO to MZ\x01\x30 now");
  auto wide = tree.Write("wide.bin", std::string("h\0e\0l\0l\0o\0", 10));
  auto empty = tree.Write("empty.bin", "");
  std::string flippedText = "xHeLlO!";
  for (char& c : flippedText) c = static_cast<char>(c ^ 0x80);
  auto flipped = tree.Write("flipped.bin", flippedText);

  CommandRun match = Tarnkiller("sig match " + Q(set) + " " + Q(hello) + " " + Q(wide) + " " + Q(empty) + " " +
                         Q(flipped) + " --key 01020304");
  EXPECT_EQ(match.exitCode, 0) << match.out;
  EXPECT_EQ(match.out, "2\t" + hello.string() + "\n1\t" + wide.string() + "\n-1\t" + empty.string() + "\n0\t" +
                           flipped.string() + "\n");
  CommandRun flip = Tarnkiller("sig match --flip " + Q(set) + " " + Q(flipped) + " --key 01020304");
  EXPECT_EQ(flip.exitCode, 0) << flip.out;
  EXPECT_EQ(flip.out, "1\t" + flipped.string() + "\n");

  // A file that cannot be read is reported; the others are still matched.
  CommandRun missing = Tarnkiller("sig match " + Q(set) + " " + Q(tree.root() / "none") + " " + Q(hello) + " --key 01020304");
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.out.find("2\t" + hello.string()), std::string::npos) << missing.out;
}

// The shipped sources compiled with the default key find the test files
// each in its own pass.
TEST(SigCommandTest, ShippedSourcesFindTheTestFiles) {
  test::TempTree tree;
  const std::filesystem::path sources = TK_SIGNATURE_SOURCES;
  auto setA = tree.root() / "a.set";
  auto setB = tree.root() / "b.set";
  ASSERT_EQ(Tarnkiller("sig compile " + Q(sources / "set_a.sig") + " -o " + Q(setA)).exitCode, 0);
  ASSERT_EQ(Tarnkiller("sig compile " + Q(sources / "set_b.sig") + " -o " + Q(setB)).exitCode, 0);
  auto fileA = tree.Write("a.txt", test::SetATestFile());
  auto fileB = tree.Write("b.txt", test::SetBTestFile());
  EXPECT_EQ(Tarnkiller("sig match " + Q(setB) + " " + Q(fileB) + " " + Q(fileA)).out,
            "1\t" + fileB.string() + "\n0\t" + fileA.string() + "\n");
  EXPECT_EQ(Tarnkiller("sig match --flip " + Q(setA) + " " + Q(fileA) + " " + Q(fileB)).out,
            "1\t" + fileA.string() + "\n0\t" + fileB.string() + "\n");
}

TEST(SigCommandTest, Errors) {
  test::TempTree tree;
  auto bad = tree.Write("bad.sig", "pattern 1 = text \"ok\"\nrule 1 = and($1,, 2)\n");
  CommandRun compile = Tarnkiller("sig compile " + Q(bad) + " -o " + Q(tree.root() / "x.set"));
  EXPECT_EQ(compile.exitCode, 2);
  EXPECT_EQ(compile.out, bad.string() + ":2:17: expected an expression\n");
  EXPECT_FALSE(tree.Exists("x.set"));

  auto source = tree.Write("ok.sig", kSource);
  auto set = tree.root() / "s.set";
  ASSERT_EQ(Tarnkiller("sig compile " + Q(source) + " -o " + Q(set)).exitCode, 0);
  CommandRun wrongKey = Tarnkiller("sig match " + Q(set) + " " + Q(source) + " --key 1234");
  EXPECT_EQ(wrongKey.exitCode, 2);
  EXPECT_NE(wrongKey.out.find("is not a valid signature set"), std::string::npos) << wrongKey.out;
  EXPECT_EQ(Tarnkiller("sig dump " + Q(source)).exitCode, 2);          // a source is not a set
  EXPECT_EQ(Tarnkiller("sig match " + Q(set) + " " + Q(source) + " --key 12345678z").exitCode, 2);
  EXPECT_EQ(Tarnkiller("sig match " + Q(set)).exitCode, 2);           // no files
  EXPECT_EQ(Tarnkiller("sig compile " + Q(source)).exitCode, 2);      // no output
}

}  // namespace
}  // namespace tk
