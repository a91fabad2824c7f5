// tarnkiller sig compile, dump and match, run as a user runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tests/support/shell_command.h"
#include "tests/support/signature_sets.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_marker.h"
#include "tests/support/worm_files.h"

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
  // After the path, the rules that held, by name.
  EXPECT_EQ(match.out, "2\t" + hello.string() + "\tgreeting,both\n1\t" + wide.string() + "\tgreeting\n-1\t" +
                           empty.string() + "\n0\t" + flipped.string() + "\n");
  CommandRun flip = Tarnkiller("sig match --flip " + Q(set) + " " + Q(flipped) + " --key 01020304");
  EXPECT_EQ(flip.exitCode, 0) << flip.out;
  EXPECT_EQ(flip.out, "1\t" + flipped.string() + "\tgreeting\n");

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
            "1\t" + fileB.string() + "\ttest_file\n0\t" + fileA.string() + "\n");
  EXPECT_EQ(Tarnkiller("sig match --flip " + Q(setA) + " " + Q(fileA) + " " + Q(fileB)).out,
            "1\t" + fileA.string() + "\tflipped_test_file\n0\t" + fileB.string() + "\n");
}

// Every kind of pattern the matcher compares differently, and rules over them.
constexpr const char* kEveryKindSource = R"(
pattern 1 = hex "4D 5A 90 00"
pattern 2 = hex "E8 ?? ?? ?? ?? 85 C0"
pattern 3 = hex "8B 4? 0C 33/0F"
pattern 4 = text "Kernel32"
pattern 5 = text "getprocaddress" nocase
pattern 6 = text "Explorer" utf16
pattern 7 = text "http://" nocase utf16
pattern 8 = text "\xB0\xA1\xB0\xA2" utf16
pattern 9 = text "ab\0cd"
pattern 10 = text "Q"
pattern 10 = hex "FF D0 C3"
rule 1 counted = $1
rule 2 counted = $2
rule 3 counted = $3
rule 4 counted = $4
rule 5 counted = $5
rule 6 counted = $6
rule 7 counted = $7
rule 8 counted = $8
rule 9 counted = $9
rule 10 counted = $10
rule 11 counted = and($1, $4, not($7))
)";

// What each kind of pattern can be found as: its bytes, another case, its
// UTF-16 form, a byte its mask leaves open.
const std::vector<std::string> kPlantings = {
    std::string("MZ\x90\0", 4),   "\xE8\x01\x02\x03\x04\x85\xC0", "\x8B\x47\x0C\xF3", "\x8B\x4A\x0C\x23",
    "Kernel32",                   "kernel32",                              "GetProcAddress",      "GETPROCADDRESS",
    std::string("E\0x\0p\0l\0o\0r\0e\0r\0", 16),                       "Explorer",
    std::string("H\0t\0T\0p\0:\0/\0/\0", 14),                           "HTTP://",
    "\xB0\xA1\xB0\xA2",         "\x4A\x55\x3F\x96",                  std::string("ab\0zz", 5),
    "Q",                          "\xFF\xD0\xC3",
};

