// Names and texts of the reasons a place was left unexamined.
#include "scan/not_examined.h"

namespace tk {

// Each reason maps to a fixed word for machine-read rows, and the words do not follow the
// enumerator names: kProcessDenied is "access-denied" and kModulesOtherArchitecture is
// "64-bit-process".
const char* NotExaminedReasonName(NotExaminedReason reason) {
  switch (reason) {
    case NotExaminedReason::kUnreadable: return "unreadable";
    case NotExaminedReason::kProcessOfOtherUser: return "other-user";
    case NotExaminedReason::kProcessRestricted: return "ptrace-restricted";
    case NotExaminedReason::kProcessDenied: return "access-denied";
    case NotExaminedReason::kFileNotLocal: return "not-local";
    case NotExaminedReason::kProcessProtected: return "protected";
    case NotExaminedReason::kModulesNotListed: return "modules-not-listed";
    case NotExaminedReason::kModulesOtherArchitecture: return "64-bit-process";
    case NotExaminedReason::kModulesNoLoaderList: return "no-loader-list";
  }
  // Reached only by a value outside the enumerators, such as a stray byte cast to the enum; it
  // reads as "unreadable" rather than falling off the end of the function.
  return "unreadable";
}

// Process reasons share an opening ("its memory cannot be read" or "its modules could not be
// listed"), so rows about processes read alike whatever the cause.
std::string_view NotExaminedReasonText(NotExaminedReason reason) {
  switch (reason) {
    // Empty because the place's own `why` says what went wrong; UnexaminedPlace::Why comes here
    // only when `why` is empty, so such a place then shows no text at all.
    case NotExaminedReason::kUnreadable: return {};
    case NotExaminedReason::kProcessOfOtherUser: return "its memory cannot be read: another user's process";
    case NotExaminedReason::kProcessRestricted:
      return "its memory cannot be read: kept out of reach by the kernel's ptrace restrictions";
    case NotExaminedReason::kProcessDenied: return "its memory cannot be read: the system refused to open it";
    case NotExaminedReason::kFileNotLocal: return "its data is not on this disk; opening it would download it";
    case NotExaminedReason::kProcessProtected:
      return "its memory cannot be read: a protected process, which runs only programs the system has signed";
    case NotExaminedReason::kModulesNotListed: return "its modules could not be listed";
    case NotExaminedReason::kModulesOtherArchitecture:
      return "its modules could not be listed: a 64-bit process, which the 32-bit program cannot list and which "
             "cannot run the worm's 32-bit program";
    case NotExaminedReason::kModulesNoLoaderList:
      return "its modules could not be listed: its loader keeps no list to read (a system or minimal process)";
  }
  // A value outside the enumerators gets no text, as kUnreadable does.
  return {};
}

}  // namespace tk
