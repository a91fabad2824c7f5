// The window's start gate over the real run lock: no start between the
// scan's "stopped" and its thread's end, and none while a console run holds
// the lock.
#include "app/run_gate.h"

#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"

namespace tk::app {
namespace {

TEST(RunGateTest, NoStartUntilTheThreadEndsNorWhileAnotherRunHoldsTheLock) {
  test::TempTree tree;
  const std::string work = tree.Folder("work").string() + "/";
  const std::string state = tree.Folder("state").string() + "/";
  auto takeLock = [&](std::string* error) { return platform::LockRun(work, state, error); };
  RunGate gate(takeLock);
  std::string error;

  ASSERT_EQ(gate.TryStart(&error), RunGate::Start::kStarted) << error;
  EXPECT_TRUE(gate.running());
  // The scan has said it stopped, its thread has not ended: Start is refused,
  // and so is a console run.
  EXPECT_EQ(gate.TryStart(&error), RunGate::Start::kStillRunning);
  EXPECT_EQ(takeLock(&error), nullptr);
  EXPECT_NE(error.find("another run of tarnkiller"), std::string::npos) << error;

  gate.Ended();
  EXPECT_FALSE(gate.running());
  {
    auto console = takeLock(&error);  // a console run takes the lock the window let go
    ASSERT_NE(console, nullptr) << error;
    error.clear();
    EXPECT_EQ(gate.TryStart(&error), RunGate::Start::kRefused);
    EXPECT_FALSE(gate.running());
    EXPECT_NE(error.find("another run of tarnkiller is using the state folder"), std::string::npos) << error;
  }
  EXPECT_EQ(gate.TryStart(&error), RunGate::Start::kStarted) << error;
}

}  // namespace
}  // namespace tk::app
