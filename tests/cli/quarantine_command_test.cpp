// The safety net through the console program: report-only rows, the
// quarantine commands, the run log, and a run killed half way.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <sstream>
#include <string>

#include "tests/support/shell_command.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_marker.h"
#include "tests/support/worm_files.h"
#include "common/exact_bytes.h"
#include "safety/quarantine_store.h"

namespace tk {
namespace {

namespace fs = std::filesystem;

// Single quotes keep spaces and other shell characters in the tree's paths from splitting the
// command line.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The console program with HOME and the runtime folder inside the tree, so
// the default quarantine is the tree's ".local/state/tarnkiller/quarantine".
test::ShellRun Cli(const test::TempTree& tree, const std::string& arguments, bool withErrors = false) {
  // WINEPREFIX and XDG_STATE_HOME are unset so only HOME decides the state folder; withErrors
  // merges standard error into out for tests that look for a message, otherwise it is dropped so
  // out holds only the command's rows.
  const std::string root = tree.root().string();
  return test::RunShellCommand("env -u WINEPREFIX -u XDG_STATE_HOME HOME='" + root + "' XDG_RUNTIME_DIR='" + root +
                               "' '" TK_CLI_BINARY "' " + arguments + (withErrors ? " 2>&1" : " 2>/dev/null"));
}

// Parses every line of output as one JSON value; nlohmann::json::parse throws on a line that is
// not JSON, so this is only given output made wholly of rows, and an empty output gives an empty
// vector.
std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> records;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) records.push_back(nlohmann::json::parse(line));
  return records;
}

// Where `restore --to folder` puts an entry of this original path.
fs::path Below(const fs::path& folder, const fs::path& original) { return folder / original.relative_path(); }

// Gives nullopt when the file cannot be opened, so a comparison with expected bytes fails for a
// missing file instead of matching an empty one.
std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Three detections with three outcomes, as the report-only test spells out: the marker file and
// the worm are deleted, and the page with the injected frame is blanked in place.
void WriteInfectedDisk(const test::TempTree& tree) {
  tree.Write("disk/_desktop.ini", "2009-01-01");
  tree.Write("disk/site/index.htm", "<iframe src=http://tarnstat.example/count/index.html></iframe><p>x</p>");
  tree.Write("disk/worm.exe", test::PeCarrying(0x5000, test::SetBTestFile(), 1));
}

TEST(QuarantineCommandTest, ReportOnlySaysWhatWouldBeDoneAndChangesNothing) {
  test::TempTree tree;
  WriteInfectedDisk(tree);
  const std::string disk = Quoted(tree.root() / "disk");

  test::ShellRun plain = Cli(tree, "scan --skip-processes --report-only " + disk);
  EXPECT_EQ(plain.exitCode, 1) << plain.out;
  for (const char* expected : {"would delete", "would clean", "report only: nothing was changed"}) {
    EXPECT_NE(plain.out.find(expected), std::string::npos) << expected << "\n" << plain.out;
  }
  test::ShellRun json = Cli(tree, "scan --skip-processes --report-only --json " + disk);
  // Keyed by file name, which differs for each of the three detections here.
  std::map<std::string, std::string> actions;
  for (const auto& record : JsonLines(json.out)) {
    if (record["type"] != "detection") continue;
    EXPECT_EQ(record["performed"], false);
    actions[fs::path(record["path"].get<std::string>()).filename().string()] = record["action"];
  }
  EXPECT_EQ(actions, (std::map<std::string, std::string>{
                         {"_desktop.ini", "delete"}, {"index.htm", "blank"}, {"worm.exe", "delete"}}));
  EXPECT_TRUE(tree.Exists("disk/worm.exe"));
  EXPECT_TRUE(tree.Exists("disk/_desktop.ini"));
  EXPECT_EQ(tree.Read("disk/site/index.htm"),
            "<iframe src=http://tarnstat.example/count/index.html></iframe><p>x</p>");
  // A report-only run makes no quarantine store in the default state folder.
  EXPECT_FALSE(tree.Exists(".local/state/tarnkiller/quarantine/manifest.jsonl"));
}

