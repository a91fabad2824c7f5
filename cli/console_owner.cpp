// Console realisation of the scan owner.
#include "cli/console_owner.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "common/ascii_lower.h"
#include "scan/dispatch_file.h"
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

// The action of a change as a stable token: what was, or would have been,
// done to the detected thing.
std::string ActionToken(const safety::Change& change, std::string_view rowScanPath) {
  switch (change.kind) {
    case safety::ChangeKind::kDeleteFile: return "delete";
    case safety::ChangeKind::kReplaceFile:
    case safety::ChangeKind::kRewriteFile:
      return ClassifyPath(AsciiLowerCopy(rowScanPath)) == FileKind::kWebPage ? "clean" : "restore";
    case safety::ChangeKind::kRemoveValue: return "remove-startup-entry";
    case safety::ChangeKind::kSetValue: return "change-registry-value";
    case safety::ChangeKind::kEndProcess: return "end-process";
  }
  return "change";
}

// The action as the console says it ("would remove start-up entry").
std::string Spaced(const std::string& token) {
  if (token == "remove-startup-entry") return "remove start-up entry";
  std::string text = token;
  for (char& c : text) c = c == '-' ? ' ' : c;
  return text;
}

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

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
    if (!options_.json) std::fprintf(err_, "%s\n", finalStatus_.c_str());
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

void ConsoleOwner::ClearProgressLine() {
  if (!progressShown_) return;
  std::fprintf(err_, "\r\033[K");
  std::fflush(err_);
  progressShown_ = false;
}

void ConsoleOwner::AddDetectionRow(const char* text) {
  FlushDetection();
  ++detections_;
  pending_ = Detection{files_.DisplayPath(text), text, std::nullopt, {}};
  if (net_ != nullptr) net_->SetDetection(text);
  if (!options_.json) {
    ClearProgressLine();
    std::fprintf(out_, "detected: %s\n", pending_->path.c_str());
    std::fflush(out_);
  }
}

void ConsoleOwner::SetTopRowState(const char* text) { SetTopRowOutcome(ReportCode::kCleaned, text); }

void ConsoleOwner::Watch(safety::SafetyNet& net, safety::RunLog* log) {
  net_ = &net;
  log_ = log;
  net.SetListener([this](const safety::Change& change) { OnChange(change); });
}

void ConsoleOwner::OnChange(const safety::Change& change) {
  if (pending_) {
    pending_->changes.push_back(change);
    return;
  }
  // A change no detection announced (a marker or autorun file, the start-up
  // entry) is a row of its own.
  ++detections_;
  pending_ = Detection{files_.DisplayPath(change.path), change.path, std::nullopt, {change}};
  const bool failed = !options_.reportOnly && !change.performed;
  if (!options_.reportOnly) {
    if (failed) ++failed_;
    else ++cleaned_;
  } else {
    ++wouldChange_;
  }
  if (!options_.json) {
    ClearProgressLine();
    std::fprintf(out_, "detected: %s\n", pending_->path.c_str());
    if (options_.reportOnly) {
      std::fprintf(out_, "  would %s\n", Spaced(ActionOf(*pending_)).c_str());
    } else if (failed) {
      std::fprintf(out_, "  failed: %s\n", change.failure.empty() ? "the change could not be made" : change.failure.c_str());
    } else {
      std::fprintf(out_, "  %s%s\n", ConsoleText(texts::kCleared).c_str(),
                   change.quarantineId.empty() ? "" : (" (quarantine entry " + change.quarantineId + ")").c_str());
    }
    std::fflush(out_);
  }
  pending_->outcome = failed ? ReportCode::kCleanFailed : ReportCode::kCleaned;
  FlushDetection();
}

std::string ConsoleOwner::ActionOf(const Detection& detection) const {
  if (!detection.changes.empty()) return ActionToken(detection.changes.back(), detection.scanPath);
  return {};
}

