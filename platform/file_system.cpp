// Whole-file helpers over the FileSystem interface.
#include "platform/file_system.h"

namespace tk::platform {

bool ReadWholeFileInto(FileSystem& fs, std::string_view path, std::vector<uint8_t>& buffer,
                       uint64_t maxSize) {
  auto file = fs.Open(path, OpenMode::kRead);
  if (!file) return false;
  auto length = file->Length();
  if (!length || *length > maxSize || *length > SIZE_MAX) return false;
  buffer.resize(static_cast<size_t>(*length));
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

bool FileSystem::WriteAndReplace(std::string_view staging, std::string_view target, std::span<const uint8_t> bytes) {
  auto file = Open(staging, OpenMode::kWriteNew);
  if (!file) return false;  // nothing of ours to remove
  const bool written = file->Write(bytes) == bytes.size();
  file.reset();
  if (written && Replace(staging, target)) return true;
  Remove(staging);
  return false;
}

}  // namespace tk::platform