TEST(QuarantineCommandTest, ListRestoreDeleteAndPurgeWhatTheScanKept) {
  test::TempTree tree;
  WriteInfectedDisk(tree);
  const auto worm = tree.Read("disk/worm.exe");
  const auto page = tree.Read("disk/site/index.htm");
  const fs::path log = tree.root() / "run.log";
  // This run acts: exit 1 again for detections, and each change is kept in the default store under
  // HOME.
  ASSERT_EQ(Cli(tree, "scan --skip-processes --log " + Quoted(log) + " " + Quoted(tree.root() / "disk")).exitCode, 1);
  EXPECT_FALSE(tree.Exists("disk/worm.exe"));

  // One entry for each change, found by path.
  std::map<std::string, std::string> ids;
  for (const auto& entry : JsonLines(Cli(tree, "quarantine list --json").out)) {
    // 64 characters: the SHA-256 digest written out in hex.
    EXPECT_EQ(entry["sha256"].get<std::string>().size(), 64u);
    ids[fs::path(entry["path"].get<std::string>()).filename().string()] = entry["id"];
  }
  // One entry per change, the blanked page included, whose earlier bytes come back on restore
  // below.
  ASSERT_EQ(ids.size(), 3u);

  // The log names each detection with its action and the summary.
  const std::string logText = tree.Read("run.log").value_or("");
  // The fragments cover the start line with its mode, a deletion carrying its quarantine tag, a
  // blanking, and the summary with its counts.
  for (const char* expected : {" start mode=quarantine", "worm.exe (signatures-b): deleted - 已清除 (cleared) [quarantine ",
                               "index.htm (injected-frame): blanked", " summary examined=3 detections=3"}) {
    EXPECT_NE(logText.find(expected), std::string::npos) << expected << "\n" << logText;
  }

  // The worm comes back only with --force, and says so.
  test::ShellRun refused = Cli(tree, "quarantine restore " + ids["worm.exe"], true);
  // Exit 2 with a hint naming --force, and the worm is not written back.
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.out.find("--force"), std::string::npos) << refused.out;
  EXPECT_FALSE(tree.Exists("disk/worm.exe"));
  EXPECT_EQ(Cli(tree, "quarantine restore --force " + ids["worm.exe"]).exitCode, 0);
  EXPECT_EQ(tree.Read("disk/worm.exe"), worm);

  // A page is not put over the cleaned one without --force; --to puts it elsewhere.
  EXPECT_EQ(Cli(tree, "quarantine restore " + ids["index.htm"]).exitCode, 2);
  // The plain restore just above is refused because the blanked page still stands at its path;
  // --to writes below back, keeping the original path's parts under it, as Below computes.
  EXPECT_EQ(Cli(tree, "quarantine restore --to " + Quoted(tree.root() / "back") + " " + ids["index.htm"]).exitCode, 0);
  EXPECT_EQ(ReadFile(Below(tree.root() / "back", tree.root() / "disk/site/index.htm")), page);

  EXPECT_EQ(Cli(tree, "quarantine delete " + ids["_desktop.ini"]).exitCode, 0);
  // The second delete of the same id exits 2 because the entry is already gone; with the worm and
  // page restored and this entry deleted, nothing is left to list.
  EXPECT_EQ(Cli(tree, "quarantine delete " + ids["_desktop.ini"]).exitCode, 2);  // gone already
  EXPECT_TRUE(Cli(tree, "quarantine list").out.empty());

  // Purge keeps what is newer than asked and drops the rest.
  ASSERT_EQ(Cli(tree, "scan --skip-processes " + Quoted(tree.root() / "disk")).exitCode, 1);
  // The rescan just above finds only the worm put back with --force, as the page is blank and the
  // marker file stays deleted, so one new entry exists; made moments ago, it is not older than 1
  // and survives.
  EXPECT_EQ(Cli(tree, "quarantine purge --older-than 1").out, "purged 0 entries\n");
  EXPECT_EQ(JsonLines(Cli(tree, "quarantine list --json").out).size(), 1u);
  EXPECT_EQ(Cli(tree, "quarantine purge --all").out, "purged 1 entries\n");
  EXPECT_TRUE(Cli(tree, "quarantine list").out.empty());
}

