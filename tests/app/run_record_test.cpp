// The program's record of a run: its log lines and the exit code of the
// hidden mode, which are the console's.
#include "app/run_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tk::app {
namespace {

// Collects each line the record sends to its sink as the event and text joined by one space, so
// whole log lines can be compared.
struct Lines {
  std::vector<std::string> lines;
  RunRecord::Sink Sink() {
    // Captures this, so the Lines object must outlive every RunRecord holding this sink.
    return [this](std::string_view event, std::string_view text) {
      lines.push_back(std::string(event) + " " + std::string(text));
    };
  }
};

// From the cases: a stop outranks every count, and a nonzero second or third count makes the run
// incomplete. Only a nonzero first count alone separates kAllCleaned from kNothingFound.
TEST(ExitCodeTest, TheConsoleCodes) {
  const struct {
    RunTally tally;
    ScanExit expected;
  } cases[] = {
      {{0, 0, 0, false}, ScanExit::kNothingFound},
      {{2, 0, 0, false}, ScanExit::kAllCleaned},
      {{2, 1, 0, false}, ScanExit::kIncomplete},
      {{0, 0, 1, false}, ScanExit::kIncomplete},  // nothing found, but not all was examined
      {{2, 1, 1, true}, ScanExit::kInterrupted},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitCodeOf(c.tally), c.expected);
}

TEST(RunRecordTest, ARealRunLogsEachDetectionWithItsActionOutcomeAndCopies) {
  Lines log;
  RunRecord record(false, log.Sink());
  record.Start("C: D:", "C:\\ProgramData\\TarnKiller\\Quarantine");
  // The detection line keeps the path as detected, lower-case "d:", though the change names it
  // "D:".
  record.Detected("d:\\site\\index.htm", "injected-frame", RemovalAction::kBlank);
  // A successful change carrying quarantine id "7", which shows as quarantine=7 on the detection
  // line.
  record.Changed(safety::Change{safety::ChangeKind::kRewriteFile, "D:\\site\\index.htm", true, {}, "7"});
  // Returns false in this record, made with false; the report-only record below returns true for
  // the same call.
  EXPECT_FALSE(record.Outcome(ReportCode::kCleaned, "已清除", {}));
  // A change the net refused fails for want of its copy, and says so.
  record.Detected("D:\\app\\locked.exe", "worm-image", RemovalAction::kRestore);
  // The refusal reason goes in parentheses after the outcome text, and no quarantine field
  // appears.
  record.Changed(safety::Change{safety::ChangeKind::kDeleteFile, "D:\\app\\locked.exe", false,
                                "its copy cannot be kept: cannot read", {}});
  EXPECT_FALSE(record.Outcome(ReportCode::kCleanFailed, "清除失败", "cannot delete"));
  // With the third argument left out, this counts toward not_examined (the summary shows 1).
  record.NotExamined("D:\\secret.htm", "cannot be opened for reading");
  EXPECT_EQ(record.failed(), 1u);
  // One failed outcome makes the run kIncomplete, written as exit=3.
  EXPECT_EQ(record.Finish(false, "扫描完成 (1 项清除失败)"), ScanExit::kIncomplete);

  // Start, two detections, one not-examined, summary. A detection's line is written once its
  // outcome or the finish is known, not at Detected.
  ASSERT_EQ(log.lines.size(), 5u);
  EXPECT_EQ(log.lines[0], "start mode=quarantine quarantine=\"C:\\ProgramData\\TarnKiller\\Quarantine\" drives=C: D:");
  EXPECT_EQ(log.lines[1], "detection d:\\site\\index.htm\t已清除 action=blank reason=injected-frame quarantine=7");
  EXPECT_EQ(log.lines[2], "detection D:\\app\\locked.exe\t清除失败 (its copy cannot be kept: cannot read) "
                          "action=restore reason=worm-image");
  EXPECT_EQ(log.lines[3], "not-examined D:\\secret.htm: cannot be opened for reading");
  // The seconds value varies, so only the prefix and a later part of the summary are checked.
  EXPECT_EQ(log.lines[4].rfind("summary detections=2 failed=1 not_examined=1 seconds=", 0), 0u) << log.lines[4];
  EXPECT_NE(log.lines[4].find(" exit=3 status=\"扫描完成 (1 项清除失败)\""), std::string::npos) << log.lines[4];
}

TEST(RunRecordTest, AReportOnlyRunShowsReportOnlyInPlaceOfTheOutcomeAndExitsAsARealOne) {
  Lines log;
  RunRecord record(true, log.Sink());
  // Empty drives are written as "drives=none", and an empty quarantine leaves the quarantine field
  // out.
  record.Start("", "");
  record.Detected("D:\\autorun.inf", "autorun-file", RemovalAction::kDelete);
  EXPECT_TRUE(record.Outcome(ReportCode::kCleaned, "已清除", {}));
  record.Detected("C:\\w\\worm.exe", "memory-signature", RemovalAction::kEnd);
  EXPECT_TRUE(record.Outcome(ReportCode::kTerminated, "已终止", {}));
  // A protected process is logged but leaves the run complete.
  record.NotExamined("smss.exe", "a protected process", false);
  EXPECT_EQ(record.Finish(false, "扫描完成"), ScanExit::kAllCleaned);
  ASSERT_EQ(log.lines.size(), 5u);
  EXPECT_EQ(log.lines[0], "start mode=report-only drives=none");
  EXPECT_EQ(log.lines[1], "detection D:\\autorun.inf\t仅报告 would=delete reason=autorun-file");
  EXPECT_EQ(log.lines[2], "detection C:\\w\\worm.exe\t仅报告 would=end reason=memory-signature");
  EXPECT_EQ(log.lines[3], "not-examined smss.exe: a protected process");
  EXPECT_NE(log.lines[4].find(" not_examined=0 "), std::string::npos) << log.lines[4];
  EXPECT_NE(log.lines[4].find(" exit=1 report-only would_change=2 status=\"扫描完成\""), std::string::npos)
      << log.lines[4];

  // A new run starts its counts afresh; a stop between a detection and its
  // change leaves the detection in the log as not done.
  log.lines.clear();
  // Counts start afresh: with no detections this run is kNothingFound, though the one before had
  // two.
  record.Start("C:", "");
  EXPECT_EQ(record.Finish(false, "扫描完成"), ScanExit::kNothingFound);
  record.Start("C:", "");
  // No Outcome follows, so Finish(true) writes this detection as not done, before the summary:
  // start, summary, start, detection, summary.
  record.Detected("D:\\a.htm", "injected-frame", RemovalAction::kBlank);
  EXPECT_EQ(record.Finish(true, "用户中断"), ScanExit::kInterrupted);
  ASSERT_EQ(log.lines.size(), 5u);
  EXPECT_EQ(log.lines[3], "detection D:\\a.htm\tnot done: the scan was stopped would=blank reason=injected-frame");
}

}  // namespace
}  // namespace tk::app
