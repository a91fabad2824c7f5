// What the program tells the user when it runs without the rights of an
// administrator: which steps of a scan (and the update) cannot work.
#pragma once

#include <string>
#include <vector>

#include "platform/security.h"

namespace tk::app {

struct RunRights {
  bool administrator = false;
  bool homePathRecorded = false;  // the first start could record the installed program
  // Without administrator rights: the user's own folder that keeps the
  // quarantine and the log instead of the shared one (empty when shared).
  std::string ownDataFolder;
};

// The rights of this run: the token's membership through `security`,
// whether a home path was read back, and where the quarantine and the log
// live when that is the user's own folder.
RunRights CheckRunRights(platform::Security& security, bool homePathRecorded, std::string ownDataFolder = {});

// The steps that cannot work with `rights`, in the order a user meets them;
// empty when nothing is missing.
std::vector<std::wstring> StepsThatCannotWork(const RunRights& rights);

// The status line and log text naming those steps, and the user's own
// folder for the quarantine and the log when it stands in for the shared
// one; empty when nothing is missing.
std::wstring RightsNotice(const RunRights& rights);

}  // namespace tk::app
