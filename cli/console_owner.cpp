// Console realisation of the scan owner.
#include "cli/console_owner.h"

#include <cstring>

#include "cli/path_bytes_field.h"
#include "common/control_escape.h"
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
    {texts::kCleanFailed, "清除失败 (failed to clear)"},
};

// The stable code of an outcome, and the state the console shows for it. A
// failed removal is never shown as cleared, whatever the window shows.
struct StatusText {
  ReportCode code;
  const char* name;
  const char* local;  // UTF-8
  const char* gloss;
};

constexpr StatusText kStatusTexts[] = {
    {ReportCode::kTerminated, "terminated", "已终止", "terminated"},
    {ReportCode::kTerminateFailed, "terminate-failed", "终止失败", "termination failed"},
    {ReportCode::kCleaned, "cleaned", "已清除", "cleared"},
    {ReportCode::kCleanFailed, "clean-failed", "清除失败", "not cleared"},
};

// The same for a report-only run, where nothing was changed: an answered
// change says so (as the window's "仅报告" does), and a change that would
// fail is told apart from one that failed.
constexpr StatusText kReportOnlyTexts[] = {
    {ReportCode::kTerminated, "would-terminate", "仅报告", "report only"},
    {ReportCode::kTerminateFailed, "would-fail", "终止失败", "would fail"},
    {ReportCode::kCleaned, "would-clean", "仅报告", "report only"},
    {ReportCode::kCleanFailed, "would-fail", "清除失败", "would fail"},
};

const StatusText* StatusOf(std::optional<ReportCode> code, bool reportOnly = false) {
  if (!code) return nullptr;
  for (const StatusText& status : reportOnly ? kReportOnlyTexts : kStatusTexts) {
    if (status.code == *code) return &status;
  }
  return nullptr;
}

// What a report-only run says it would have done.
const char* WouldDo(RemovalAction action) {
  switch (action) {
    case RemovalAction::kDelete: return "would delete";
    case RemovalAction::kRestore: return "would restore";
    case RemovalAction::kBlank: return "would clean";
    case RemovalAction::kRemove: return "would remove start-up entry";
    case RemovalAction::kEnd: return "would end process";
    case RemovalAction::kNone: break;
  }
  return "would change nothing";
}

