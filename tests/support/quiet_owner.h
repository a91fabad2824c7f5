// A scan owner that shows nothing: for tests and benchmarks that need an
// owner and its context but not what it is told.
#pragma once

#include "scan/scan_context.h"

namespace tk::test {

class QuietOwner final : public ScanOwner {
 public:
  ScanContext& Context() override { return context; }
  void SetStatusText(const char*) override {}
  void AddDetectionRow(const char*) override {}
  void SetTopRowState(const char*) override {}
  void SetStartButtonText(const char*) override {}
  void EnableUpdateCommand(bool) override {}
  void ExitProgram() override {}

  ScanContext context;  // its flags are the test's to set
};

}  // namespace tk::test
