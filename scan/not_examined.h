// What a scan had to leave unexamined, and why. Every such place goes to the
// owner and is counted, so that a run that could not look everywhere never
// reads like one that did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tk {

enum class NotExaminedReason : uint8_t {
  kUnreadable,          // a file, folder or registry the scan could not read or change; `why` says what
  kProcessOfOtherUser,  // another user's process: its memory may not be read
  kProcessRestricted,   // one of the user's own, kept out of reach by the kernel's ptrace restrictions
  kProcessDenied,       // the system refused to open it (a protected process)
  kFileNotLocal,        // a file whose data is not on the disk (a cloud placeholder, offline storage)
  kProcessProtected,    // a protected process: it runs only programs the system has signed
  kModulesNotListed,    // opened, but the system would not list its modules; `why` says why
  kModulesOtherArchitecture,  // a 64-bit process seen from the 32-bit program: it cannot run the worm
  kModulesNoLoaderList,       // its loader keeps no list to read: no program was loaded into it
};
inline constexpr size_t kNotExaminedReasons = 9;

constexpr bool IsProcessReason(NotExaminedReason reason) {
  return reason == NotExaminedReason::kProcessOfOtherUser || reason == NotExaminedReason::kProcessRestricted ||
         reason == NotExaminedReason::kProcessDenied || reason == NotExaminedReason::kProcessProtected ||
         reason == NotExaminedReason::kModulesNotListed || reason == NotExaminedReason::kModulesOtherArchitecture ||
         reason == NotExaminedReason::kModulesNoLoaderList;
}

// Whether the place leaves the run incomplete (exit code 3). A protected
// process is said, but cannot hold the worm: the system starts there only
// programs it has signed, so a run that passed over it missed nothing. Nor
// can a 64-bit process, which loads no 32-bit program, nor one whose loader
// keeps no list of loaded programs (the system could open it, but there is
// no list to read: no program was loaded into it by the loader).
constexpr bool LeavesRunIncomplete(NotExaminedReason reason) {
  return reason != NotExaminedReason::kProcessProtected && reason != NotExaminedReason::kModulesOtherArchitecture &&
         reason != NotExaminedReason::kModulesNoLoaderList;
}

// The stable word for a reason in machine-read rows ("other-user",
// "ptrace-restricted", "access-denied", "protected", "not-local", "unreadable").
const char* NotExaminedReasonName(NotExaminedReason reason);
// What the reason means, in the words the rows show; empty for kUnreadable,
// whose place says it itself.
std::string_view NotExaminedReasonText(NotExaminedReason reason);

// One place left unexamined. `path` is a file's or folder's path, or a
// process's program name (possibly empty) beside its `processId`.
struct UnexaminedPlace {
  std::string_view path;
  std::string_view why;  // empty: the reason's own text
  NotExaminedReason reason = NotExaminedReason::kUnreadable;
  uint32_t processId = 0;

  std::string_view Why() const { return why.empty() ? NotExaminedReasonText(reason) : why; }
};

}  // namespace tk