TEST(QuarantineCommandTest, ARunKilledHalfWayLeavesAManifestThatLists) {
  test::TempTree tree;
  constexpr int kMarkers = 1000;  // enough that the run is still going when it is killed
  // i % 30 spreads the markers over 30 top folders, each in a folder of its own, e.g. marker 45 is
  // disk/d15/45/_desktop.ini.
  auto marker = [](int i) { return "disk/d" + std::to_string(i % 30) + "/" + std::to_string(i) + "/_desktop.ini"; };
  for (int i = 0; i < kMarkers; ++i) tree.Write(marker(i), "2009-01-01");
  const fs::path quarantine = tree.root() / "q";
  const fs::path manifest = quarantine / "manifest.jsonl";
  // Kill the scan with SIGKILL once it has kept twenty copies.
  const std::string root = tree.root().string();
  // The scan runs in the background while the shell polls the manifest's line count every 10 ms,
  // at most 2000 times, then sends SIGKILL; wait then gives 128 + 9 = 137, while a scan that had
  // already ended gives its own exit code instead.
  test::ShellRun killed = test::RunShellCommand(
      "cd '" + root + "' && env -u WINEPREFIX HOME='" + root + "' XDG_RUNTIME_DIR='" + root + "' '" TK_CLI_BINARY
      "' scan --skip-processes --quarantine " + Quoted(quarantine) + " " + Quoted(tree.root() / "disk") +
      " >/dev/null 2>&1 & pid=$!; i=0; while [ $i -lt 2000 ] && [ \"$(cat " + Quoted(manifest) +
      " 2>/dev/null | wc -l)\" -lt 20 ]; do i=$((i+1)); sleep 0.01; done; kill -9 $pid; wait $pid; echo $?");
  EXPECT_EQ(killed.out, "137\n") << "the scan ended before it was killed";

  // Standard error is merged so notes about cut records reach out as lines of their own, which the
  // loop below skips.
  test::ShellRun list = Cli(tree, "quarantine list --json --quarantine " + Quoted(quarantine), true);
  EXPECT_EQ(list.exitCode, 0) << list.out;
  size_t listed = 0;
  std::istringstream lines(list.out);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind from position 0 can only match at the start, so this is a prefix test.
    if (line.rfind("tarnkiller:", 0) == 0) continue;  // a record cut short is skipped with a note
    auto entry = nlohmann::json::parse(line);
    if (entry.value("recoverable", false)) continue;  // bytes kept, record not yet written
    ++listed;
    EXPECT_EQ(entry["action"], "delete");
  }
  // Every marker that is gone has its entry: nothing was deleted without its copy.
  int gone = 0;
  for (int i = 0; i < kMarkers; ++i) {
    if (!tree.Exists(marker(i))) ++gone;
  }
  // Twenty or more entries were written before the kill, and fewer than all markers are gone, so
  // the run stopped part way.
  EXPECT_GE(listed, 20u);
  EXPECT_LT(gone, kMarkers);
  EXPECT_LE(static_cast<size_t>(gone), listed);
  EXPECT_GE(static_cast<size_t>(gone) + 1, listed);  // at most the one being deleted when killed
}

// Opens in append mode on each call and writes the text as is, adding no newline of its own.
void Append(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << text;
}

TEST(QuarantineCommandTest, ATamperedManifestNeverAbortsACommandNorReachesOutsideTheStore) {
  test::TempTree tree;
  const fs::path quarantine = tree.root() / "q";
  const std::string at = " --quarantine " + Quoted(quarantine);
  // Kept bytes live as id + ".tkq" in the store, so the id "../victim/backup" would name
  // tree/victim/backup.tkq and the absolute id would name tree/abs/path.tkq; these two files stand
  // there to show neither is touched.
  tree.Write("victim/backup.tkq", "someone's backup");
  tree.Write("abs/path.tkq", "another file");
  // With no error string this just makes an empty store; the returned object is a temporary
  // destroyed at once, so the store is not held when the commands run.
  ASSERT_TRUE(safety::QuarantineStore::Open(quarantine, nullptr));  // makes the store
  // Five records appended: a JSON array, a remove with a numeric id, two adds whose ids lead out
  // of the store, and an add whose size is a string.
  Append(quarantine / "manifest.jsonl",
         "[\"not\",\"an object\"]\n"
         "{\"op\":\"remove\",\"id\":5}\n"
         "{\"op\":\"add\",\"id\":\"../victim/backup\",\"kind\":\"file\",\"path\":\"/b\",\"epoch\":0}\n"
         "{\"op\":\"add\",\"id\":\"" + (tree.root() / "abs" / "path").string() +
             "\",\"kind\":\"file\",\"path\":\"/c\",\"epoch\":0}\n"
         "{\"op\":\"add\",\"id\":\"4\",\"kind\":\"file\",\"size\":\"big\"}\n");
  test::ShellRun list = Cli(tree, "quarantine list" + at, true);
  EXPECT_EQ(list.exitCode, 0) << list.out;
  // Listing still exits 0, and its output mentions the five appended records.
  EXPECT_NE(list.out.find("5 manifest record(s)"), std::string::npos) << list.out;
  // Each command on a tampered id ends with exit 2 and no entry found, rather than reaching the
  // files outside the store.
  for (const char* command : {"delete ../victim/backup", "restore --force ../victim/backup", "delete 5"}) {
    test::ShellRun run = Cli(tree, std::string("quarantine ") + command + at, true);
    EXPECT_EQ(run.exitCode, 2) << command << "\n" << run.out;
    EXPECT_NE(run.out.find("no quarantine entry"), std::string::npos) << command << "\n" << run.out;
  }
  // Purge finds no valid entry, so the two outside files keep their text.
  EXPECT_EQ(Cli(tree, "quarantine purge --all" + at).out, "purged 0 entries\n");
  EXPECT_EQ(tree.Read("victim/backup.tkq"), "someone's backup");
  EXPECT_EQ(tree.Read("abs/path.tkq"), "another file");
}

