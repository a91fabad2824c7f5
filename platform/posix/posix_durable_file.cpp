// Host files through fopen and fsync.
#include <unistd.h>

#include "platform/durable_file.h"

namespace tk::platform {

std::FILE* OpenHostFile(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool SyncToDisk(std::FILE* file) { return std::fflush(file) == 0 && fsync(fileno(file)) == 0; }

}  // namespace tk::platform
