// The scan sequence: its endings, checkpoints and stop requests.
#include "scan/scan_sequence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "scan/status_texts.h"
#include "tests/support/scan_fixture.h"

namespace tk {
namespace {

using test::ScanFixture;

class ScanSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseStandInMatchers(f.owner.context);
    f.owner.context.scanRunning = true;
    f.Write("C", "a.txt", "x");
    f.Write("C", "sub/b.txt", "y");
  }
  // Counts the status texts naming a .txt file, which are the file examinations. Fixed texts such
  // as the completion status are left out.
  size_t Examined() const {
    size_t n = 0;
    for (const std::string& s : f.owner.statusHistory) n += s.find(".txt") != std::string::npos;
    return n;
  }
  ScanFixture f;
};

TEST_F(ScanSequenceTest, CompletedEndingInOrder) {
  // A stale entry is put in the list to show that the run empties it at its start.
  f.engine->reporter.detections().push_back("left from an earlier run");
  RunScanSequence(*f.engine, &f.owner);
  EXPECT_EQ(Examined(), 2u);
  EXPECT_FALSE(f.owner.context.scanRunning);
  EXPECT_TRUE(f.owner.updateEnabled);
  EXPECT_EQ(f.owner.startButtonText, texts::kStartScan);
  EXPECT_EQ(f.owner.status, texts::kScanComplete);
  EXPECT_EQ(f.owner.exitCount, 0);
  EXPECT_TRUE(f.engine->reporter.detections().empty());  // emptied at the start of the run
  // The last three owner calls must come in this order: update enabled, then the button text, then
  // the completion status.
  const std::vector<std::string> ending(f.owner.calls.end() - 3, f.owner.calls.end());
  EXPECT_EQ(ending, (std::vector<std::string>{"update-on", "button", "status"}));
}

TEST_F(ScanSequenceTest, StopBeforeTheWalkEndsInterruptedWithoutWalking) {
  f.owner.context.stopRequested = true;
  RunScanSequence(*f.engine, &f.owner);
  EXPECT_EQ(Examined(), 0u);
  EXPECT_EQ(f.owner.status, texts::kUserInterrupted);
  EXPECT_FALSE(f.owner.context.scanRunning);
  EXPECT_TRUE(f.owner.context.stopRequested);  // stays until the next start command
}

// Twenty more files make a walk that could go on. The stop is asked at the first file's status, so
// only that one file may be examined.
TEST_F(ScanSequenceTest, StopDuringTheWalkDispatchesNothingMore) {
  for (int i = 0; i < 20; ++i) f.Write("C", "many/f" + std::to_string(i) + ".txt", "z");
  f.owner.onStatus = [&](const std::string& text) {
    if (text.find(".txt") != std::string::npos) f.owner.context.stopRequested = true;
  };
  RunScanSequence(*f.engine, &f.owner);
  EXPECT_EQ(Examined(), 1u);
  EXPECT_EQ(f.owner.status, texts::kUserInterrupted);
}

// In auto mode a pending stop is ignored at every checkpoint. The run completes and ends with an
// exit call as the owner's last call.
TEST_F(ScanSequenceTest, AutoModeIgnoresStopAtCheckpointsAndExits) {
  f.owner.context.autoMode = true;
  f.owner.context.stopRequested = true;
  RunScanSequence(*f.engine, &f.owner);
  EXPECT_EQ(f.owner.status, texts::kScanComplete);
  EXPECT_EQ(f.owner.exitCount, 1);
  EXPECT_EQ(f.owner.calls.back(), "exit");
}

// A null owner and a dead owner both get no call. scanRunning keeps its value, because nothing
// clears it.
TEST_F(ScanSequenceTest, AbsentOrClosedOwnerIsNeverTouched) {
  RunScanSequence(*f.engine, nullptr);
  f.owner.context.ownerAlive = false;
  RunScanSequence(*f.engine, &f.owner);
  EXPECT_TRUE(f.owner.calls.empty());
  EXPECT_TRUE(f.owner.context.scanRunning);  // left as it was
}

// The owner dies during its first status call. Only that call is recorded, and no ending is
// written.
TEST_F(ScanSequenceTest, OwnerClosedDuringTheWalkEndsAtTheCheckpoint) {
  f.owner.onStatus = [&](const std::string&) { f.owner.context.ownerAlive = false; };
  RunScanSequence(*f.engine, &f.owner);
  EXPECT_EQ(f.owner.calls, (std::vector<std::string>{"status"}));
  EXPECT_TRUE(f.owner.context.scanRunning);
}

// Without matcher A no file is examined, yet the sequence still reaches the completed ending.
TEST_F(ScanSequenceTest, MissingMatchersStillWalkToTheEnd) {
  f.owner.context.matcherA = nullptr;
  RunScanSequence(*f.engine, &f.owner);
  EXPECT_EQ(Examined(), 0u);
  EXPECT_EQ(f.owner.status, texts::kScanComplete);
}

// A first, interrupted run must not keep the second, threaded run from working.
TEST_F(ScanSequenceTest, ScanThreadRunsDetachedAndASecondRunWorks) {
  f.owner.context.stopRequested = true;
  RunScanSequence(*f.engine, &f.owner);
  ASSERT_EQ(f.owner.status, texts::kUserInterrupted);

  f.owner.context.stopRequested = false;  // what the start command does
  f.owner.context.scanRunning = true;
  f.owner.context.autoMode = true;
  // The thread says when its work is done, after its last use of the engine
  // and the owner; the limit only keeps a hung scan from hanging the suite.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  // The lambda holds its own copy of the shared_ptr. The promise therefore outlives this test body
  // even if the detached thread ends later.
  ASSERT_TRUE(StartScanThread(*f.engine, f.owner, [ended] { ended->set_value(); }));
  ASSERT_EQ(done.wait_for(std::chrono::minutes(5)), std::future_status::ready);
  EXPECT_EQ(f.owner.exitCount, 1);  // auto mode ends the program after the scan
  EXPECT_EQ(f.owner.status, texts::kScanComplete);
  EXPECT_EQ(Examined(), 2u);
}

}  // namespace
}  // namespace tk
