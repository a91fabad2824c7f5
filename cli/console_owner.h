// A console owner of a scan: prints detections and their outcomes, keeps a
// progress line on a terminal, and counts for the summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "scan/scan_context.h"
#include "scan/scan_report.h"

namespace tk::cli {

struct ConsoleOptions {
  bool json = false;
  bool progressLine = false;  // a terminal: redraw one status line on stderr
};

class ConsoleOwner final : public ScanOwner {
 public:
  ConsoleOwner(ConsoleOptions options, platform::FileSystem& files, const ScanReporter& reporter,
               std::FILE* out = stdout, std::FILE* err = stderr);

  ScanContext& Context() override { return context_; }
  void SetStatusText(const char* text) override;
  void AddDetectionRow(const char* text) override;
  void SetTopRowState(const char* text) override;
  void SetTopRowOutcome(ReportCode code, const char* text) override;
  void NoteNotExamined(const NotExamined& place) override;
  void SetStartButtonText(const char*) override {}
  void EnableUpdateCommand(bool) override {}
  void ExitProgram() override {}

  // Flushes the last detection and prints the summary; returns the exit code
  // (0 nothing detected and everything examined, 1 something detected, 3
  // nothing detected but some places could not be examined).
  int Finish();

 private:
  struct Detection {
    std::string path;
    std::optional<ReportCode> outcome;
  };
  void FlushDetection();
  // How many processes could not be read, why, and what would read them;
  // nothing when every process was read.
  std::vector<std::string> ProcessesNotReadLines() const;
  void ClearProgressLine();

  ConsoleOptions options_;
  platform::FileSystem& files_;
  const ScanReporter& reporter_;
  std::FILE* out_;
  std::FILE* err_;
  ScanContext context_;
  std::optional<Detection> pending_;
  uint64_t detections_ = 0;
  uint64_t cleaned_ = 0;
  uint64_t failed_ = 0;
  uint64_t modulesExamined_ = 0;  // program images the memory scan examined
  std::string finalStatus_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastDraw_{};
  bool progressShown_ = false;
};

// The fixed status and state texts as UTF-8 with an English gloss; the text
// itself (a path) when it is not one of them.
std::string ConsoleText(const char* text);

}  // namespace tk::cli
