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

void ConsoleOwner::ReportStartupEntry(const StartupEntryReport& report) {
  using Outcome = StartupEntryReport::Outcome;
  FlushDetection();
  ClearProgressLine();
  const bool firstSight = registriesShown_.insert(report.registry).second;
  std::string where = report.registry;
  if (!report.user.empty()) where += " (user " + report.user + ")";
  if (report.outcome == Outcome::kNothingFound || report.outcome == Outcome::kNotExamined) {
    if (!firstSight) return;
    const bool leftAlone = report.outcome == Outcome::kNotExamined;
    if (leftAlone) {
      // Whatever the registry holds stays there: a finding that remains.
      ++detections_;
      ++failed_;
    }
    if (options_.json) {
      nlohmann::json record = {{"type", "registry"},
                               {"path", report.registry},
                               {"user", report.user},
                               {"outcome", leftAlone ? "not-cleaned" : "examined"}};
      if (leftAlone) record["why"] = report.why;
      std::fprintf(out_, "%s\n", record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else if (leftAlone) {
      std::fprintf(out_, "registry not cleaned: %s: %s\n", where.c_str(), report.why.c_str());
    } else {
      std::fprintf(out_, "registry examined: %s\n", where.c_str());
    }
    std::fflush(out_);
    return;
  }
  ++detections_;
  const bool removed = report.outcome == Outcome::kRemoved;
  ++(removed ? cleaned_ : failed_);
  std::string entries;
  for (const std::string& entry : report.removed) entries += (entries.empty() ? "" : " ") + entry;
  if (options_.json) {
    nlohmann::json record = {{"type", "detection"},
                             {"path", report.registry},
                             {"user", report.user},
                             {"reason", "startup-entry"},
                             {"value", "load"},
                             {"entries", report.removed},
                             {"action", "removed"},
                             {"value_deleted", report.valueDeleted},
                             {"outcome", removed ? "removed" : "failed: " + report.why}};
    std::fprintf(out_, "%s\n", record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else {
    std::fprintf(out_, "detected: %s: start-up entry \"load\": %s\n", where.c_str(), entries.c_str());
    if (removed) {
      std::fprintf(out_, "  removed%s\n", report.valueDeleted ? " (nothing else was in the value: it is deleted)" : "");
    } else {
      std::fprintf(out_, "  failed: %s\n", report.why.c_str());
    }
  }
  std::fflush(out_);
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
  if (options_.json) {
    nlohmann::json summary = {{"type", "summary"},   {"examined", examined}, {"modules", modulesExamined_},
                              {"detections", detections_},
                              {"cleaned", cleaned_}, {"failed", failed_},    {"seconds", seconds},
                              {"status", finalStatus_}};
    std::fprintf(out_, "%s\n", summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else {
    std::fprintf(out_, "examined %llu files, %llu detections, %llu cleaned, %llu failed, %.2f s\n",
                 static_cast<unsigned long long>(examined), static_cast<unsigned long long>(detections_),
                 static_cast<unsigned long long>(cleaned_), static_cast<unsigned long long>(failed_), seconds);
  }
  std::fflush(out_);
  return detections_ > 0 ? 1 : 0;
}

}  // namespace tk::cli
