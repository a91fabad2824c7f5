// Whole scans through the guarded services: report-only changes nothing on
// disk, in the registry or among the processes and reports what a real run
// does; a real run keeps a copy of everything it changes, every copy comes
// back as it was, and a copy that cannot be kept stops its change.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "platform/posix/file_registry.h"
#include "platform/posix/proc_process_table.h"
#include "safety/guarded_services.h"
#include "scan/load_value_cleaner.h"
#include "scan/scan_sequence.h"
#include "scan/state_files.h"
#include "tests/support/child_process.h"
#include "tests/support/only_processes.h"
#include "tests/support/pe_builder.h"
#include "tests/support/recording_owner.h"
#include "tests/support/signature_sets.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_marker.h"
#include "tests/support/test_platform.h"
#include "tests/support/worm_files.h"

namespace tk {
namespace {

namespace fs = std::filesystem;
using test::AsText;
using test::Concat;

constexpr const char* kWormLoad = "c:\\windows\\rundl1.exe";

// Every regular file below `root` with its bytes, except below `skip`.
std::map<std::string, std::string> Snapshot(const fs::path& root, const fs::path& skip) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    files[fs::relative(it->path(), root).string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// A machine with the worm's traces: files on drive C:, the start-up value,
// and a running process whose image carries the worm's marker.
class InfectedMachine {
 public:
  InfectedMachine() {
    tree.Write("C/_desktop.ini", "2009-01-01");
    tree.Write("C/autorun.inf", "[autorun]\nopen=x.exe\n");
    tree.Write("C/site/index.htm", "<p>a</p><iframe src=http://tarnstat.example/count/index.html></iframe>");
    tree.Write("C/site/clean.htm", "<p>hello</p>");
    tree.Write("C/worm.exe", test::PeCarrying(0x5000, test::SetBTestFile(), 1));
    tree.Write("C/app/infected.exe", Concat({test::PeCarrying(0x4400, test::SetATestFile(), 2),
                                             test::PlainPe(0x6000, 3), test::InfectionTrailer()}));
    tree.Write("C/clean.exe", test::PlainPe(0x5000, 5));
    fs::permissions(tree.root() / "C/worm.exe", static_cast<fs::perms>(0750));
    {
      platform::posix::FileRegistry setup(registryFile());
      auto key = setup.CreateKey(platform::RegistryRoot::kCurrentUser, kWindowsKeyPath);
      EXPECT_TRUE(key && key->SetString("load", kWormLoad));
    }
    const fs::path program = tree.root() / "proc" / "w.exe";
    tree.Folder("proc");
    fs::copy_file(TK_MARKER_HOST, program);
    fs::permissions(program, fs::perms::owner_all);
    auto started = test::ChildProcess::StartMarkerHost(program.string(), test::SetBTestFile());
    EXPECT_TRUE(started);
    if (started) child.emplace(std::move(*started));
    files = test::NewHostFileSystem({{'C', (tree.root() / "C").string()}}, tree.Folder("tmp").string());
  }

  std::string registryFile() const { return (tree.root() / "reg" / "user.reg").string(); }
  fs::path quarantine() const { return tree.root() / "C" / "quarantine"; }
  // The drive, the registry file and the program files as they are now.
  std::map<std::string, std::string> State() const { return Snapshot(tree.root() / "C", quarantine()); }
  std::string Registry() const { return tree.Read("reg/user.reg").value_or(""); }
  bool ChildRunning() const { return child && kill(child->pid(), 0) == 0; }

  struct Run {
    std::vector<test::RecordingOwner::Row> rows;
    std::vector<safety::Change> changes;
  };
  Run Scan(safety::NetMode mode, safety::QuarantineStore* store) {
    platform::posix::FileRegistry registry(registryFile());
    platform::posix::ProcProcessTable real;
    test::OnlyProcesses processes(real, {static_cast<uint32_t>(child->pid())});
    safety::SafetyNet net(mode, store, *files);
    net.SetHiddenFolder(quarantine().string());
    for (std::string& path : ScanStateFiles(*files)) net.AddStatePath(std::move(path));
    Run run;
    net.SetListener([&run](const safety::Change& change) { run.changes.push_back(change); });
    safety::GuardedServices guarded(platform::Services{files.get(), nullptr, &registry, &processes}, net);
    ScanEngine engine(guarded.services());
    test::RecordingOwner owner;
    LoadedSignatures signatures = test::LoadShippedSignatures();
    owner.context.UseSignatures(signatures);
    owner.context.scanRunning = true;
    RunScanSequence(engine, &owner);
    for (const std::string& path : owner.ExaminedPaths()) {
      EXPECT_EQ(path.find("quarantine"), std::string::npos) << "the walk entered the quarantine: " << path;
    }
    run.rows = owner.rows;
    return run;
  }

  test::TempTree tree;
  std::optional<test::ChildProcess> child;
  std::unique_ptr<platform::FileSystem> files;
};

std::multiset<std::string> RowTexts(const std::vector<test::RecordingOwner::Row>& rows) {
  std::multiset<std::string> texts;
  for (const auto& row : rows) texts.insert(row.text);
  return texts;
}

TEST(SafetyNetScanTest, ReportOnlyChangesNothingAndAQuarantinedRunComesBackWhole) {
  InfectedMachine machine;
  ASSERT_TRUE(machine.child);
  const auto filesBefore = machine.State();
  const std::string registryBefore = machine.Registry();

  // Report-only: the same detections, every change answered, nothing made.
  InfectedMachine::Run preview = machine.Scan(safety::NetMode::kReportOnly, nullptr);
  EXPECT_EQ(machine.State(), filesBefore);
  EXPECT_EQ(machine.Registry(), registryBefore);
  EXPECT_TRUE(machine.ChildRunning());
  EXPECT_FALSE(machine.tree.Exists("tmp/~QNTNLST.TXT"));  // the list file is not written
  ASSERT_FALSE(preview.changes.empty());
  std::set<safety::ChangeKind> previewKinds;
  for (const safety::Change& change : preview.changes) {
    EXPECT_FALSE(change.performed);
    EXPECT_TRUE(change.failure.empty()) << change.failure;
    previewKinds.insert(change.kind);
  }
  // Pages are patched in place (kRewriteFile); restored programs replace their files.
  EXPECT_EQ(previewKinds, (std::set<safety::ChangeKind>{safety::ChangeKind::kDeleteFile,
                                                        safety::ChangeKind::kReplaceFile,
                                                        safety::ChangeKind::kRewriteFile,
                                                        safety::ChangeKind::kRemoveValue,
                                                        safety::ChangeKind::kEndProcess}));
  for (const auto& row : preview.rows) EXPECT_NE(row.outcome, ReportCode::kCleanFailed) << row.text;

  // The real run, with the quarantine inside the scanned drive.
  std::string error;
  auto store = safety::QuarantineStore::Open(machine.quarantine(), &error);
  ASSERT_TRUE(store) << error;
  InfectedMachine::Run real = machine.Scan(safety::NetMode::kQuarantine, &*store);
  EXPECT_EQ(RowTexts(real.rows), RowTexts(preview.rows));
  EXPECT_NE(machine.State(), filesBefore);
  EXPECT_EQ(machine.child->WaitForSignal(), SIGKILL);

  // One entry for each change made, each named by its change.
  std::set<std::string> ids;
  for (const safety::Change& change : real.changes) {
    EXPECT_TRUE(change.performed) << change.path << ": " << change.failure;
    EXPECT_FALSE(change.quarantineId.empty()) << change.path;
    ids.insert(change.quarantineId);
  }
  const auto entries = store->List();
  ASSERT_EQ(entries.size(), real.changes.size());
  EXPECT_EQ(ids.size(), entries.size());

  // Everything comes back: files byte for byte (newest first, so the oldest
  // copy of a path is what stays), the start-up value as it was.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (entry->kind == safety::EntryKind::kFile) {
      EXPECT_TRUE(store->RestoreFile(*entry, entry->path, true, &error)) << error;
    } else if (entry->kind == safety::EntryKind::kRegistryValue) {
      EXPECT_EQ(entry->data, std::string(kWormLoad) + '\0');
      platform::posix::FileRegistry registry(machine.registryFile());
      auto key = registry.CreateKey(platform::RegistryRoot::kCurrentUser, entry->key);
      ASSERT_TRUE(key);
      EXPECT_TRUE(key->SetString(entry->name, entry->data.substr(0, entry->data.size() - 1)));
    } else {
      EXPECT_EQ(entry->path, (machine.tree.root() / "proc" / "w.exe").string());
      EXPECT_EQ(entry->sha256.size(), 64u);
    }
  }
  EXPECT_EQ(machine.State(), filesBefore);
  EXPECT_EQ(fs::status(machine.tree.root() / "C/worm.exe").permissions() & fs::perms::all,
            static_cast<fs::perms>(0750));
  platform::posix::FileRegistry registry(machine.registryFile());
  auto key = registry.OpenKey(platform::RegistryRoot::kCurrentUser, kWindowsKeyPath);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->QueryValue("load", 512), std::string(kWormLoad) + '\0');
}

