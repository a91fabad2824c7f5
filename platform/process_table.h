// The process services the engine uses: the running processes, the
// executable images loaded in each, reading their memory, terminating them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace tk::platform {

struct ProcessEntry {
  uint32_t id = 0;
  // The program's name as the system lists it, for messages; may be empty.
  std::string name;
};

// One loaded image: its full path (as the file services name files), the
// address it is loaded at and the size of its memory image.
struct ModuleEntry {
  std::string path;
  uint64_t base = 0;
  uint64_t size = 0;
  // The file the image was mapped from has been deleted or replaced since;
  // `path` is the name it was loaded under.
  bool fileGone = false;
};

// A stretch of a process's address space: [start, start + size).
struct MemoryRange {
  uint64_t start = 0;
  uint64_t size = 0;
  bool operator==(const MemoryRange&) const = default;
};

// Why the modules of an opened process could not be listed.
struct ModuleListFailure {
  enum class Kind {
    kGone,               // the process ended meanwhile; nothing is lost
    kOtherArchitecture,  // a 64-bit process seen from a 32-bit program, which the system will not
                         // list for it; it cannot run the worm's 32-bit program either
    kFailed,             // the system would not list them; `cause` says why
    kNoLoaderList,       // the system could not read the list the process's loader keeps (a process
                         // without one: a system or minimal process, or one still starting); `cause`
                         // says why
  };
  Kind kind = Kind::kFailed;
  std::string cause;  // the system's words, for kFailed and kNoLoaderList
};

// One process opened for reading its memory and terminating it; the handle
// is closed when the object is destroyed.
class Process {
 public:
  virtual ~Process() = default;
  // The modules in load order; nothing when they cannot be listed.
  virtual std::optional<std::vector<ModuleEntry>> Modules() = 0;
  // Why the last call of Modules() gave nothing; a platform that cannot
  // tell says kFailed without a cause.
  virtual ModuleListFailure ModulesFailure() const { return {}; }
  // Fills `out` from the process's memory at `address`. All or nothing, as a
  // read across an unreadable page fails: false leaves `out` unspecified.
  virtual bool ReadMemory(uint64_t address, std::span<uint8_t> out) = 0;
  // The parts of [address, address + size) that the system reports as
  // readable, in address order, each cut to that stretch. A module image can
  // hold pages that cannot be read; they are left out. By default the whole
  // stretch counts as one part.
  virtual std::vector<MemoryRange> ReadableRanges(uint64_t address, uint64_t size) { return {{address, size}}; }
  // Ends the process (with exit code 0 where the platform sets one).
  virtual bool Terminate() = 0;
};

// Why a process could not be opened.
enum class OpenError {
  kGone,        // it ended (or never was); nothing is lost
  kOtherUser,   // it runs as another user, whose memory this user may not read
  kRestricted,  // same user, but the system's debugging restrictions refuse it
  kDenied,      // refused for another reason
  kProtected,   // a protected process: the system runs only programs it has
                // signed there and lets no other program read it
};

using OpenResult = Result<std::unique_ptr<Process>, OpenError>;

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The processes running now; nothing when they cannot be listed.
  virtual std::optional<std::vector<ProcessEntry>> Snapshot() = 0;
  // Opens a process with the rights to read its memory and terminate it,
  // or says why that is refused.
  virtual OpenResult Open(uint32_t id) = 0;
};

}  // namespace tk::platform