TEST(QuarantineCommandTest, AStoreHeldByAnotherRunIsRefusedAndNothingIsChanged) {
  test::TempTree tree;
  WriteInfectedDisk(tree);
  const fs::path quarantine = tree.root() / "q";
  std::string error;
  // This object holds the quarantine until held.reset() below; meanwhile every command, the scan
  // included, must refuse with exit 2 and leave the disk as it was.
  auto held = safety::QuarantineStore::Open(quarantine, &error);
  ASSERT_TRUE(held) << error;
  const std::string at = " --quarantine " + Quoted(quarantine);
  for (const std::string& command : std::vector<std::string>{
           "quarantine list" + at, "quarantine purge --all" + at,
           "scan --skip-processes" + at + " " + Quoted(tree.root() / "disk")}) {
    test::ShellRun run = Cli(tree, command, true);
    EXPECT_EQ(run.exitCode, 2) << command << "\n" << run.out;
    EXPECT_NE(run.out.find("another run holds"), std::string::npos) << command << "\n" << run.out;
  }
  EXPECT_TRUE(tree.Exists("disk/worm.exe"));
  held.reset();
  EXPECT_EQ(Cli(tree, "quarantine list" + at).exitCode, 0);
}

TEST(QuarantineCommandTest, TwoScansSharingAQuarantineLoseNoOriginal) {
  test::TempTree tree;
  constexpr int kEach = 150;
  // 150 markers on each of two disks, each in a numbered folder of its own.
  for (int disk = 0; disk < 2; ++disk) {
    for (int i = 0; i < kEach; ++i) {
      tree.Write("disk" + std::to_string(disk) + "/" + std::to_string(i) + "/_desktop.ini", "2009-01-01");
    }
  }
  const fs::path quarantine = tree.root() / "q";
  const std::string root = tree.root().string();
  // Both at once, each with a work folder of its own (as two users' runs have).
  auto scan = [&](int disk) {
    return "env -u WINEPREFIX HOME='" + root + "' XDG_RUNTIME_DIR='" + root + "/run" + std::to_string(disk) +
           "' '" TK_CLI_BINARY "' scan --skip-processes --quarantine " + Quoted(quarantine) + " " +
           Quoted(tree.root() / ("disk" + std::to_string(disk))) + " >/dev/null 2>&1";
  };
  // The runtime folders are made first, as each scan's XDG_RUNTIME_DIR names one of them.
  tree.Folder("run0");
  tree.Folder("run1");
  // Both scans start in the background and the shell waits for both; their exit codes are not
  // checked, and the counts below decide.
  test::RunShellCommand(scan(0) + " & " + scan(1) + " & wait");
  int gone = 0;
  for (int disk = 0; disk < 2; ++disk) {
    for (int i = 0; i < kEach; ++i) {
      if (!tree.Exists("disk" + std::to_string(disk) + "/" + std::to_string(i) + "/_desktop.ini")) ++gone;
    }
  }
  EXPECT_GE(gone, kEach);  // the first run at least cleaned its disk
  // Every file that is gone has its entry, and every entry its bytes.
  test::ShellRun list = Cli(tree, "quarantine list --json --quarantine " + Quoted(quarantine));
  const auto entries = JsonLines(list.out);
  // Every missing marker matches exactly one listed entry, between 150 and 300 here.
  EXPECT_EQ(entries.size(), static_cast<size_t>(gone));
  std::set<std::string> ids;
  for (const auto& entry : entries) {
    const std::string id = entry["id"];
    EXPECT_TRUE(ids.insert(id).second) << "two entries " << id;
    EXPECT_TRUE(fs::exists(quarantine / (id + ".tkq"))) << "entry " << id << " lost its bytes";
  }
  // Restoring the first entry with --to shows a kept entry's bytes come back at its path below
  // back.
  test::ShellRun back = Cli(tree, "quarantine restore --force --to " + Quoted(tree.root() / "back") + " --quarantine " +
                                      Quoted(quarantine) + " " + entries.front()["id"].get<std::string>(),
                            true);
  EXPECT_EQ(back.exitCode, 0) << back.out;
  EXPECT_EQ(ReadFile(Below(tree.root() / "back", entries.front()["path"].get<std::string>())), "2009-01-01");
}