std::vector<uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// sig match goes through many files with one buffer that it reuses: its
// results must be those of matching each file's bytes alone in memory, the
// plain way, whatever came before the file in that buffer. The files are
// random bytes with patterns planted (some ending at the last byte), files
// that are prefixes of the one before them (the rest of a pattern, or the
// byte that must follow it, left behind in the buffer), an empty file, one
// larger than the reader's first buffer, and some of the machine's own PE
// files.
TEST(SigCommandTest, MatchOverManyFilesEqualsMatchingEachInMemory) {
  test::TempTree tree;
  auto source = tree.Write("every.sig", kEveryKindSource);
  auto set = tree.root() / "every.set";
  ASSERT_EQ(Tarnkiller("sig compile " + Q(source) + " -o " + Q(set)).exitCode, 0);
  test::TestMatcher reference = test::MatcherFromSource(kEveryKindSource);
  ASSERT_NE(reference.matcher, nullptr);

  std::vector<std::filesystem::path> files;
  std::mt19937 random(18);
  auto add = [&](const std::vector<uint8_t>& bytes) {
    files.push_back(tree.Write("f" + std::to_string(files.size()) + ".bin", bytes));
  };
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> bytes(random() % 70000);
    for (uint8_t& b : bytes) b = random() % 4 == 0 ? 0 : static_cast<uint8_t>(random());
    const size_t plants = random() % 6;
    for (size_t k = 0; k < plants; ++k) {
      const std::string& planted = kPlantings[random() % kPlantings.size()];
      if (planted.size() > bytes.size()) continue;
      // Now and then at the very end, where nothing is found.
      const size_t at = k == 0 && i % 5 == 0 ? bytes.size() - planted.size()
                                             : random() % (bytes.size() - planted.size() + 1);
      std::copy(planted.begin(), planted.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
    }
    add(bytes);
    if (i % 4 == 0) {
      // Shorter copies, each read into what the longer one left behind.
      std::vector<uint8_t> longer(60000, 0x20);
      const std::string text = "Kernel32";
      std::copy(text.begin(), text.end(), longer.begin() + 5000);
      add(longer);
      add(std::vector<uint8_t>(longer.begin(), longer.begin() + 5004));  // the pattern cut short
      add(std::vector<uint8_t>(longer.begin(), longer.begin() + 5008));  // nothing after it
      add(std::vector<uint8_t>(longer.begin(), longer.begin() + 5009));  // one byte after it: found
      add({});
    }
  }
  {
    // Larger than the reader's first buffer: it grows, and what follows is
    // read into the grown one.
    std::vector<uint8_t> large((2u << 20) + 3);
    for (uint8_t& b : large) b = static_cast<uint8_t>(random());
    const std::string text = "GetProcAddress";
    std::copy(text.begin(), text.end(), large.end() - 20);
    add(large);
    add(std::vector<uint8_t>(large.end() - 40, large.end()));
  }
  size_t realFiles = 0;
  std::error_code ec;
  std::vector<std::filesystem::path> installed;
  for (auto it = std::filesystem::directory_iterator("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->file_size(ec) < (512u << 10)) installed.push_back(it->path());
  }
  std::sort(installed.begin(), installed.end());
  for (size_t k = 0; k < installed.size() && realFiles < 16; k += 7, ++realFiles) files.push_back(installed[k]);

  size_t filesWithHits = 0;
  for (bool flip : {false, true}) {
    std::string expected;
    std::string command = std::string("sig match ") + (flip ? "--flip " : "") + Q(set);
    for (const auto& path : files) {
      std::vector<uint8_t> bytes = FileBytes(path);
      if (flip) {
        for (uint8_t& b : bytes) b ^= 0x80;
      }
      const int result = reference.Match(bytes);
      if (!flip && result > 0) ++filesWithHits;
      std::string held;  // the rules of this set have no names: their numbers
      for (uint32_t position : result > 0 ? reference.matcher->heldRules() : std::span<const uint32_t>()) {
        held += (held.empty() ? "\t" : ",") + std::to_string(reference.set->rules()[position].id);
      }
      expected += std::to_string(result) + "\t" + path.string() + held + "\n";
      command += " " + Q(path);
    }
    CommandRun match = Tarnkiller(command);
    EXPECT_EQ(match.exitCode, 0);
    EXPECT_EQ(match.out, expected) << (flip ? "--flip" : "as read");
  }
  // The plantings are found: the comparison is not between zeros.
  EXPECT_GT(filesWithHits, files.size() / 2);
}

// A folder stands for the files below it with -r, in name order, folder by
// folder; without -r it is an error line and the other files are matched.
TEST(SigCommandTest, MatchTakesFoldersWithR) {
  test::TempTree tree;
  auto set = tree.root() / "s.set";
  ASSERT_EQ(Tarnkiller("sig compile " + Q(tree.Write("set.sig", kSource)) + " -o " + Q(set)).exitCode, 0);
  const auto b = tree.Write("dir/b.txt", "hello there");
  const auto a = tree.Write("dir/a.txt", "nothing");
  const auto deep = tree.Write("dir/sub/c.txt", "HELLO again");
  const auto alone = tree.Write("alone.txt", "hello!");
  std::filesystem::create_symlink(alone, tree.root() / "dir/link.txt");  // links are not followed

  CommandRun recursive = Tarnkiller("sig match -r " + Q(set) + " " + Q(tree.root() / "dir") + " " + Q(alone));
  EXPECT_EQ(recursive.exitCode, 0) << recursive.out;
  EXPECT_EQ(recursive.out, "0\t" + a.string() + "\n1\t" + b.string() + "\tgreeting\n1\t" + deep.string() +
                               "\tgreeting\n1\t" + alone.string() + "\tgreeting\n");

  CommandRun flat = Tarnkiller("sig match " + Q(set) + " " + Q(tree.root() / "dir") + " " + Q(alone));
  EXPECT_EQ(flat.exitCode, 2);
  EXPECT_EQ(flat.out, "tarnkiller: " + (tree.root() / "dir").string() +
                          ": is a folder (-r matches the files below it)\n1\t" + alone.string() + "\tgreeting\n");
}

// A set compiled by `sig compile` takes the place of a built-in one in the
// scan and in identify; without --signatures the built-in sets are used.
TEST(SigCommandTest, ScanAndIdentifyUseACompiledSet) {
  test::TempTree tree;
  constexpr const char* kAnalystSource = R"(
pattern 1 analyst = text "ANALYST-FOUND-THIS"
rule 1 analyst_rule counted = $analyst
)";
  auto set = tree.root() / "analyst.set";
  ASSERT_EQ(Tarnkiller("sig compile " + Q(tree.Write("analyst.sig", kAnalystSource)) + " -o " + Q(set) +
                       " --key 0badcafe")
                .exitCode,
            0);
  const std::string marker = "ANALYST-FOUND-THIS!";
  tree.Write("disk/prog.exe", test::AsText(test::PeCarrying(0x5000, {marker.begin(), marker.end()}, 7)));
  const std::string env = "cd " + Q(tree.root()) + " && env -u WINEPREFIX HOME=" + Q(tree.root()) +
                          " XDG_RUNTIME_DIR=" + Q(tree.root()) + " " + TK_CLI_BINARY;
  const std::string scan = env + " scan --skip-processes --report-only -q disk";
  const std::string analyst = " --signatures analyst.set --signatures-key 0badcafe";

  CommandRun builtIn = test::RunShellCommand(scan + " 2>&1");
  EXPECT_EQ(builtIn.exitCode, 0) << builtIn.out;
  CommandRun own = test::RunShellCommand(scan + analyst + " 2>&1");
  EXPECT_EQ(own.exitCode, 1) << own.out;
  EXPECT_NE(own.out.find("prog.exe (signatures-b)"), std::string::npos) << own.out;
  EXPECT_EQ(tree.Read("disk/prog.exe"), test::AsText(test::PeCarrying(0x5000, {marker.begin(), marker.end()}, 7)));

  EXPECT_EQ(test::RunShellCommand(env + " identify disk/prog.exe").out, "clean\t-\tdisk/prog.exe\n");
  EXPECT_EQ(test::RunShellCommand(env + " identify disk/prog.exe" + analyst).out,
            "worm\tsignatures-b\tdisk/prog.exe\n");

  // A set that is not one, or read with another key, stops the run before it starts.
  CommandRun wrongKey = test::RunShellCommand(scan + " --signatures analyst.set 2>&1");
  EXPECT_EQ(wrongKey.exitCode, 2);
  EXPECT_NE(wrongKey.out.find("--signatures analyst.set: not a signature set compiled by"), std::string::npos)
      << wrongKey.out;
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
