// The files a scan keeps from run to run (the list file and the file of
// restored hosts), for a front end that must tell them from the user's files
// and from the work files.
#pragma once

#include <string>
#include <vector>

#include "platform/file_system.h"

namespace tk {

// Their paths as the file service names them.
std::vector<std::string> ScanStateFiles(platform::FileSystem& files);

}  // namespace tk