// One JSON row; no control character of a name reaches the terminal raw, and
// a name that is not UTF-8 comes with its exact bytes.
std::string Dump(nlohmann::json row) {
  AddPathBytes(row);
  return EscapeC1InJson(row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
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

std::string DetectionRecord::OutcomeWords() const {
  if (!status) return {};
  const RemovalAction what = done != RemovalAction::kNone ? done : action;
  if (IsFailure(*status)) {
    std::string words = reportOnly ? "would fail" : "failed";
    if (!why.empty()) words += ": " + why;
    return words;
  }
  if (reportOnly) return WouldDo(action);
  const char* doneName = RemovalActionDoneName(what);
  return *doneName ? doneName : StatusOf(status)->name;
}

nlohmann::json DetectionRecord::ToJson() const {
  const StatusText* shown = StatusOf(status, reportOnly);
  nlohmann::json row = {{"type", "detection"}, {"path", path}, {"reason", reason}};
  if (!entries.empty()) row["entries"] = entries;
  row["action"] = RemovalActionName(action);
  row["outcome"] = status ? nlohmann::json(OutcomeWords()) : nlohmann::json();
  // What failed, and why where the system said (or would have failed, in a
  // report-only run); only in rows of changes that failed.
  if (status && IsFailure(*status) && !why.empty()) row["failure"] = why;
  // Whether the change was made (a failed one counts as made and failed);
  // none is made when the scan stopped between a detection and its change,
  // nor in a report-only run.
  row["performed"] = status.has_value() && !reportOnly;
  row["status"] = shown ? nlohmann::json(shown->name) : nlohmann::json();
  row["status_text"] = shown ? nlohmann::json(shown->local) : nlohmann::json();
  if (!quarantine.empty()) row["quarantine"] = quarantine;
  return row;
}

std::string DetectionRecord::ToLine() const {
  std::string line = "detected: " + path;
  if (!reason.empty()) {
    line += " (" + reason;
    for (size_t i = 0; i < entries.size(); ++i) line += (i == 0 ? ": " : " ") + entries[i];
    line += ")";
  }
  const char* actionName = RemovalActionName(action);
  if (const StatusText* shown = StatusOf(status, reportOnly)) {
    line += ": " + OutcomeWords() + " - " + shown->local + " (" + shown->gloss + ")";
  } else if (*actionName) {
    line += std::string(": not done (") + actionName + "): the scan was stopped";
  }
  for (size_t i = 0; i < quarantine.size(); ++i) line += (i == 0 ? " [quarantine " : ", ") + quarantine[i];
  if (!quarantine.empty()) line += "]";
  return line;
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
    if (std::strcmp(text, texts::kUserInterrupted) == 0) interrupted_ = true;
    finalStatus_ = ConsoleText(text);
    ClearProgressLine();
    if (!options_.json && !options_.quiet) std::fprintf(err_, "%s\n", finalStatus_.c_str());
    // The memory scan ended, but not every process was read: say so here,
    // where it would otherwise read as complete (even when quiet: these are
    // places not examined).
    if (!options_.json && std::strcmp(text, texts::kMemoryScanDone) == 0) {
      for (const std::string& line : ProcessesNotReadLines()) std::fprintf(err_, "%s\n", line.c_str());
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
  shown = EscapeControls(shown);
  std::fprintf(err_, "\r\033[K%llu files, %.0f files/s  %s", static_cast<unsigned long long>(examined),
               seconds > 0 ? static_cast<double>(examined) / seconds : 0.0, shown.c_str());
  std::fflush(err_);
  progressShown_ = true;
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
    part(R::kModulesNotListed, "whose modules could not be listed");
    lines.push_back(line);
    if (reporter_.notExaminedCount(R::kProcessOfOtherUser) + reporter_.notExaminedCount(R::kProcessRestricted) > 0) {
      // Root is not always enough: a container or the strictest ptrace setting
      // keeps some processes out of reach of root too.
      lines.push_back("  a scan run as root, or with the CAP_SYS_PTRACE capability, reads them where the kernel allows it");
    }
    if (reporter_.notExaminedCount(R::kProcessDenied) > 0) {
      lines.push_back("  run the scan as an administrator to read more of them");
    }
  }
  auto modulesLine = [](uint64_t count, const std::string& cause) {
    return "passed over " + std::to_string(count) + (count == 1 ? " process" : " processes") +
           " whose modules could not be listed: " + cause;
  };
  if (uint64_t unlisted = reporter_.notExaminedCount(R::kModulesNotListed)) {
    lines.push_back(modulesLine(unlisted, (moduleListCause_.empty() ? std::string("the system would not list them")
                                                                    : moduleListCause_) +
                                              (unlisted > 1 ? " (the first; each row says its own)" : "") +
                                              "; they could hold the worm"));
  }
  if (uint64_t wide = reporter_.notExaminedCount(R::kModulesOtherArchitecture)) {
    lines.push_back(modulesLine(wide, "64-bit processes, which this 32-bit program cannot list; none can run the "
                                      "worm's 32-bit program"));
  }
  if (uint64_t bare = reporter_.notExaminedCount(R::kModulesNoLoaderList)) {
    lines.push_back(modulesLine(bare, "their loaders keep no list to read (system or minimal processes, into which "
                                      "no program was loaded)"));
  }
  if (uint64_t protectedOnes = reporter_.notExaminedCount(R::kProcessProtected)) {
    lines.push_back("passed over " + std::to_string(protectedOnes) + " protected " +
                    (protectedOnes == 1 ? "process" : "processes") +
                    ": the system runs only programs it has signed there, so none can be the worm");
  }
  return lines;
}

void ConsoleOwner::ClearProgressLine() {
  if (!progressShown_) return;
  std::fprintf(err_, "\r\033[K");
  std::fflush(err_);
  progressShown_ = false;
}

void ConsoleOwner::PrintRow(const nlohmann::json& row, const std::string& line) {
  ClearProgressLine();
  // Names come from the disk: their control characters are written out.
  std::fprintf(out_, "%s\n", options_.json ? Dump(row).c_str() : EscapeControls(line).c_str());
  std::fflush(out_);
}

void ConsoleOwner::AddDetectionRow(const char* text) { AddDetection(Detection{text, {}, RemovalAction::kNone}); }

void ConsoleOwner::AddDetection(const Detection& detection) {
  FlushDetection();
  ++detections_;
  // A page's row text is its lower-cased path; the console prints the path as found.
  const std::string_view found = detection.path.empty() ? std::string_view(detection.text) : detection.path;
  pending_ = DetectionRecord{files_.DisplayPath(found), std::string(detection.reason), detection.action,
                             std::nullopt, RemovalAction::kNone, {}, options_.reportOnly, {},
                             std::vector<std::string>(detection.entries.begin(), detection.entries.end())};
  pendingScanPath_ = detection.text != nullptr ? std::string(found) : "";
  refusal_.clear();
  if (net_ != nullptr) net_->SetDetection(pendingScanPath_);
}

void ConsoleOwner::Watch(safety::SafetyNet& net, safety::RunLog* log) {
  net_ = &net;
  log_ = log;
  net.SetListener([this](const safety::Change& change) { OnChange(change); });
}

void ConsoleOwner::OnChange(const safety::Change& change) {
  // Every change the stages make follows the detection it is about.
  if (!pending_) return;
  if (!change.quarantineId.empty()) pending_->quarantine.push_back(change.quarantineId);
  if (!change.failure.empty()) refusal_ = change.failure;
}

// The console learns outcomes with their codes; a bare state text has none.
void ConsoleOwner::SetTopRowState(const char*) {}

void ConsoleOwner::SetTopRowOutcome(const Outcome& outcome) {
  if (!pending_) return;
  pending_->status = outcome.code;
  pending_->done = outcome.action;
  // A change the net refused failed for want of its copy: say that.
  pending_->why = IsFailure(outcome.code) && !refusal_.empty() ? refusal_ : std::string(outcome.why);
  if (IsFailure(outcome.code)) {
    ++failed_;
  } else if (options_.reportOnly) {
    ++wouldChange_;
  } else {
    ++cleaned_;
  }
  FlushDetection();
}

void ConsoleOwner::FlushDetection() {
  if (!pending_) return;
  const std::string line = pending_->ToLine();
  PrintRow(pending_->ToJson(), line);
  if (log_ != nullptr) log_->Line("detection", line);
  if (net_ != nullptr) net_->SetDetection({});
  pending_.reset();
}

void ConsoleOwner::NotExamined(std::string_view path, std::string_view why) {
  NoteNotExamined(UnexaminedPlace{path, why});
}

void ConsoleOwner::NoteNotExamined(const UnexaminedPlace& place) {
  if (LeavesRunIncomplete(place.reason)) ++notExamined_;
  if (place.reason == NotExaminedReason::kModulesNotListed && moduleListCause_.empty()) {
    constexpr std::string_view kPrefix = "its modules could not be listed: ";
    std::string_view why = place.Why();
    if (why.starts_with(kPrefix)) why.remove_prefix(kPrefix.size());
    moduleListCause_ = std::string(why);
  }
  const bool process = IsProcessReason(place.reason);
  // A process is named by its program and id; a place by its path as the
  // user knows it.
  const std::string shown = process ? "process " + std::to_string(place.processId) +
                                          (place.path.empty() ? "" : " (" + std::string(place.path) + ")")
                                    : files_.DisplayPath(place.path);
  nlohmann::json row = {{"type", "not-examined"}, {"path", process ? std::string(place.path) : shown},
                        {"reason", place.Why()}};
  if (place.reason != NotExaminedReason::kUnreadable) row["cause"] = NotExaminedReasonName(place.reason);
  if (process) row["pid"] = place.processId;
  const std::string line = "not examined: " + shown + ": " + std::string(place.Why());
  if (log_ != nullptr) log_->Line("not-examined", line);
  // Refused processes can be many (every other user's): the console counts
  // them after the memory scan and in the summary; JSON rows name each.
  if (process && !options_.json) return;
  PrintRow(row, line);
}

int ConsoleOwner::Finish() {
  FlushDetection();
  ClearProgressLine();
  interrupted_ = interrupted_ || context_.stopRequested.load();
  const ScanExit scanExit = ExitCodeOf(RunTally{detections_, failed_, notExamined_, interrupted_});
  // A stop asked by a signal ends as a process the signal ended would (130
  // for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP), so that whoever sent it
  // sees it was honoured.
  const int exit =
      scanExit == ScanExit::kInterrupted && stopSignal_ > 0 ? 128 + stopSignal_ : static_cast<int>(scanExit);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // Files the walk met, and those of which bytes were read.
  const uint64_t walked = reporter_.examinedCount() - modulesExamined_;
  const uint64_t examined = reporter_.filesReadCount();
  if (log_ != nullptr) {
    char line[360];
    std::snprintf(line, sizeof line,
                  "examined=%llu detections=%llu cleaned=%llu failed=%llu not_examined=%llu walked=%llu "
                  "seconds=%.2f exit=%d",
                  static_cast<unsigned long long>(examined), static_cast<unsigned long long>(detections_),
                  static_cast<unsigned long long>(cleaned_), static_cast<unsigned long long>(failed_),
                  static_cast<unsigned long long>(notExamined_), static_cast<unsigned long long>(walked), seconds,
                  exit);
    log_->Line("summary", std::string(line) + (options_.reportOnly ? " report-only" : "") + " status=\"" +
                              finalStatus_ + "\"");
  }
  if (options_.quiet || !options_.summary) return exit;

  if (options_.json) {
    nlohmann::json summary = {{"type", "summary"},       {"walked", walked}, {"examined", examined},
                              {"modules", modulesExamined_},
                              {"detections", detections_}, {"cleaned", cleaned_},   {"failed", failed_},
                              {"not_examined", notExamined_}, {"seconds", seconds}, {"status", finalStatus_},
                              {"exit_code", exit},
                              {"processes_not_read", reporter_.processesNotRead()},
                              {"protected_processes", reporter_.notExaminedCount(NotExaminedReason::kProcessProtected)},
                              {"modules_not_listed",
                               reporter_.notExaminedCount(NotExaminedReason::kModulesNotListed) +
                                   reporter_.notExaminedCount(NotExaminedReason::kModulesOtherArchitecture) +
                                   reporter_.notExaminedCount(NotExaminedReason::kModulesNoLoaderList)},
                              {"files_not_local", reporter_.notExaminedCount(NotExaminedReason::kFileNotLocal)}};
    if (options_.reportOnly) {
      summary["report_only"] = true;
      summary["would_change"] = wouldChange_;
    }
    std::fprintf(out_, "%s\n", Dump(summary).c_str());
  } else {
    std::fprintf(out_,
                 "walked %llu files, examined %llu, %llu detections, %llu cleaned, %llu failed, %llu not examined, "
                 "%.2f s\n",
                 static_cast<unsigned long long>(walked), static_cast<unsigned long long>(examined),
                 static_cast<unsigned long long>(detections_),
                 static_cast<unsigned long long>(cleaned_), static_cast<unsigned long long>(failed_),
                 static_cast<unsigned long long>(notExamined_), seconds);
    for (const std::string& line : ProcessesNotReadLines()) std::fprintf(out_, "%s\n", line.c_str());
    if (const uint64_t notLocal = reporter_.notExaminedCount(NotExaminedReason::kFileNotLocal)) {
      std::fprintf(out_, "%llu files not opened: their data is not on this disk (cloud or offline files)\n",
                   static_cast<unsigned long long>(notLocal));
    }
    if (options_.reportOnly) {
      std::string failing;
      if (failed_ > 0) failing = ", " + std::to_string(failed_) + " would fail";
      std::fprintf(out_, "report only: nothing was changed (%llu changes would have been made%s)\n",
                   static_cast<unsigned long long>(wouldChange_), failing.c_str());
    }
  }
  std::fflush(out_);
  return exit;
}

}  // namespace tk::cli
