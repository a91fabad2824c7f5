// The hosts this program has restored, remembered by size and checksum in a
// file beside the list file ("~QNTNHST.TXT" in the state folder).
//
// A path in the list file names a file the worm ran from. Once a walk has
// restored that file to its clean host, hashing the path again would teach
// the identification the host's size and checksum, and a later run would
// delete the host and every copy of it. Pairs found here are therefore kept
// out of the known-sample table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "scan/sample_pair.h"

namespace tk {

// The file grows by one short line per restored host and stops growing here.
inline constexpr uint64_t kMaxRestoredHostsFileSize = 1024 * 1024;

std::string RestoredHostsFileName(std::string_view stateFolder);

// Every pair in the file, one "size checksum" line each (decimal size, eight
// hexadecimal digits); lines that do not parse are passed over. Empty when
// there is no file.
std::vector<SamplePair> ReadRestoredHosts(platform::FileSystem& files);

// Appends one pair; false when the file cannot be written or is full.
bool RememberRestoredHost(platform::FileSystem& files, SamplePair host);

}  // namespace tk
