// What one detection says beside its path: why the scan took it for the
// worm, what it does about it, and how that went. Owners that show more than
// the window's two columns (the console, its JSON rows, a log) read these.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/report_code.h"

namespace tk {

// What the scan does about a detection.
enum class RemovalAction : uint8_t {
  kNone,     // reported through the bare channel, without a stated action
  kDelete,   // a worm file, marker file or autorun file
  kRestore,  // an infected program put back to its host
  kBlank,    // the injected frames of a web page overwritten with spaces
  kRemove,   // the start-up registry value
  kEnd,      // a process the worm runs in
};

// "delete", "restore", "blank", "remove", "end"; "" for kNone.
const char* RemovalActionName(RemovalAction action);
// The action once done: "deleted", "restored", "blanked", "removed", "ended".
const char* RemovalActionDoneName(RemovalAction action);

// The reasons that are not the identification's own evidence names
// (`WormEvidenceName`), which executables carry.
namespace reasons {
inline constexpr std::string_view kMarkerFile = "marker-file";
inline constexpr std::string_view kAutorunFile = "autorun-file";
inline constexpr std::string_view kInjectedFrame = "injected-frame";
inline constexpr std::string_view kStartupEntry = "startup-entry";
inline constexpr std::string_view kMemorySignature = "memory-signature";
// An infected program whose worm image no test decided on, found by the
// marker the worm leaves behind the host.
inline constexpr std::string_view kInfectionTrailer = "infection-trailer";
// A copy of a program that an interrupted restoration left beside it, known
// for the scan's own by the note made when it was created.
inline constexpr std::string_view kRestorationLeftover = "restoration-leftover";
}  // namespace reasons

// A detection as a stage reports it (code 6 with its reason and action).
struct Detection {
  Detection() = default;
  Detection(const char* text_, std::string_view reason_ = {}, RemovalAction action_ = RemovalAction::kNone,
            std::string_view path_ = {})
      : text(text_), reason(reason_), action(action_), path(path_) {}

  const char* text = nullptr;  // the path, module or registry value detected
  std::string_view reason;     // empty when reported through the bare channel
  RemovalAction action = RemovalAction::kNone;
  // The path as found when `text` is not it (a page's row shows its lower-cased
  // path); empty when the text is the path itself. Owners that print real
  // paths print this one.
  std::string_view path;
  // What the change takes out of the detected value (the worm's entries of a
  // start-up list); empty when the whole thing goes.
  std::span<const std::string> entries = {};
};

// The outcome of the most recent detection (codes -1 to -4).
struct Outcome {
  ReportCode code = ReportCode::kCleaned;
  const char* stateText = nullptr;  // the window's state text for the code
  RemovalAction action = RemovalAction::kNone;  // the action of the detection it answers
  std::string_view why;             // what failed, for codes -2 and -4; may be empty
};

inline bool IsFailure(ReportCode code) {
  return code == ReportCode::kCleanFailed || code == ReportCode::kTerminateFailed;
}

}  // namespace tk
