// What the executable handling makes of one program, without changing it:
// the verdict the scan acts on, and for the `identify` command the whole
// course a scan would take (layer after layer of an infected program).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infect/worm_identification.h"
#include "platform/file_system.h"

namespace tk {

class SignatureMatcher;

// Layers of infection peeled off one file; no real file nests this deep.
inline constexpr int kMaxRestorePasses = 8;

// What one look at an executable found.
struct ExecutableVerdict {
  enum class Kind { kClean, kUnreadable, kWorm, kInfected };
  Kind kind = Kind::kClean;
  // kWorm, kInfected: what decided.
  std::string_view reason;
  // kInfected: the byte range of the host, trailer still included.
  int64_t hostOffset = 0;
  int64_t hostEnd = 0;
  // The file judged: a change reaches the path only while it names this file.
  std::optional<platform::FileIdentity> identity;
  const platform::FileIdentity* judged() const { return identity ? &*identity : nullptr; }
};

// Judges the file as the executable handling does: a single image that is
// the worm, or several images of which a candidate (inside the size window)
// is the worm or which carry the infection trailer. Candidates go one after
// another through `workFile`; the file itself is only read.
ExecutableVerdict ExamineExecutable(IdentifyContext& identify, SignatureMatcher* matcherA,
                                    SignatureMatcher* matcherB, std::string_view path,
                                    const std::string& workFile);

// The course a scan would take with a file, worked out on copies.
struct ExecutableCourse {
  enum class Action {
    kNone,          // clean: left alone
    kUnreadable,    // cannot be opened for reading
    kDelete,        // the worm itself, or an infected file whose host is the worm again
    kRestore,       // infected: its host takes its place
    kTooManyLayers  // still infected after kMaxRestorePasses layers: the scan fails
  };
  Action action = Action::kNone;
  // What decided, for kDelete, kRestore and kTooManyLayers: the verdict on
  // the file as it stands.
  std::string_view reason;
  // kDelete after a restoration: what decided on the host that was the worm.
  std::string_view hostReason;
  // Layers the restoration peels off (1 for a file infected once); 0 for a
  // worm deleted as it stands.
  int layers = 0;
  // kRestore: where the host the scan would put in place lies in the file,
  // and its length (trailers cut).
  int64_t hostOffset = 0;
  int64_t hostLength = 0;
};

// Follows the scan's restoration on copies: each host is written to
// `hostFile` (then `hostFile` + ".2", alternately), cut before its trailer
// and judged again, as the scan judges a restored program. The file is only
// read; both copies are removed before this returns.
ExecutableCourse FollowExecutable(IdentifyContext& identify, SignatureMatcher* matcherA, SignatureMatcher* matcherB,
                                  std::string_view path, const std::string& workFile, const std::string& hostFile);

}  // namespace tk