TEST(QuarantineCommandTest, BytesWhoseRecordWasCutShortAreListedAndRestoredWithTo) {
  test::TempTree tree;
  WriteInfectedDisk(tree);
  const fs::path quarantine = tree.root() / "q";
  const std::string at = " --quarantine " + Quoted(quarantine);
  ASSERT_EQ(Cli(tree, "scan --skip-processes" + at + " " + Quoted(tree.root() / "disk")).exitCode, 1);
  const auto entries = JsonLines(Cli(tree, "quarantine list --json" + at).out);
  ASSERT_EQ(entries.size(), 3u);
  // The last listed entry is the one whose record is cut below.
  const std::string lastId = entries.back()["id"];
  const std::string lastName = fs::path(entries.back()["path"].get<std::string>()).filename().string();
  const std::string original = tree.root().string() + "/disk/" + (lastName == "index.htm" ? "site/" : "") + lastName;
  // The last record cut short, as a kill between the copy and its record leaves it.
  std::string manifest = tree.Read("q/manifest.jsonl").value_or("");
  ASSERT_GT(manifest.size(), 30u);
  // Dropping the last 30 bytes leaves the final record incomplete, while the copy it describes
  // stays in the store.
  manifest.resize(manifest.size() - 30);
  tree.Write("q/manifest.jsonl", manifest);

  test::ShellRun list = Cli(tree, "quarantine list" + at, true);
  EXPECT_NE(list.out.find(lastId + "\t"), std::string::npos) << list.out;
  // The bytes stay listed under their id, marked as having no record.
  EXPECT_NE(list.out.find("(no record: restore it with --to DIR)"), std::string::npos) << list.out;
  test::ShellRun refused = Cli(tree, "quarantine restore " + lastId + at, true);
  EXPECT_EQ(refused.exitCode, 2);
  // With no recorded path there is nowhere to put them back, so only --to is accepted; the file
  // then appears as recovered-<id> in that folder.
  EXPECT_NE(refused.out.find("give --to DIR"), std::string::npos) << refused.out;
  test::ShellRun back =
      Cli(tree, "quarantine restore --force --to " + Quoted(tree.root() / "back") + " " + lastId + at, true);
  EXPECT_EQ(back.exitCode, 0) << back.out;
  EXPECT_TRUE(tree.Exists("back/recovered-" + lastId));
  // The recovered bytes leave the store, so two of the three entries remain.
  EXPECT_EQ(JsonLines(Cli(tree, "quarantine list --json" + at).out).size(), 2u);
}

// The same injected frame as WriteInfectedDisk's page, so the scan blanks it; the text makes each
// page's bytes distinct.
std::string InfectedPage(const std::string& text) {
  return "<iframe src=http://tarnstat.example/count/index.html></iframe><p>" + text + "</p>";
}

// A name that is not UTF-8 (Latin-1 from a FAT stick) is reported with its
// exact bytes, kept with them, and put back under that very name.
TEST(QuarantineCommandTest, NamesThatAreNotUtf8AreReportedKeptAndRestoredAsTheirBytes) {
  // The \xe9 and \xfc bytes stand alone, which is not valid UTF-8, once in a file name and once in
  // a folder name.
  const std::string names[] = {"disk/caf\xe9.htm", "disk/f\xfcr/x.htm"};
  test::TempTree tree;
  std::map<std::string, std::string> originals;  // host path -> bytes
  for (const std::string& name : names) {
    tree.Write(name, InfectedPage(name));
    originals[(tree.root() / name).string()] = InfectedPage(name);
  }
  // Decodes path_bytes from Base64; when it is missing or undecodable the text returned starts
  // with "(no path_bytes:", which cannot equal an expected path, so the set comparison fails.
  auto exactPath = [](const nlohmann::json& row) {
    auto bytes = FromBase64(row.value("path_bytes", std::string()));
    return bytes.value_or("(no path_bytes: " + row.value("path", std::string()) + ")");
  };
  std::set<std::string> reported;
  for (const auto& row : JsonLines(Cli(tree, "scan --skip-processes --json " + Quoted(tree.root() / "disk")).out)) {
    if (row["type"] == "detection") reported.insert(exactPath(row));
  }
  std::set<std::string> expected;
  for (const auto& [path, bytes] : originals) expected.insert(path);
  EXPECT_EQ(reported, expected);

  std::vector<std::string> ids;
  std::set<std::string> kept;
  for (const auto& entry : JsonLines(Cli(tree, "quarantine list --json").out)) {
    kept.insert(exactPath(entry));
    ids.push_back(entry["id"]);
  }
  // The store keeps the same exact bytes for both entries as the scan reported.
  EXPECT_EQ(kept, expected);
  for (const std::string& id : ids) {
    test::ShellRun back = Cli(tree, "quarantine restore --force " + id, true);
    EXPECT_EQ(back.exitCode, 0) << back.out;
  }
  size_t files = 0;
  // The blanked pages still stand at their own names, so a restore under any other spelling of a
  // name would make a third file here.
  for (const auto& entry : fs::recursive_directory_iterator(tree.root() / "disk")) files += entry.is_regular_file();
  EXPECT_EQ(files, originals.size()) << "a file was made under another name";
  for (const auto& [path, bytes] : originals) EXPECT_EQ(ReadFile(path), bytes) << path;
}

