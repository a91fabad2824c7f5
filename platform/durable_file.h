// Host files opened by their std::filesystem path (wide on Windows), pushing
// a written file's bytes to the disk, so that a record that has been written
// stays written when the machine stops, and folders that only the machine's
// administrators may read.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace tk::platform {

// fopen by a path; null on failure.
std::FILE* OpenHostFile(const std::filesystem::path& path, const char* mode);

// Flushes the stream's buffer and asks the system to write the file's data
// to the disk; false when either fails.
bool SyncToDisk(std::FILE* file);

// Makes `folder` (and the folders above it) when it is missing, and leaves it
// to the administrators alone: mode 0700 on POSIX hosts; on Windows an access
// list of its own, not inherited, granting full access to the Administrators
// group and SYSTEM and nobody else, which the files inside inherit. False,
// with the reason in `error`, when the folder cannot be made or restricted;
// on POSIX hosts also when it belongs to another user or is reached through
// a link another user made (see posix/private_folder.h).
bool MakePrivateFolder(const std::filesystem::path& folder, std::string* error);

}  // namespace tk::platform
