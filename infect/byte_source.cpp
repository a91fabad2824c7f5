// Positioned reads over a memory view or an open file.
#include "infect/byte_source.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace tk {

// Example with a 100-byte source and a 10-byte out: offset -4 gives skip 4 and begin 0, reads six
// bytes into out[4..9] and returns 6; offset 98 reads two bytes and leaves eight zeros.
size_t ByteSource::ReadZeroFilled(int64_t offset, std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), uint8_t{0});
  const uint64_t total = size();
  // The part of the request that lies inside [0, total), worked out on integers.
  int64_t skip = 0;
  if (offset < 0) {
    // Written as -(offset + 1) + 1 so that INT64_MIN negates without overflow; a request lying
    // wholly before 0, such as offset -10 with 10 bytes, reads nothing.
    if (static_cast<uint64_t>(-(offset + 1)) + 1 >= out.size()) return 0;
    skip = -offset;
  }
  const uint64_t begin = static_cast<uint64_t>(offset + skip);
  if (begin >= total) return 0;
  const size_t wanted = out.size() - static_cast<size_t>(skip);
  const size_t inside = static_cast<size_t>(std::min<uint64_t>(wanted, total - begin));
  if (!ReadAt(begin, out.subspan(static_cast<size_t>(skip), inside))) {
    // A failed read zeroes the whole buffer again, so callers never see partial source bytes and
    // get 0.
    std::fill(out.begin(), out.end(), uint8_t{0});
    return 0;
  }
  return inside;
}

std::optional<std::vector<uint8_t>> ByteSource::ReadVector(uint64_t offset, uint64_t length) {
  const uint64_t total = size();
  // Checked as length > total - offset so that offset + length cannot overflow.
  if (offset > total || length > total - offset) return std::nullopt;
  if (length > SIZE_MAX) return std::nullopt;
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // a buffer that cannot be had fails the read like a short one
  }
  if (!ReadAt(offset, bytes)) return std::nullopt;
  return bytes;
}

bool ViewSource::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  // The offset is compared with the size before the cast to size_t, so a 64-bit offset is never
  // truncated on a narrower size_t.
  if (offset > bytes_.size() || !bytes_.Contains(static_cast<size_t>(offset), out.size())) return false;
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return true;
}

std::optional<FileSource> FileSource::Open(platform::FileSystem& fs, std::string_view path) {
  if (path.empty()) return std::nullopt;
  auto file = fs.Open(path, platform::OpenMode::kRead);
  if (!file) return std::nullopt;
  auto length = file->Length();
  if (!length) return std::nullopt;
  return FileSource(std::move(file), *length);
}

bool FileSource::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  // Uses the same subtraction form as ReadVector; an empty read inside the file succeeds without
  // touching the file.
  if (offset > size_ || out.size() > size_ - offset) return false;
  if (out.empty()) return true;
  return file_->Seek(offset) && file_->Read(out) == out.size();
}

}  // namespace tk
