// What a scan had to leave unexamined, and why. Every such place is told to
// the owner and counted, so that a run that could not look everywhere never
// reads like one that did.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tk {

enum class NotExaminedReason : uint8_t {
  kProcessOfOtherUser,  // another user's process: its memory may not be read
  kProcessRestricted,   // one of the user's own, kept out of reach by the kernel's ptrace restrictions
  kProcessDenied,       // the system refused to open it (a protected process)
  kFileNotLocal,        // a file whose data is not on the disk (a cloud placeholder, offline storage)
};
inline constexpr size_t kNotExaminedReasons = 4;

constexpr bool IsProcessReason(NotExaminedReason reason) { return reason != NotExaminedReason::kFileNotLocal; }

// One place left unexamined. `text` is a file's path, or a process's name
// (possibly empty) beside its `processId`.
struct NotExamined {
  NotExaminedReason reason;
  const char* text = "";
  uint32_t processId = 0;
};

}  // namespace tk
