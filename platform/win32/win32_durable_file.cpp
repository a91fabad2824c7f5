// Host files through the C runtime's wide fopen and commit (FlushFileBuffers).
#include <io.h>

#include <string>

#include "platform/durable_file.h"

namespace tk::platform {

std::FILE* OpenHostFile(const std::filesystem::path& path, const char* mode) {
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(path.c_str(), wideMode.c_str());
}

bool SyncToDisk(std::FILE* file) { return std::fflush(file) == 0 && _commit(_fileno(file)) == 0; }

}  // namespace tk::platform