void ConsoleOwner::SetTopRowOutcome(ReportCode code, const char* text) {
  if (!pending_) return;
  pending_->outcome = code;
  const bool failedOutcome = code == ReportCode::kCleanFailed || code == ReportCode::kTerminateFailed;
  std::string failure;
  std::string quarantine;
  for (const safety::Change& change : pending_->changes) {
    if (!change.failure.empty()) failure = change.failure;
    if (!change.quarantineId.empty()) quarantine += (quarantine.empty() ? "" : ", ") + change.quarantineId;
  }
  if (options_.reportOnly && !failedOutcome) {
    ++wouldChange_;
  } else if (failedOutcome) {
    ++failed_;
  } else {
    ++cleaned_;
  }
  if (!options_.json) {
    ClearProgressLine();
    if (options_.reportOnly && !failedOutcome) {
      const std::string action = ActionOf(*pending_);
      std::fprintf(out_, "  would %s\n", action.empty() ? "change nothing" : Spaced(action).c_str());
    } else if (failedOutcome && !failure.empty()) {
      std::fprintf(out_, "  %s: %s\n", ConsoleText(text).c_str(), failure.c_str());
    } else {
      std::fprintf(out_, "  %s%s%s\n", ConsoleText(text).c_str(),
                   code == ReportCode::kCleanFailed ? ": the change could not be written" : "",
                   quarantine.empty() ? "" : (" (quarantine entry " + quarantine + ")").c_str());
    }
    std::fflush(out_);
  }
  FlushDetection();
}

void ConsoleOwner::FlushDetection() {
  if (!pending_) return;
  const std::string action = ActionOf(*pending_);
  bool performed = false;
  std::string failure;
  nlohmann::json quarantine = nlohmann::json::array();
  for (const safety::Change& change : pending_->changes) {
    performed = performed || change.performed;
    if (!change.failure.empty()) failure = change.failure;
    if (!change.quarantineId.empty()) quarantine.push_back(change.quarantineId);
  }
  const char* outcome = pending_->outcome ? OutcomeName(*pending_->outcome) : nullptr;
  if (options_.json) {
    nlohmann::json record = {{"type", "detection"}, {"path", pending_->path}};
    record["outcome"] = outcome != nullptr && !options_.reportOnly ? nlohmann::json(outcome) : nlohmann::json();
    record["action"] = action.empty() ? nlohmann::json() : nlohmann::json(action);
    record["performed"] = performed;
    if (!failure.empty()) record["failure"] = failure;
    if (!quarantine.empty()) record["quarantine"] = quarantine;
    std::fprintf(out_, "%s\n", record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(out_);
  }
  if (log_ != nullptr) {
    std::string line = "\"" + pending_->path + "\"";
    line += " action=" + (action.empty() ? std::string("-") : action);
    line += options_.reportOnly ? std::string(" outcome=report-only") : " outcome=" + std::string(outcome ? outcome : "-");
    if (!failure.empty()) line += " failure=\"" + failure + "\"";
    for (const auto& id : quarantine) line += " quarantine=" + id.get<std::string>();
    log_->Line("detection", line);
  }
  if (net_ != nullptr) net_->SetDetection({});
  pending_.reset();
}

int ConsoleOwner::Finish() {
  FlushDetection();
  ClearProgressLine();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  uint64_t examined = reporter_.examinedCount() - modulesExamined_;
  if (options_.json) {
    nlohmann::json summary = {{"type", "summary"},   {"examined", examined}, {"modules", modulesExamined_},
                              {"detections", detections_},
                              {"cleaned", cleaned_}, {"failed", failed_},    {"seconds", seconds},
                              {"status", finalStatus_}};
    if (options_.reportOnly) {
      summary["reportOnly"] = true;
      summary["wouldChange"] = wouldChange_;
    }
    std::fprintf(out_, "%s\n", summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else {
    std::fprintf(out_, "examined %llu files, %llu detections, %llu cleaned, %llu failed, %.2f s\n",
                 static_cast<unsigned long long>(examined), static_cast<unsigned long long>(detections_),
                 static_cast<unsigned long long>(cleaned_), static_cast<unsigned long long>(failed_), seconds);
    if (options_.reportOnly) {
      std::fprintf(out_, "report only: nothing was changed (%llu changes would have been made)\n",
                   static_cast<unsigned long long>(wouldChange_));
    }
  }
  std::fflush(out_);
  const int exitCode = detections_ > 0 ? 1 : 0;
  if (log_ != nullptr) {
    char line[256];
    std::snprintf(line, sizeof line, "examined=%llu detections=%llu cleaned=%llu failed=%llu seconds=%.2f exit=%d",
                  static_cast<unsigned long long>(examined), static_cast<unsigned long long>(detections_),
                  static_cast<unsigned long long>(cleaned_), static_cast<unsigned long long>(failed_), seconds,
                  exitCode);
    log_->Line("summary", std::string(line) + " status=\"" + finalStatus_ + "\"");
  }
  return exitCode;
}

}  // namespace tk::cli
