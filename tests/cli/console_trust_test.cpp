// The console scanner's promises, through the built program: every change said
// with its reason, action and outcome; no failure shown as success; the exit
// codes; error lines for inputs that cannot be used; the options its peers
// have. One table of cases: a tree, a command, the exit code, and the lines or
// JSON fields expected.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "scan/web_page_cleaner.h"
#include "tests/support/shell_command.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_marker.h"

namespace tk {
// The sanitizer's shadow memory needs far more address space than a limit
// leaves, so the sanitizer build runs the bounded-memory case without it.
#if defined(__SANITIZE_ADDRESS__)
#define TK_ADDRESS_LIMIT ""
#else
// ulimit -v counts in KiB, so the shell and the programs it starts get roughly 2 GB of address
// space. If the 5 GiB sparse file in the sig match case were read into memory, the run would fail
// under this limit.
#define TK_ADDRESS_LIMIT "ulimit -v 2000000; "
#endif

namespace {

// A JSON row of the output that must be there: the row whose "path" ends
// with `pathEnd` (or the summary, for an empty `pathEnd`) has `field` = `value`.
struct JsonField {
  // Matched as a suffix of the row's "path", so "index.htm" also picks ".../site/index.htm". Only
  // the first row that matches is checked.
  std::string pathEnd;
  std::string field;
  // Compared with nlohmann equality, so 4 and "4" differ; a field the row lacks is compared as
  // null.
  nlohmann::json value;
};

struct Case {
  const char* name;
  std::function<void(const test::TempTree&)> make;  // builds the tree under its root
  // "$TK" in the command is later replaced by the quoted path of the built binary.
  std::string command;                              // "$R" stands for the tree's root
  // This is the exit code of the whole shell command. Cases that end in "echo status=$?" therefore
  // expect 0 and check the program's own code through the echoed line.
  int exitCode;
  std::vector<std::string> lines;                   // substrings of standard output and error
  std::vector<std::string> absent = {};             // substrings that must not appear
  std::vector<JsonField> json = {};
  std::function<void(const test::TempTree&)> after = nullptr;  // checks on the tree afterwards
};

// The next search starts past the inserted text, so a `to` that contains `from` is not replaced
// again. For example, Replace("$R/$R", "$R", "/t") replaces at 0 to give "/t/$R", then searches
// from 2 and replaces at 3, giving "/t//t".
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The program run in a private home, runtime and state folder inside the tree.
test::ShellRun RunProgram(const test::TempTree& tree, const std::string& command) {
  const std::string root = tree.root().string();
  // Only run/ is made here, so XDG_RUNTIME_DIR names a folder that exists; state/ is not created
  // by the test except where a case's command makes it.
  std::filesystem::create_directories(tree.root() / "run");
  // The braces group the whole command, so standard error of every program in a chained command
  // such as "compile && match" joins the captured output.
  return test::RunShellCommand("cd '" + root + "' && unset WINEPREFIX && export HOME='" + root +
                               "' XDG_RUNTIME_DIR='" + root + "/run' XDG_STATE_HOME='" + root + "/state' && { " +
                               Replace(command, "$TK", "'" TK_CLI_BINARY "'") + "; } 2>&1");
}

std::vector<nlohmann::json> JsonRows(const std::string& out) {
  std::vector<nlohmann::json> rows;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Only lines that start with '{' are parsed, so human-readable and error lines mixed into the
    // output are skipped. A line that starts with '{' but is not valid JSON throws from parse.
    if (!line.empty() && line.front() == '{') rows.push_back(nlohmann::json::parse(line));
  }
  return rows;
}

void CheckJson(const std::vector<nlohmann::json>& rows, const JsonField& want) {
  for (const nlohmann::json& row : rows) {
    // value() with a default keeps rows without "type" or "path" from throwing.
    const bool summary = row.value("type", "") == "summary";
    const std::string path = row.value("path", "");
    // The size check comes first, so the offset given to compare never underflows when the path is
    // shorter than the wanted suffix.
    const bool chosen = want.pathEnd.empty() ? summary
                                             : path.size() >= want.pathEnd.size() &&
                                                   path.compare(path.size() - want.pathEnd.size(),
                                                                want.pathEnd.size(), want.pathEnd) == 0;
    if (!chosen) continue;
    // A missing field is a failure of this case, not an abort of the whole run.
    const nlohmann::json value = row.contains(want.field) ? row[want.field] : nlohmann::json();
    EXPECT_EQ(value, want.value) << want.pathEnd << " " << want.field << "\n" << row.dump();
    return;
  }
  // No row matched at all, which is a different failure from a row with the wrong value.
  ADD_FAILURE() << "no row for \"" << want.pathEnd << "\"";
}

// The file is written by the program's own "sig test-file" command, and the cases expect signature
// set B to detect it. A failed ASSERT here returns only from this helper, so the case goes on and
// fails on its later checks.
void WriteTestProgram(const test::TempTree& tree, const std::string& relative) {
  std::filesystem::create_directories((tree.root() / relative).parent_path());
  ASSERT_EQ(test::RunShellCommand("'" TK_CLI_BINARY "' sig test-file '" + (tree.root() / relative).string() +
                                  "' >/dev/null")
                .exitCode,
            0);
}

// One of each thing the scan changes.
void Infested(const test::TempTree& tree) {
  tree.Write("disk/_desktop.ini", "2009-01-01");
  tree.Write("disk/autorun.inf", "[autorun]\nopen=x.exe\n");
  // One page carries a frame the scan blanks, while clean.htm must come through byte for byte.
  tree.Write("disk/site/index.htm", "<iframe src=http://tarnstat.example/count/index.html></iframe>");
  tree.Write("disk/site/clean.htm", "<p>hello</p>");
  WriteTestProgram(tree, "disk/bin/tarnkiller-test.exe");
}

// A page whose rewrite cannot be put in place: its sibling name is taken by a folder.
// More frames than the cleaner blanks at once: the page is reported and left
// as it is. (A planted "p.htm.tk~" folder no longer blocks cleaning, since
// pages are patched in place.)
void PageThatCannotBeCleaned(const test::TempTree& tree) {
  std::string page;
  // The loop runs from 0 to kMaxBlankedFrames inclusive, so the page holds one frame more than the
  // limit. For example, a limit of 3 gives 4 frames.
  for (size_t i = 0; i <= kMaxBlankedFrames; ++i) page += "<iframe src=tarnpop.example/pop.asp></iframe>";
  tree.Write("disk/p.htm", page);
}

// Every scan skips processes; the trailing space lets each case append its options.
const std::string kScan = "$TK scan --skip-processes ";

TEST(ConsoleTrustTest, EveryCaseThroughTheProgram) {
  const std::string page = "<iframe src=http://tarnstat.example/count/index.html></iframe>";
  // All the "Infested" cases share the same five files, so the counts 4 detections and 4 cleaned
  // cover the marker, autorun, page and test program. clean.htm is walked but not changed.
  const Case cases[] = {
      {"every change is a detection with reason, action and outcome",
       Infested,
       kScan + "--json disk",
       1,
       {},
       {},
       {{"_desktop.ini", "reason", "marker-file"},
        {"_desktop.ini", "action", "delete"},
        {"_desktop.ini", "outcome", "deleted"},
        {"autorun.inf", "reason", "autorun-file"},
        {"index.htm", "reason", "injected-frame"},
        {"index.htm", "action", "blank"},
        {"index.htm", "outcome", "blanked"},
        {"index.htm", "status", "cleaned"},
        {"index.htm", "status_text", "已清除"},
        {"tarnkiller-test.exe", "reason", "signatures-b"},
        {"tarnkiller-test.exe", "outcome", "deleted"},
        {"", "detections", 4},
        {"", "cleaned", 4},
        {"", "exit_code", 1}},
       [](const test::TempTree& tree) {
         EXPECT_FALSE(tree.Exists("disk/_desktop.ini"));
         EXPECT_FALSE(tree.Exists("disk/autorun.inf"));
         EXPECT_FALSE(tree.Exists("disk/bin/tarnkiller-test.exe"));
         EXPECT_EQ(tree.Read("disk/site/clean.htm"), "<p>hello</p>");
         // No copy of the worm stays in the work folder.
         EXPECT_TRUE(tree.Exists("run/tarnkiller/tarnkiller.lock"));
         EXPECT_FALSE(tree.Exists("run/tarnkiller/!!tntmp.unp"));
       }},
      {"the console line says reason and outcome",
       Infested,
       kScan + "disk",
       1,
       {"_desktop.ini (marker-file): deleted - 已清除 (cleared)",
        "autorun.inf (autorun-file): deleted",
        "index.htm (injected-frame): blanked",
        "tarnkiller-test.exe (signatures-b): deleted",
        "walked 5 files, examined 5, 4 detections, 4 cleaned, 0 failed, 0 not examined"}},
      {"a failed change is never shown as cleared and exits 3",
       PageThatCannotBeCleaned,
       kScan + "disk",
       3,
       {"p.htm (injected-frame): failed: more frames than the cleaner blanks at once", "清除失败 (not cleared)",
        "1 failed"},
       {"已清除"}},
      {"a failed change in JSON",
       PageThatCannotBeCleaned,
       kScan + "--json disk",
       3,
       {},
       {},
       {{"p.htm", "status", "clean-failed"},
        {"p.htm", "outcome", "failed: more frames than the cleaner blanks at once; the page is left as it is"},
        {"", "failed", 1}}},
      {"nothing found in a clean tree exits 0",
       [](const test::TempTree& tree) { tree.Write("disk/readme.txt", "hello"); },
       kScan + "disk",
       0,
       {"walked 1 files, examined 0, 0 detections"}},
      {"the summary tells the files walked from those whose bytes were read",
       [&](const test::TempTree& tree) {
         // Four files are walked, but the summary must report only two whose bytes were read. The
         // clean-tree case shows that readme.txt is walked without being examined.
         tree.Write("disk/system32/kernel32.dll", "MZ");
         tree.Write("disk/readme.txt", "hello");
         tree.Write("disk/site/index.htm", "<p>hello</p>");
         WriteTestProgram(tree, "disk/bin/tarnkiller-test.exe");
       },
       kScan + "--json --log run.log disk",
       1,
       {},
       {},
       {{"", "walked", 4}, {"", "examined", 2}},
       [](const test::TempTree& tree) {
         // value_or("") turns a missing log into failed searches instead of an exception.
         const std::string log = tree.Read("run.log").value_or("");
         // The surrounding spaces match whole key=value pairs, so "examined=2" cannot match
         // "examined=20".
         EXPECT_NE(log.find(" summary examined=2 "), std::string::npos) << log;
         EXPECT_NE(log.find(" walked=4 "), std::string::npos) << log;
       }},
      {"report-only rows say that nothing was changed",
       Infested,
       kScan + "--report-only --json disk",
       1,
       {},
       {"\"status\":\"cleaned\"", "已清除"},
       {{"index.htm", "status", "would-clean"},
        {"index.htm", "status_text", "仅报告"},
        {"index.htm", "outcome", "would clean"},
        {"index.htm", "performed", false},
        {"tarnkiller-test.exe", "status", "would-clean"},
        {"", "would_change", 4}},
       [](const test::TempTree& tree) { EXPECT_TRUE(tree.Exists("disk/bin/tarnkiller-test.exe")); }},
      {"a page over --max-filesize is listed as skipped, counted, and exits 3",
       [&](const test::TempTree& tree) { tree.Write("disk/big.htm", page); },
       kScan + "--max-filesize 10 disk",
       3,
       {"not examined: ", "big.htm: skipped: larger than 10 bytes", "1 not examined"},
       {},
       {},
       [&](const test::TempTree& tree) { EXPECT_EQ(tree.Read("disk/big.htm"), page); }},
      {"a skipped page row",
       [&](const test::TempTree& tree) { tree.Write("disk/big.htm", std::string(2000, ' ') + page); },
       kScan + "--json --max-filesize 1K disk",
       3,
       {},
       {},
       {{"big.htm", "type", "not-examined"}, {"big.htm", "reason", "skipped: larger than 1024 bytes"},
        {"", "not_examined", 1}}},
      {"--quiet prints only detections",
       Infested,
       kScan + "-q disk",
       1,
       {"(marker-file): deleted"},
       {"examined", "扫描完成"}},
      {"--no-summary leaves the summary out",
       Infested,
       kScan + "--no-summary --json disk",
       1,
       {"\"detection\""},
       {"\"summary\""}},
      {"--exclude and --exclude-dir leave files and folders alone",
       Infested,
       kScan + "--exclude '*.htm' --exclude '*/autorun.inf' --exclude-dir bin disk",
       1,
       {"(marker-file): deleted", "walked 1 files, examined 1, 1 detections"},
       {"index.htm", "tarnkiller-test.exe"},
       {},
       [](const test::TempTree& tree) {
         // The excluded program and autorun file must still be on disk, not merely left out of the
         // output.
         EXPECT_TRUE(tree.Exists("disk/bin/tarnkiller-test.exe"));
         EXPECT_TRUE(tree.Exists("disk/autorun.inf"));
       }},
      {"--drive takes one mapping per use; folders after it are the next drives",
       [](const test::TempTree& tree) {
         // Without the --drive change, "other" would be the value of --drive; the case requires
         // that only "C=c" is taken and "other" becomes the next drive.
         tree.Write("c/_desktop.ini", "2009-01-01");
         tree.Write("other/_desktop.ini", "2009-01-01");
       },
       kScan + "--drive C=c other",
       1,
       {"c/_desktop.ini (marker-file)", "other/_desktop.ini (marker-file)", "2 detections"}},
      {"usage errors exit 2",
       Infested,
       kScan + "--max-filesize lots disk",
       2,
       {"--max-filesize takes a size"}},
      {"a second run while one holds the work folder is refused before it writes anything",
       Infested,
       "mkdir -p -m 700 run/tarnkiller && flock run/tarnkiller/tarnkiller.lock " + kScan + "--log run.log disk",
       2,
       {"another run of tarnkiller is using the work folder"},
       {},
       {},
       [](const test::TempTree& tree) {
         // A refused run leaves the marker file in place and creates no log.
         EXPECT_TRUE(tree.Exists("disk/_desktop.ini"));
         EXPECT_FALSE(tree.Exists("run.log"));
       }},
      {"a run refused by the lock adds nothing to a log that is there",
       Infested,
       "mkdir -p -m 700 run/tarnkiller && echo earlier >run.log && flock run/tarnkiller/tarnkiller.lock " + kScan +
           "--log run.log disk",
       2,
       {"another run of tarnkiller is using the work folder"},
       {},
       {},
       [](const test::TempTree& tree) { EXPECT_EQ(tree.Read("run.log"), "earlier\n"); }},
      {"a run with another work folder but the same state folder is refused there",
       Infested,
       "mkdir -p -m 700 state/tarnkiller && flock state/tarnkiller/tarnkiller.lock env -u XDG_RUNTIME_DIR " + kScan +
           "--log run.log disk",
       2,
       {"another run of tarnkiller is using the state folder"},
       {},
       {},
       [](const test::TempTree& tree) {
         EXPECT_TRUE(tree.Exists("disk/_desktop.ini"));
         EXPECT_FALSE(tree.Exists("run.log"));
         // With XDG_RUNTIME_DIR unset, this check requires that the state-folder refusal comes
         // before any work-folder lock is created under .cache.
         EXPECT_FALSE(tree.Exists(".cache/tarnkiller/tarnkiller.lock"));
       }},
      {"control characters of names reach neither the terminal nor the log raw",
       [&](const test::TempTree& tree) {
         const std::string bob = "bob\x1b[2K\r";  // erases the line the terminal shows and starts it again
         tree.Write("disk/" + bob + "/_desktop.ini", "2009-01-01");
         tree.Write("disk/" + bob + "/big.htm", page);
         // The literal is split after "\xc2\x9b" because a \x escape takes every following hex
         // digit, and "2" would otherwise become part of it. The same holds for "\x7f" before
         // "\r".
         tree.Write("disk/" + bob + "/c1\xc2\x9b" "2K\x7f\r/readme.txt", "hello");
       },
       kScan + "--max-filesize 10 --log run.log \"$(printf 'disk/bob\\033[2K\\r')\"",
       3,
       {"detected: $R/disk/bob\\x1b[2K\\x0d/_desktop.ini (marker-file)",
        "not examined: $R/disk/bob\\x1b[2K\\x0d/big.htm: skipped",
        "not examined: $R/disk/bob\\x1b[2K\\x0d/c1\\u009b2K\\x7f\\x0d: the name cannot"},
       {"\x1b", "\r", "\x7f", "\xc2\x9b"},
       {},
       [](const test::TempTree& tree) {
         const std::string log = tree.Read("run.log").value_or("");
         EXPECT_NE(log.find("detection detected: " + tree.root().string() + "/disk/bob\\x1b[2K\\x0d/_desktop.ini"),
                   std::string::npos)
             << log;
         EXPECT_NE(log.find("c1\\u009b2K\\x7f"), std::string::npos) << log;
         // The cast to unsigned keeps UTF-8 bytes of 0x80 and above, which are signed negative on
         // most platforms, from failing. Every byte must be printable ASCII or above, or a
         // newline.
         for (char c : log) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << int(c);
         // DEL and the two-byte C1 sequence are not below 0x20, so the loop above would let them
         // through; they are checked on their own.
         EXPECT_EQ(log.find("\x7f"), std::string::npos);
         EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos);
       }},
      {"JSON rows keep no raw control character either",
       [&](const test::TempTree& tree) { tree.Write("disk/c1\xc2\x9b" "2K\x1b/_desktop.ini", "2009-01-01"); },
       kScan + "--json disk",
       3,
       {"\\u009b2K\\u001b"},
       {"\x1b", "\xc2\x9b"}},
      {"--version names program, engine and both signature sets",
       Infested,
       "$TK --version",
       0,
       {"tarnkiller 1.", "engine 1.", "signature set A (resource 130)", "signature set B (resource 131)"}},
      {"the test program is a worm to identify",
       Infested,
       "$TK identify disk/bin/tarnkiller-test.exe",
       1,
       {"worm\tsignatures-b\tdisk/bin/tarnkiller-test.exe"},
       {},
       {},
       [](const test::TempTree& tree) { EXPECT_FALSE(tree.Exists("run/tarnkiller/!!tntmp.unp")); }},
      {"identify: missing files and folders are errors, never clean",
       Infested,
       "$TK identify missing.exe disk disk/bin/tarnkiller-test.exe",
       2,
       {"missing.exe: no such file", "disk: is a folder", "worm\tsignatures-b"},
       {"clean"}},
      {"unpack: OUT naming IN is refused",
       Infested,
       "$TK unpack disk/bin/tarnkiller-test.exe ./disk/bin/../bin/tarnkiller-test.exe",
       2,
       {"is the input file"},
       {"not unpacked"}},
      {"unpack: an output that cannot be written is an error, not 'not recognised'",
       Infested,
       "$TK unpack disk/bin/tarnkiller-test.exe no/such/folder/out.exe",
       2,
       {"no/such/folder/out.exe: cannot be written"},
       {"not unpacked"}},
      {"sig match: a folder is an error line, the other files are still matched",
       Infested,
       "$TK sig compile " TK_SIGNATURE_SOURCES "/set_b.sig -o b.set && "
       "$TK sig match b.set missing.bin disk disk/_desktop.ini; echo status=$?",
       0,
       {"missing.bin: no such file", "disk: is a folder", "0\tdisk/_desktop.ini", "status=2"}},
      {"sig match: a 5 GiB sparse file is refused before it is read",
       [](const test::TempTree& tree) {
         tree.Write("disk/readme.txt", "hello");
         // resize_file makes a sparse file of 5ull << 30 = 5368709120 bytes without writing data.
         // This uses the path that Write returns.
         std::filesystem::resize_file(tree.Write("huge.bin", "x"), 5ull << 30);
       },
       "(" TK_ADDRESS_LIMIT "$TK sig compile " TK_SIGNATURE_SOURCES "/set_b.sig -o b.set && "
       "$TK sig match b.set huge.bin disk/readme.txt); echo status=$?",
       0,
       {"huge.bin: too large", "0\tdisk/readme.txt", "status=2"}},
      {"sig dump and compile: a folder is an error line, exit 2",
       Infested,
       "$TK sig dump disk; echo status=$?; $TK sig compile disk -o out.set; echo status=$?",
       0,
       {"disk: is a folder", "status=2\n", "status=2"},
       {"status=0", "terminate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh tree, so no case sees files or locks left by another.
    test::TempTree tree;
    c.make(tree);
    // "$R" is replaced here, before RunProgram replaces "$TK", so a root path can never be taken
    // for either marker.
    const test::ShellRun run = RunProgram(tree, Replace(c.command, "$R", tree.root().string()));
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    for (const std::string& want : c.lines) {
      // Expected lines may also name the root through "$R", as the control-character case does.
      const std::string line = Replace(want, "$R", tree.root().string());
      EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }
    for (const std::string& text : c.absent) EXPECT_EQ(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    // JSON is parsed only for cases with fields to check, since plain console output has no rows.
    if (!c.json.empty()) {
      const std::vector<nlohmann::json> rows = JsonRows(run.out);
      for (const JsonField& want : c.json) CheckJson(rows, want);
    }
    if (c.after) c.after(tree);
  }
}

// Ctrl-C, SIGTERM (timeout, systemd) and SIGHUP (a closed terminal) during
// the walk: the change under way is finished, the summary is still printed
// and logged, the status says the scan was stopped, and the exit code is
// that of the signal (128 + its number). The signal is sent once the first
// drive's detection is out and while the second drive (many pages) is walked.
TEST(ConsoleTrustTest, AStoppedScanEndsInOrderWithItsSummary) {
  struct Stop {
    const char* signal;
    int exitCode;
  };
  // Each code is 128 plus the signal's Linux number: 2 for INT, 15 for TERM and 1 for HUP.
  for (const Stop& c : {Stop{"INT", 130}, Stop{"TERM", 143}, Stop{"HUP", 129}}) {
    SCOPED_TRACE(c.signal);
    test::TempTree tree;
    tree.Write("c/_desktop.ini", "2009-01-01");
    // i / 1000 spreads the 8000 pages over folders p0 to p7. This keeps the second drive busy long
    // enough for the signal to land during its walk.
    for (int i = 0; i < 8000; ++i) tree.Write("d/p" + std::to_string(i / 1000) + "/" + std::to_string(i) + ".htm", "<p>");
    // The scan runs in the background while out.txt is polled up to 500 times, 10 ms apart, for
    // the first detection. The signal is sent even if the poll runs out. wait then gives the
    // scan's own exit status, which is echoed before the output.
    const test::ShellRun run = RunProgram(
        tree, std::string("($TK scan --skip-processes --log run.log c d > out.txt 2>&1 & pid=$!; "
                          "for i in $(seq 1 500); do grep -q marker-file out.txt && break; sleep 0.01; done; "
                          "kill -") + c.signal + " $pid; wait $pid; echo status=$?; cat out.txt)");
    EXPECT_NE(run.out.find("status=" + std::to_string(c.exitCode)), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("用户中断 (interrupted by the user)"), std::string::npos) << run.out;
    // Only drive c holds a detection, so one detection shows the first drive's result survived the
    // stop.
    EXPECT_NE(run.out.find("1 detections"), std::string::npos) << run.out;
    const std::string log = tree.Read("run.log").value_or("");
    EXPECT_NE(log.find(" summary "), std::string::npos) << log;
    EXPECT_NE(log.find(" exit=" + std::to_string(c.exitCode)), std::string::npos) << log;
  }
}

// A marker file below a path longer than the system's PATH_MAX (4096 bytes
// here: 20 folders of 240-character names) is reached and deleted.
TEST(ConsoleTrustTest, PathsLongerThanTheSystemLimitAreWalked) {
  test::TempTree tree;
  // 20 levels of 240 characters plus a separator each come to 4820 bytes, past the 4096-byte
  // limit.
  const std::string name(240, 'n');
  // Made folder by folder, each relative to its parent, as no whole path can name them.
  int folder = open(tree.Folder("disk").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The loop stops early if an open fails; the ASSERT after it then fails the test.
  for (int level = 0; level < 20 && folder >= 0; ++level) {
    ASSERT_EQ(mkdirat(folder, name.c_str(), 0755), 0);
    const int next = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The parent is closed once the child is open, so only one descriptor is held at a time.
    close(folder);
    folder = next;
  }
  ASSERT_GE(folder, 0);
  for (const char* file : {"_desktop.ini", "page.htm"}) {
    const int fd = openat(folder, file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Both files get the same 10 bytes. Only _desktop.ini is detected, while page.htm is walked,
    // examined and kept.
    ASSERT_EQ(write(fd, "2009-01-01", 10), 10);
    close(fd);
  }
  const test::ShellRun run = RunProgram(tree, kScan + "disk");
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("/_desktop.ini (marker-file): deleted"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("walked 2 files, examined 2, 1 detections"), std::string::npos) << run.out;
  // The check is relative to the deepest folder's descriptor, because no whole path to the file
  // fits the limit.
  EXPECT_NE(faccessat(folder, "_desktop.ini", F_OK, 0), 0);
  EXPECT_EQ(faccessat(folder, "page.htm", F_OK, 0), 0);
  close(folder);
  // The deep tree is removed with rm -rf before the TempTree goes out of scope.
  test::RunShellCommand("rm -rf '" + (tree.root() / "disk").string() + "'");
}

// Permission-based unreadable files and folders: root reads everything, so
// this runs only for other users.
TEST(ConsoleTrustTest, UnreadableFilesAndFoldersAreListedAndCounted) {
  if (geteuid() == 0) GTEST_SKIP() << "running as root, which reads every file and folder whatever its mode";
  test::TempTree tree;
  const auto pageFile = tree.Write("disk/locked.htm", "<p>");
  const auto folder = tree.Folder("disk/closed");
  tree.Write("disk/closed/x.htm", "<p>");
  std::filesystem::permissions(pageFile, std::filesystem::perms::none);
  std::filesystem::permissions(folder, std::filesystem::perms::none);
  const test::ShellRun run = RunProgram(tree, kScan + "disk");
  // The folder is given back its permissions right after the run so its contents can be listed and
  // removed. The file needs none back, since removing a file depends on its folder's mode, not its
  // own.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  EXPECT_EQ(run.exitCode, 3) << run.out;
  EXPECT_NE(run.out.find("locked.htm: cannot be opened for reading"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("closed: the folder cannot be listed"), std::string::npos) << run.out;
  // The unreadable file and the unlistable folder are each counted once.
  EXPECT_NE(run.out.find("2 not examined"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tk
