// Console realisation of the scan owner.
#include "cli/console_owner.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "scan/status_texts.h"

namespace tk::cli {
namespace {

struct KnownText {
  const char* gbk;
  const char* shown;
};

constexpr KnownText kKnownTexts[] = {
    {texts::kScanComplete, "扫描完成 (scan complete)"},
    {texts::kUserInterrupted, "用户中断 (interrupted by the user)"},
    {texts::kMemoryScanDone, "内存扫描完成 (memory scan complete)"},
    {texts::kTerminated, "已终止 (terminated)"},
    {texts::kTerminateFailed, "终止失败 (termination failed)"},
    {texts::kCleared, "已清除 (cleared)"},
};

const char* OutcomeName(ReportCode code) {
  switch (code) {
    case ReportCode::kTerminated: return "terminated";
    case ReportCode::kTerminateFailed: return "termination-failed";
    case ReportCode::kCleaned: return "cleared";
    case ReportCode::kCleanFailed: return "clean-failed";
    default: return "unknown";
  }
}

const char* ReasonName(NotExaminedReason reason) {
  switch (reason) {
    case NotExaminedReason::kProcessOfOtherUser: return "other-user";
    case NotExaminedReason::kProcessRestricted: return "ptrace-restricted";
    case NotExaminedReason::kProcessDenied: return "access-denied";
    case NotExaminedReason::kFileNotLocal: return "not-local";
  }
  return "unknown";
}

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kExitNotEverythingExamined = 3;

}  // namespace

std::string ConsoleText(const char* text) {
  if (text == nullptr) return {};
  for (const KnownText& known : kKnownTexts) {
    if (std::strcmp(known.gbk, text) == 0) return known.shown;
  }
  return text;
}

ConsoleOwner::ConsoleOwner(ConsoleOptions options, platform::FileSystem& files, const ScanReporter& reporter,
                           std::FILE* out, std::FILE* err)
    : options_(options), files_(files), reporter_(reporter), out_(out), err_(err) {}

void ConsoleOwner::SetStatusText(const char* text) {
  if (text == nullptr) return;
  bool fixed = false;
  for (const KnownText& known : kKnownTexts) fixed = fixed || std::strcmp(known.gbk, text) == 0;
  if (fixed) {
    // Everything examined before the memory scan's end was a program image
    // in memory, not a file.
    if (std::strcmp(text, texts::kMemoryScanDone) == 0) modulesExamined_ = reporter_.examinedCount();
    finalStatus_ = ConsoleText(text);
    ClearProgressLine();
    if (!options_.json) {
      std::fprintf(err_, "%s\n", finalStatus_.c_str());
      // The memory scan ended, but not every process was read: say so here
      // too, where it would otherwise read as complete.
      if (std::strcmp(text, texts::kMemoryScanDone) == 0 && reporter_.processesNotRead() > 0) {
        for (const std::string& line : ProcessesNotReadLines()) std::fprintf(err_, "%s\n", line.c_str());
      }
    }
    return;
  }
  if (!options_.progressLine) return;
  auto now = std::chrono::steady_clock::now();
  if (now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  double seconds = std::chrono::duration<double>(now - started_).count();
  uint64_t examined = reporter_.examinedCount();
  std::string shown = files_.DisplayPath(text);
  constexpr size_t kMaxShown = 60;
  if (shown.size() > kMaxShown) shown = "..." + shown.substr(shown.size() - kMaxShown + 3);
  std::fprintf(err_, "\r\033[K%llu files, %.0f files/s  %s", static_cast<unsigned long long>(examined),
               seconds > 0 ? static_cast<double>(examined) / seconds : 0.0, shown.c_str());
  std::fflush(err_);
  progressShown_ = true;
}

void ConsoleOwner::NoteNotExamined(const NotExamined& place) {
  const bool process = IsProcessReason(place.reason);
  const std::string text = place.text == nullptr ? std::string() : place.text;
  if (options_.json) {
    nlohmann::json record = {{"type", "not-examined"}, {"reason", ReasonName(place.reason)}};
    if (process) {
      record["pid"] = place.processId;
      record["name"] = text;
    } else {
      record["path"] = files_.DisplayPath(text);
    }
    std::fprintf(out_, "%s\n", record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(out_);
    return;
  }
  // Refused processes can be many (every other user's): the summary counts
  // them. A file left alone is named, as a detection would be.
  if (process) return;
  ClearProgressLine();
  std::fprintf(out_, "not examined: %s (its data is not on this disk; opening it would download it)\n",
               files_.DisplayPath(text).c_str());
  std::fflush(out_);
}

std::vector<std::string> ConsoleOwner::ProcessesNotReadLines() const {
  std::vector<std::string> lines;
  using R = NotExaminedReason;
  if (uint64_t processes = reporter_.processesNotRead()) {
    std::string line = "could not read the memory of " + std::to_string(processes) +
                       (processes == 1 ? " process:" : " processes:");
    const char* separator = " ";
    auto part = [&](R reason, const char* what) {
      if (uint64_t count = reporter_.notExaminedCount(reason)) {
        line += separator + std::to_string(count) + " " + what;
        separator = ", ";
      }
    };
    part(R::kProcessOfOtherUser, "of other users");
    part(R::kProcessRestricted, "kept out of reach by the kernel's ptrace restrictions");
    part(R::kProcessDenied, "refused by the system");
    lines.push_back(line);
    if (reporter_.notExaminedCount(R::kProcessOfOtherUser) + reporter_.notExaminedCount(R::kProcessRestricted) > 0) {
      lines.push_back("  run the scan as root, or with the CAP_SYS_PTRACE capability, to read them");
    }
    if (reporter_.notExaminedCount(R::kProcessDenied) > 0) {
      lines.push_back("  run the scan as an administrator to read more of them");
    }
  }
  return lines;
}

void ConsoleOwner::ClearProgressLine() {
  if (!progressShown_) return;
  std::fprintf(err_, "\r\033[K");
  std::fflush(err_);
  progressShown_ = false;
}

void ConsoleOwner::AddDetectionRow(const char* text) {
  FlushDetection();
  ++detections_;
  pending_ = Detection{files_.DisplayPath(text), std::nullopt};
  if (!options_.json) {
    ClearProgressLine();
    std::fprintf(out_, "detected: %s\n", pending_->path.c_str());
    std::fflush(out_);
  }
}

void ConsoleOwner::SetTopRowState(const char* text) { SetTopRowOutcome(ReportCode::kCleaned, text); }

void ConsoleOwner::SetTopRowOutcome(ReportCode code, const char* text) {
  if (!pending_) return;
  pending_->outcome = code;
  if (code == ReportCode::kCleaned || code == ReportCode::kTerminated) ++cleaned_;
  if (code == ReportCode::kCleanFailed || code == ReportCode::kTerminateFailed) ++failed_;
  if (!options_.json) {
    ClearProgressLine();
    std::fprintf(out_, "  %s%s\n", ConsoleText(text).c_str(),
                 code == ReportCode::kCleanFailed ? ": the change could not be written" : "");
    std::fflush(out_);
  }
  FlushDetection();
}

void ConsoleOwner::FlushDetection() {
  if (!pending_) return;
  if (options_.json) {
    nlohmann::json record = {{"type", "detection"}, {"path", pending_->path}};
    record["outcome"] = pending_->outcome ? nlohmann::json(OutcomeName(*pending_->outcome)) : nlohmann::json();
    std::fprintf(out_, "%s\n", record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(out_);
  }
  pending_.reset();
}

int ConsoleOwner::Finish() {
  FlushDetection();
  ClearProgressLine();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  uint64_t examined = reporter_.examinedCount() - modulesExamined_;
  const uint64_t processesNotRead = reporter_.processesNotRead();
  const uint64_t filesNotLocal = reporter_.notExaminedCount(NotExaminedReason::kFileNotLocal);
  if (options_.json) {
    nlohmann::json summary = {{"type", "summary"},   {"examined", examined}, {"modules", modulesExamined_},
                              {"detections", detections_},
                              {"cleaned", cleaned_}, {"failed", failed_},    {"seconds", seconds},
                              {"status", finalStatus_},
                              {"processesNotRead", processesNotRead},
                              {"filesNotLocal", filesNotLocal}};
    std::fprintf(out_, "%s\n", summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else {
    std::fprintf(out_, "examined %llu files, %llu detections, %llu cleaned, %llu failed, %.2f s\n",
                 static_cast<unsigned long long>(examined), static_cast<unsigned long long>(detections_),
                 static_cast<unsigned long long>(cleaned_), static_cast<unsigned long long>(failed_), seconds);
    for (const std::string& line : ProcessesNotReadLines()) std::fprintf(out_, "%s\n", line.c_str());
    if (filesNotLocal > 0) {
      std::fprintf(out_, "not examined: %llu files whose data is not on this disk (cloud or offline files)\n",
                   static_cast<unsigned long long>(filesNotLocal));
    }
  }
  std::fflush(out_);
  if (detections_ > 0) return 1;
  // A scan that could not look everywhere has not shown the machine clean.
  return processesNotRead + filesNotLocal > 0 ? kExitNotEverythingExamined : 0;
}

}  // namespace tk::cli
