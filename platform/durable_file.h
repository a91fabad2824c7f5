// Host files opened by their std::filesystem path (wide on Windows), and
// pushing a written file's bytes to the disk, so that a record that has been
// written stays written when the machine stops.
#pragma once

#include <cstdio>
#include <filesystem>

namespace tk::platform {

// fopen by a path; null on failure.
std::FILE* OpenHostFile(const std::filesystem::path& path, const char* mode);

// Flushes the stream's buffer and asks the system to write the file's data
// to the disk; false when either fails.
bool SyncToDisk(std::FILE* file);

}  // namespace tk::platform
