// The program's registry key: the home path the first start records, and
// the update server setting.
#pragma once

#include <string>

namespace tk::app {

// HKEY_LOCAL_MACHINE "SOFTWARE\Quentar\TarnKiller".
inline constexpr char kProgramKey[] = "SOFTWARE\\Quentar\\TarnKiller";

// Stores `path` as the value "Path" (REG_SZ, terminating zero included);
// failures are ignored.
void WriteHomePath(const std::string& path);
// The value "path", or empty when there is none.
std::string ReadHomePath();
// The value "UpdateServer" ("https://host[:port]" or "http://..."), or the
// built-in default when it is missing or names another scheme.
std::string ReadUpdateServer();

}  // namespace tk::app