// Restoring into a folder keeps each entry's path below it, and no entry is
// ever put over another just restored: whatever leaves the quarantine is in
// place with its bytes.
TEST(QuarantineCommandTest, RestoreNeverPutsTwoEntriesOnOneNameAndKeepsEveryOriginal) {
  struct Case {
    const char* what;
    std::vector<std::string> pages;  // scanned one after another, each with its own text
    bool to;                         // --to back
    int exitCode;
    // Entries expected to have left the store after the restore.
    size_t restored;
  };
  // Two kept copies of one page share a target, so only one of them can be restored and the
  // command exits 2; copies of two different pages each get their own target below back.
  const Case cases[] = {
      {"two pages of one name in two folders, into a folder", {"disk/d/a/index.htm", "disk/d/b/index.htm"}, true, 0, 2},
      {"one page kept twice, into a folder", {"disk/d/a/index.htm", "disk/d/a/index.htm"}, true, 2, 1},
      {"one page kept twice, at its place", {"disk/d/a/index.htm", "disk/d/a/index.htm"}, false, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempTree tree;
    struct Kept {
      std::string id;
      fs::path target;
      std::string bytes;
    };
    std::vector<Kept> kept;
    for (size_t i = 0; i < c.pages.size(); ++i) {
      const std::string bytes = InfectedPage("page " + std::to_string(i));
      tree.Write(c.pages[i], bytes);
      // Each scan blanks the page written just before it, adding exactly one entry, and the newest
      // is taken as the list's last row.
      ASSERT_EQ(Cli(tree, "scan --skip-processes " + Quoted(tree.root() / "disk")).exitCode, 1);
      const auto entries = JsonLines(Cli(tree, "quarantine list --json").out);
      ASSERT_EQ(entries.size(), kept.size() + 1);
      const fs::path original = tree.root() / c.pages[i];
      // The target is where the restore should leave the bytes: below back with --to, else the
      // page's own path.
      kept.push_back({entries.back()["id"], c.to ? Below(tree.root() / "back", original) : original, bytes});
    }
    // Both ids go in one command, with --force, so only a clash between the two entries can stop
    // one.
    test::ShellRun run = Cli(tree, "quarantine restore --force" +
                                       (c.to ? " --to " + Quoted(tree.root() / "back") : std::string()) + " " +
                                       kept[0].id + " " + kept[1].id,
                             true);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    std::set<std::string> listed;
    for (const auto& entry : JsonLines(Cli(tree, "quarantine list --json").out)) listed.insert(entry["id"]);
    size_t restored = 0;
    for (const Kept& entry : kept) {
      // Entries still listed were not restored; each one that left must be at its target with its
      // own bytes.
      if (listed.count(entry.id)) continue;
      ++restored;
      EXPECT_EQ(ReadFile(entry.target), entry.bytes) << "entry " << entry.id << " left the quarantine\n" << run.out;
    }
    EXPECT_EQ(restored, c.restored) << run.out;
  }
}

// Purging is for good: it takes only a finite age of 0 days or more, and
// every entry only when that is said (--all, or yes on a terminal).
TEST(QuarantineCommandTest, PurgeDeletesOnlyWhatWasPlainlyAskedFor) {
  struct Case {
    const char* arguments;
    const char* answer;  // typed on a terminal; none when no terminal
    int exitCode;
    size_t left;  // of two entries kept now
    const char* said;
  };
  // Negative, NaN and infinite ages are refused; no argument needs --all or a yes typed on a
  // terminal; --all with an age is refused; an age of 1 spares entries made just now, while 0
  // takes them all.
  const Case cases[] = {
      {"--older-than -3", nullptr, 2, 2, "0 or more"},
      {"--older-than nan", nullptr, 2, 2, "0 or more"},
      {"--older-than inf", nullptr, 2, 2, "0 or more"},
      {"", nullptr, 2, 2, "add --all"},
      {"--all --older-than 1", nullptr, 2, 2, "excludes"},
      {"--older-than 1", nullptr, 0, 2, "purged 0 entries"},
      {"--older-than 0", nullptr, 0, 0, "purged 2 entries"},
      {"--all", nullptr, 0, 0, "purged 2 entries"},
      {"", "n", 2, 2, "nothing was purged"},
      {"", "y", 0, 0, "purged 2 entries"},
  };
  // The terminal cases need script, used below to give the command a pseudo-terminal.
  const bool terminal = test::RunShellCommand("command -v script >/dev/null").exitCode == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arguments) + (c.answer ? std::string(" answered ") + c.answer : ""));
    if (c.answer && !terminal) continue;  // no terminal to answer on
    test::TempTree tree;
    const fs::path quarantine = tree.root() / "q";
    {
      std::string error;
      auto store = safety::QuarantineStore::Open(quarantine, &error);
      ASSERT_TRUE(store) << error;
      for (const char* name : {"/a.htm", "/b.htm"}) {
        safety::QuarantineEntry entry;
        entry.path = name;
        const std::string bytes = "kept";
        // The reader copies from bytes at offset at and returns how many it gave; with the 4 bytes
        // of "kept" and a larger buffer, the first call returns 4 and the next returns 0.
        ASSERT_TRUE(store->AddFile(entry, [&, at = size_t{0}](std::span<uint8_t> out) mutable -> std::optional<size_t> {
          const size_t n = std::min(out.size(), bytes.size() - at);
          std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
          at += n;
          return n;
        }, &error)) << error;
      }
    }
    const std::string command =
        "quarantine purge " + std::string(c.arguments) + " --quarantine " + Quoted(quarantine);
    test::ShellRun run;
    if (c.answer) {
      // A terminal of its own: script runs the command on a pseudo-terminal.
      const std::string root = tree.root().string();
      // printf types the answer and a newline into script, which runs the command on a
      // pseudo-terminal and sends its typescript to /dev/null; only HOME is set, as the store is
      // named with --quarantine.
      run = test::RunShellCommand("printf '" + std::string(c.answer) + "\\n' | script -qec \"env HOME='" + root +
                                  "' '" TK_CLI_BINARY "' " + command + "\" /dev/null 2>&1");
    } else {
      run = Cli(tree, command, true);
    }
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
    EXPECT_EQ(JsonLines(Cli(tree, "quarantine list --json --quarantine " + Quoted(quarantine)).out).size(), c.left);
  }
}