TEST(SafetyNetScanTest, AChangeWhoseCopyCannotBeKeptIsNotMade) {
  InfectedMachine machine;
  ASSERT_TRUE(machine.child);
  const auto filesBefore = machine.State();
  const std::string registryBefore = machine.Registry();
  std::string error;
  auto store = safety::QuarantineStore::Open(machine.quarantine(), &error);
  ASSERT_TRUE(store) << error;
  // A manifest that cannot be appended to: no copy can be recorded.
  fs::create_directory(machine.quarantine() / "manifest.jsonl");

  InfectedMachine::Run run = machine.Scan(safety::NetMode::kQuarantine, &*store);
  EXPECT_EQ(machine.State(), filesBefore);
  EXPECT_EQ(machine.Registry(), registryBefore);
  EXPECT_TRUE(machine.ChildRunning());
  ASSERT_FALSE(run.changes.empty());
  for (const safety::Change& change : run.changes) {
    EXPECT_FALSE(change.performed) << change.path;
    EXPECT_NE(change.failure.find("quarantine"), std::string::npos) << change.path;
  }
  // The rows that report an outcome say it failed.
  ASSERT_FALSE(run.rows.empty());
  for (const auto& row : run.rows) {
    EXPECT_TRUE(row.outcome == ReportCode::kCleanFailed || row.outcome == ReportCode::kTerminateFailed) << row.text;
  }
  EXPECT_TRUE(store->List().empty());
}

}  // namespace
}  // namespace tk
