// Whole-file helpers over the FileSystem interface.
#include "platform/file_system.h"

#include <new>

namespace tk::platform {

ReadFailure ReadWholeFileChecked(FileSystem& fs, std::string_view path, std::vector<uint8_t>& buffer,
                                 uint64_t maxSize) {
  auto file = fs.Open(path, OpenMode::kRead);
  if (!file) return ReadFailure::kCannotOpen;
  auto length = file->Length();
  if (!length) return ReadFailure::kShortRead;
  if (*length > maxSize || *length > SIZE_MAX) return ReadFailure::kTooLarge;
  try {
    buffer.resize(static_cast<size_t>(*length));
  } catch (const std::bad_alloc&) {
    // Too large for the memory left: this file cannot be read, the caller
    // goes on with the next.
    std::vector<uint8_t>().swap(buffer);
    return ReadFailure::kTooLarge;
  }
  return file->Read(buffer) == buffer.size() ? ReadFailure::kNone : ReadFailure::kShortRead;
}

const char* ReadFailureText(ReadFailure failure) {
  switch (failure) {
    case ReadFailure::kNone: return "";
    case ReadFailure::kCannotOpen: return "cannot be opened for reading";
    case ReadFailure::kTooLarge: return "larger than the size limit";
    case ReadFailure::kShortRead: return "cannot be read";
  }
  return "";
}

bool ReadWholeFileInto(FileSystem& fs, std::string_view path, std::vector<uint8_t>& buffer,
                       uint64_t maxSize) {
  return ReadWholeFileChecked(fs, path, buffer, maxSize) == ReadFailure::kNone;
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
