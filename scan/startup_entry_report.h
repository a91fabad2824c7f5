// What the start-up value cleanup did in one user's registry. The console
// shows it as a row of its own; the window, which shows nothing of this
// stage, passes it over.
#pragma once

#include <string>
#include <vector>

namespace tk {

struct StartupEntryReport {
  enum class Outcome {
    kNothingFound,  // examined: the value does not name the worm's loader
    kRemoved,       // the worm's entries were removed
    kFailed,        // the worm's entries are there but could not be removed
    kNotExamined,   // the registry must be left as it is (see `why`)
  };
  std::string registry;  // where the value lives (a file, a hive, the live key)
  std::string user;      // the user's folder, when known
  Outcome outcome = Outcome::kNothingFound;
  std::vector<std::string> removed;  // the worm's entries of the list
  bool valueDeleted = false;         // nothing else was left in the value
  std::string why;                   // for kFailed and kNotExamined
};

}  // namespace tk
