// The wildcard byte-pattern search used to read packer stubs.
#include "unpack/find_pattern.h"

#include <cstring>

namespace tk {

bool BytePattern::MatchesAt(ByteView buffer, size_t offset) const {
  if (!buffer.Contains(offset, length_)) return false;
  const uint8_t* at = buffer.data() + offset;
  for (size_t i = 0; i < length_; ++i) {
    if (literal_[i] && at[i] != bytes_[i]) return false;
  }
  return true;
}

std::optional<size_t> FindPattern(const BytePattern& pattern, ByteView buffer, size_t start, size_t end) {
  const size_t length = pattern.size();
  if (length > buffer.size()) return std::nullopt;
  // The last offset at which the whole pattern still fits in the buffer.
  const size_t lastFit = buffer.size() - length;
  if (end > lastFit + 1) end = lastFit + 1;
  if (start >= end) return std::nullopt;

  if (pattern.anchor_ == length) return start;  // only wildcards: matches anywhere it fits
  // Anchor on the first literal byte with memchr, then compare the rest.
  const uint8_t anchorByte = pattern.bytes_[pattern.anchor_];
  const uint8_t* data = buffer.data();
  size_t candidate = start;
  while (candidate < end) {
    const void* hit = std::memchr(data + candidate + pattern.anchor_, anchorByte, end - candidate);
    if (hit == nullptr) return std::nullopt;
    candidate = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data) - pattern.anchor_;
    if (pattern.MatchesAt(buffer, candidate)) return candidate;
    ++candidate;
  }
  return std::nullopt;
}

std::optional<size_t> FindPattern(std::string_view pattern, ByteView buffer, size_t start, size_t end) {
  const auto compiled = BytePattern::Parse(pattern);
  if (!compiled) return std::nullopt;
  return FindPattern(*compiled, buffer, start, end);
}

}  // namespace tk
