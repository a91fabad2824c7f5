// The files a scan keeps from run to run in the state folder (the list file,
// the samples found and the restored hosts): their paths, for a front end
// that must tell them from the user's files and from the work files, and the
// one way each is rewritten whole.
//
// Runs that share the state folder take the run lock
// (platform/work_folder_lock.h) before they read any of them, so each run's read,
// merge and write of a file is whole; appends are one append-mode write each
// (FileSystem::Append), and a rewrite goes through a sibling no other writer
// uses, so even a writer that holds no lock neither tears a line nor renames
// another's half-written file into place.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace tk {

// Their paths as the file service names them.
std::vector<std::string> ScanStateFiles(platform::FileSystem& files);

// Writes `bytes` to a new sibling of `path` named for this write alone
// ("<path>.<six digits>.tk~"), then renames it over `path` in one step;
// false, with `path` left as it was and the sibling removed, when that fails.
bool RewriteStateFile(platform::FileSystem& files, const std::string& path, std::span<const uint8_t> bytes);

}  // namespace tk
