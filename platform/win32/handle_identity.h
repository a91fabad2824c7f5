// The identity of an open file (its volume, its index on it, its size and
// its last write), which a judged change compares before it acts.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

#include "platform/file_system.h"

namespace tk::platform::win32 {

inline std::optional<FileIdentity> IdentityOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
                      (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
                      static_cast<int64_t>((uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                           info.ftLastWriteTime.dwLowDateTime)};
}

}  // namespace tk::platform::win32
