// The report channel: effects of each code on the owner and the go-on flag.
#include "scan/scan_report.h"

#include <gtest/gtest.h>

#include <string>

#include "scan/status_texts.h"
#include "tests/support/recording_owner.h"

namespace tk {
namespace {

using test::RecordingOwner;

// With no target set, every report returns 0 (stop), even the numeric form Report(1, 5). A
// detection reported this way is not added to the detection list.
TEST(ScanReportTest, BeforeAnyRunEveryCallStopsAndShowsNothing) {
  ScanReporter reporter;
  EXPECT_EQ(reporter.ReportText(ReportCode::kExamining, "C:\\a.txt"), 0);
  EXPECT_EQ(reporter.ReportText(ReportCode::kDetected, "C:\\a.exe"), 0);
  EXPECT_EQ(reporter.Report(1, 5), 0);
  EXPECT_TRUE(reporter.detections().empty());
}

// The reporter checks the owner's liveness flag before acting. A dead owner gets no call recorded,
// the detection is dropped, and the answer is 0.
TEST(ScanReportTest, AGoneOwnerStopsTheScanAndIsNotTouched) {
  ScanReporter reporter;
  RecordingOwner owner;
  reporter.SetTarget(&owner);
  owner.context.ownerAlive = false;
  EXPECT_EQ(reporter.ReportText(ReportCode::kDetected, "C:\\a.exe"), 0);
  EXPECT_TRUE(owner.calls.empty());
  EXPECT_TRUE(reporter.detections().empty());
}

TEST(ScanReportTest, StatusTextAndNullTexts) {
  ScanReporter reporter;
  RecordingOwner owner;
  reporter.SetTarget(&owner);
  EXPECT_EQ(reporter.ReportText(ReportCode::kExamining, "C:\\dir\\f.txt"), 1);
  EXPECT_EQ(owner.status, "C:\\dir\\f.txt");
  // An examining report with a null text still returns 1, so the scan goes on.
  EXPECT_EQ(reporter.ReportText(ReportCode::kExamining, nullptr), 1);
  EXPECT_EQ(owner.status, "");  // a null text clears the status line
  EXPECT_EQ(reporter.Report(5, 0), 1);
  EXPECT_EQ(owner.status, "");
  // A detection with a null text adds no row and no detection, yet the answer is still 1.
  EXPECT_EQ(reporter.ReportText(ReportCode::kDetected, nullptr), 1);
  EXPECT_TRUE(owner.rows.empty());
  EXPECT_TRUE(reporter.detections().empty());
  // The memory-scan-done code carries no text of its own; the reporter shows its fixed status
  // text.
  EXPECT_EQ(reporter.Report(ReportCode::kMemoryScanDone), 1);
  EXPECT_EQ(owner.status, texts::kMemoryScanDone);
  // Two examining reports were made, one of them with a null text, and the count ends at 1.
  EXPECT_EQ(reporter.examinedCount(), 1u);
}

// The owner's rows are kept newest first: rows[0] is the second detection. Each outcome code
// changes only the row added just before it. The detection list keeps report order, oldest first.
TEST(ScanReportTest, OutcomesActOnTheNewestRowOnly) {
  ScanReporter reporter;
  RecordingOwner owner;
  reporter.SetTarget(&owner);
  reporter.ReportText(ReportCode::kDetected, "C:\\first.exe");
  reporter.Report(ReportCode::kTerminated);
  reporter.ReportText(ReportCode::kDetected, "C:\\second.exe");
  reporter.Report(ReportCode::kCleanFailed);

  ASSERT_EQ(owner.rows.size(), 2u);
  EXPECT_EQ(owner.rows[0].text, "C:\\second.exe");
  // The clean-failed state replaces the detected row's state for good; a later report could not
  // turn it into cleared.
  EXPECT_EQ(owner.rows[0].state, texts::kCleanFailed);  // never shown as cleared
  EXPECT_EQ(owner.rows[0].outcome, ReportCode::kCleanFailed);
  EXPECT_EQ(owner.rows[1].text, "C:\\first.exe");
  EXPECT_EQ(owner.rows[1].state, texts::kTerminated);
  EXPECT_EQ(reporter.detections(), (DetectionList{"C:\\first.exe", "C:\\second.exe"}));
}

// Each outcome code maps to one state text on the newest row. Note that kCleaned shows the
// kCleared text.
TEST(ScanReportTest, EveryStateText) {
  const struct {
    ReportCode code;
    const char* text;
  } cases[] = {
      {ReportCode::kTerminated, texts::kTerminated},
      {ReportCode::kTerminateFailed, texts::kTerminateFailed},
      {ReportCode::kCleaned, texts::kCleared},
      {ReportCode::kCleanFailed, texts::kCleanFailed},
  };
  for (const auto& c : cases) {
    ScanReporter reporter;
    RecordingOwner owner;
    reporter.SetTarget(&owner);
    reporter.ReportText(ReportCode::kDetected, "x");
    reporter.Report(c.code);
    EXPECT_EQ(owner.rows.at(0).state, c.text);
  }
}

// Both forms of the channel that the matcher takes, through a function
// reference and as the direct callable, over every state of the flags they
// read: every progress code answers the same and touches no owner.
TEST(ScanReportTest, ProgressCodesOnlyReadTheLivenessAndStopFlags) {
  // Each case gives the flags the progress channel reads and the answer expected for every code: 1
  // only when a target is set, no stop is asked and the owner is alive.
  const struct {
    const char* name;
    bool target, stop, alive;
    int goOn;
  } states[] = {
      {"running", true, false, true, 1},
      {"a stop made during a match", true, true, true, 0},
      {"the owner went while the match ran", true, false, false, 0},
      {"no target", false, false, true, 0},
  };
  // Both loops run every state through the function-reference form and the direct callable, so the
  // two forms must agree.
  for (bool direct : {false, true}) {
    for (const auto& state : states) {
      SCOPED_TRACE(std::string(direct ? "direct, " : "function reference, ") + state.name);
      ScanReporter reporter;
      RecordingOwner owner;
      if (state.target) reporter.SetTarget(&owner);
      owner.context.stopRequested = state.stop;
      owner.context.ownerAlive = state.alive;
      const auto matchProgress = reporter.AsMatchProgress();
      auto callback = [&](int32_t code, intptr_t value) {
        return direct ? matchProgress(code, value) : reporter.AsCallback()(code, value);
      };
      // Out-of-range codes (99) and negative codes (-7) get the same answer as the ordinary
      // progress codes.
      for (int32_t code : {1, 2, 3, 4, 99, -7}) EXPECT_EQ(callback(code, 1234), state.goOn) << code;
      // With a stop asked, even the detected code, sent as a plain number through the callback,
      // answers 0. The check that follows shows it added no row.
      if (state.stop) {
        EXPECT_EQ(callback(static_cast<int32_t>(ReportCode::kDetected), 0), 0);
      }
      EXPECT_TRUE(owner.calls.empty());
    }
  }
}

// The row is added before the stop flag is read, so a detection made as a stop arrives is still
// shown, and the answer is 0.
TEST(ScanReportTest, EffectHappensBeforeTheStopFlagIsRead) {
  ScanReporter reporter;
  RecordingOwner owner;
  reporter.SetTarget(&owner);
  owner.context.stopRequested = true;
  EXPECT_EQ(reporter.ReportText(ReportCode::kDetected, "C:\\w.exe"), 0);
  EXPECT_EQ(owner.rows.size(), 1u);
}

}  // namespace
}  // namespace tk
