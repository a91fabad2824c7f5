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
};

// The rights of this run: the token's membership through `security`, and
// whether a home path was read back.
RunRights CheckRunRights(platform::Security& security, bool homePathRecorded);

// The steps that cannot work with `rights`, in the order a user meets them;
// empty when nothing is missing.
std::vector<std::wstring> StepsThatCannotWork(const RunRights& rights);

// The status line and log text naming those steps; empty when nothing is
// missing.
std::wstring RightsNotice(const RunRights& rights);

}  // namespace tk::app