// An empty or missing store is said to be empty; a --quarantine folder that
// is missing or is not a store is a mistake, refused without touching it.
TEST(QuarantineCommandTest, AnEmptyStoreSaysSoAndAMistypedFolderIsRefused) {
  enum class Folder { kNone, kEmptyStore, kOtherFiles };
  struct Case {
    const char* what;
    Folder folder;  // what stands at q
    const char* command;
    int exitCode;
    const char* said;
  };
  const Case cases[] = {
      {"no scan has made the default store", Folder::kNone, "quarantine list", 0, "the quarantine is empty"},
      {"nothing in the default store", Folder::kNone, "quarantine list --json", 0, "the quarantine is empty"},
      {"an empty store", Folder::kEmptyStore, "quarantine list --quarantine q", 0, "the quarantine is empty"},
      {"a mistyped folder", Folder::kNone, "quarantine list --quarantine q", 2, "no quarantine folder"},
      {"a mistyped folder to restore from", Folder::kNone, "quarantine restore 1 --quarantine q", 2,
       "no quarantine folder"},
      {"a folder that is not a store", Folder::kOtherFiles, "quarantine list --quarantine q", 2,
       "not a quarantine folder"},
      {"a folder that is not a store, purged", Folder::kOtherFiles, "quarantine purge --all --quarantine q", 2,
       "not a quarantine folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempTree tree;
    if (c.folder == Folder::kEmptyStore) {
      ASSERT_TRUE(safety::QuarantineStore::Open(tree.root() / "q", nullptr));
    }
    if (c.folder == Folder::kOtherFiles) {
      tree.Write("q/notes.txt", "mine");
      // A known mode, checked again after the command to show it was not changed.
      fs::permissions(tree.root() / "q", static_cast<fs::perms>(0755));
    }
    // cd makes the relative q in the commands resolve inside the tree, and with XDG_STATE_HOME
    // unset the default store lies under HOME.
    test::ShellRun run = test::RunShellCommand("cd " + Quoted(tree.root()) + " && env -u XDG_STATE_HOME HOME=" +
                                               Quoted(tree.root()) + " '" TK_CLI_BINARY "' " + c.command + " 2>&1");
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
    // Even list --json prints no row when there is nothing to list.
    EXPECT_EQ(run.out.find("{"), std::string::npos) << "no rows: " << run.out;
    // Looking makes no store and takes over no folder.
    EXPECT_FALSE(tree.Exists(".local/state/tarnkiller/quarantine"));
    if (c.folder == Folder::kNone) {
      EXPECT_FALSE(tree.Exists("q"));
    }
    if (c.folder == Folder::kOtherFiles) {
      // No lock file is made in a folder that is not a store.
      EXPECT_FALSE(tree.Exists("q/lock"));
      EXPECT_EQ(fs::status(tree.root() / "q").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    }
  }
}

// Files can be given to uid 65534 only with root's rights.
#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the other user is uid 65534"

TEST(QuarantineCommandTest, AnotherUsersSetUserProgramComesBackAsTheirs) {
  SKIP_UNLESS_ROOT();
  test::TempTree tree;
  WriteInfectedDisk(tree);
  const fs::path worm = tree.root() / "disk" / "worm.exe";
  ASSERT_EQ(chown(worm.c_str(), 65534, 65534), 0);
  // The mode is set after the owner, since changing a file's owner can clear its set-user-ID bit.
  ASSERT_EQ(chmod(worm.c_str(), 04755), 0);
  ASSERT_EQ(Cli(tree, "scan --skip-processes " + Quoted(tree.root() / "disk")).exitCode, 1);
  ASSERT_FALSE(fs::exists(worm));
  std::string id;
  for (const auto& entry : JsonLines(Cli(tree, "quarantine list --json").out)) {
    if (fs::path(entry["path"].get<std::string>()).filename() == "worm.exe") id = entry["id"];
  }
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Cli(tree, "quarantine restore --force " + id).exitCode, 0);
  struct stat info {};
  // lstat checks the restored file itself: owner, group and set-user-ID mode are those it had
  // before the scan.
  ASSERT_EQ(lstat(worm.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 04755u);
}

TEST(QuarantineCommandTest, AStoreOrStateFolderOfAnotherUserChangesNothingButStillReports) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* what;
    const char* folder;   // the folder the attacker has
    bool link;            // planted as a link to root's folder "etc", else a folder of theirs
    bool giveQuarantine;  // named with --quarantine
    const char* said;
  };
  // The folder is either a directory owned by uid 65534 or a link owned by that user pointing at
  // the tree's etc; the state folder cases rely on the default store lying under it.
  const Case cases[] = {
      {"the quarantine folder is theirs", "q", false, true, "belongs to user 65534"},
      {"the state folder is theirs", ".local/state/tarnkiller", false, false, "belongs to user 65534"},
      {"the quarantine folder is their link", "q", true, true, "is a link made by user 65534"},
      {"the state folder is their link", ".local/state/tarnkiller", true, false, "is a link made by user 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempTree tree;
    WriteInfectedDisk(tree);
    // etc is owned by root, as the tree is, and its mode 0755 is checked at the end to show it was
    // not changed.
    const fs::path victim = tree.Folder("etc");
    fs::permissions(victim, static_cast<fs::perms>(0755));
    const fs::path folder = tree.root() / c.folder;
    if (c.link) {
      fs::create_directories(folder.parent_path());
      fs::create_symlink(victim, folder);
      // lchown changes the link's own owner, not that of the etc it points to.
      ASSERT_EQ(lchown(folder.c_str(), 65534, 65534), 0);
    } else {
      fs::create_directories(folder);
      ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    }
    const std::string at = c.giveQuarantine ? " --quarantine " + Quoted(folder) : "";
    test::ShellRun run = Cli(tree, "scan --skip-processes" + at + " " + Quoted(tree.root() / "disk"), true);
    EXPECT_EQ(run.exitCode, 2) << run.out;
    EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("nothing was changed"), std::string::npos) << run.out;
    EXPECT_TRUE(tree.Exists("disk/worm.exe"));
    // A report-only run needs no store, so it still runs and exits 1 for its detections.
    EXPECT_EQ(Cli(tree, "scan --skip-processes --report-only" + at + " " + Quoted(tree.root() / "disk")).exitCode, 1);
    // For a link, is_empty follows it to etc, so this also shows nothing was written there.
    EXPECT_TRUE(fs::is_empty(folder));
    struct stat info {};
    ASSERT_EQ(stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
  }
}

}  // namespace
}  // namespace tk
