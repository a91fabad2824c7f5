// Whole-file helpers over the FileSystem interface.
#include "platform/file_system.h"

#include <new>

namespace tk::platform {

bool ReadWholeFileInto(FileSystem& fs, std::string_view path, std::vector<uint8_t>& buffer,
                       uint64_t maxSize) {
  auto file = fs.Open(path, OpenMode::kRead);
  if (!file) return false;
  auto length = file->Length();
  if (!length || *length > maxSize || *length > SIZE_MAX) return false;
  try {
    buffer.resize(static_cast<size_t>(*length));
  } catch (const std::bad_alloc&) {
    // Too large for the memory left: this file cannot be read, the caller
    // goes on with the next.
    std::vector<uint8_t>().swap(buffer);
    return false;
  }
  return file->Read(buffer) == buffer.size();
}

std::optional<std::vector<uint8_t>> ReadWholeFile(FileSystem& fs, std::string_view path,
                                                  uint64_t maxSize) {
  std::vector<uint8_t> buffer;
  if (!ReadWholeFileInto(fs, path, buffer, maxSize)) return std::nullopt;
  return buffer;
}

bool WriteWholeFile(FileSystem& fs, std::string_view path, std::span<const uint8_t> bytes) {
  auto file = fs.Open(path, OpenMode::kWriteTruncate);
  return file && file->Write(bytes) == bytes.size();
}

}  // namespace tk::platform
