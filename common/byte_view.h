// Bounds-checked little-endian views over untrusted bytes.
//
// Every parser reads file data through these types: an offset taken from a
// file is tested with Fits() on integers before any pointer is formed, and a
// failed read is an empty optional, never a silent zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace tk {

// True when [off, off + len) lies inside a buffer of `size` bytes.
// The subtraction stays on the right-hand side so nothing can overflow.
constexpr bool Fits(size_t size, size_t off, size_t len) {
  return off <= size && len <= size - off;
}

class ByteView {
 public:
  constexpr ByteView() = default;
  constexpr ByteView(const uint8_t* data, size_t size) : bytes_(data, size) {}
  constexpr ByteView(std::span<const uint8_t> bytes) : bytes_(bytes) {}  // NOLINT: implicit by design

  constexpr const uint8_t* data() const { return bytes_.data(); }
  constexpr size_t size() const { return bytes_.size(); }
  constexpr bool empty() const { return bytes_.empty(); }
  constexpr auto begin() const { return bytes_.begin(); }
  constexpr auto end() const { return bytes_.end(); }
  constexpr std::span<const uint8_t> span() const { return bytes_; }

  constexpr bool Contains(size_t off, size_t len) const { return Fits(size(), off, len); }

  // The slice [off, off + len), or nothing when it does not lie inside.
  constexpr std::optional<ByteView> Sub(size_t off, size_t len) const {
    if (!Contains(off, len)) return std::nullopt;
    return ByteView(bytes_.subspan(off, len));
  }
  // Everything from off to the end; nothing when off is past the end.
  constexpr std::optional<ByteView> From(size_t off) const {
    if (off > size()) return std::nullopt;
    return ByteView(bytes_.subspan(off));
  }

  std::optional<uint8_t> U8At(size_t off) const {
    if (!Contains(off, 1)) return std::nullopt;
    return bytes_[off];
  }
  std::optional<uint16_t> U16At(size_t off) const {
    if (!Contains(off, 2)) return std::nullopt;
    return static_cast<uint16_t>(bytes_[off] | (bytes_[off + 1] << 8));
  }
  std::optional<uint32_t> U32At(size_t off) const {
    if (!Contains(off, 4)) return std::nullopt;
    return static_cast<uint32_t>(bytes_[off]) | (static_cast<uint32_t>(bytes_[off + 1]) << 8) |
           (static_cast<uint32_t>(bytes_[off + 2]) << 16) |
           (static_cast<uint32_t>(bytes_[off + 3]) << 24);
  }
  // True when the bytes at off equal `expected`.
  bool EqualsAt(size_t off, std::span<const uint8_t> expected) const {
    return Contains(off, expected.size()) &&
           (expected.empty() || std::memcmp(bytes_.data() + off, expected.data(), expected.size()) == 0);
  }
  bool EqualsAt(size_t off, std::string_view expected) const {
    return EqualsAt(off, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(expected.data()),
                                                  expected.size()));
  }

 private:
  std::span<const uint8_t> bytes_;
};

// A cursor over a ByteView with a sticky error, for decoding records field by
// field: after the first failed read every later read fails too, so a caller
// may read a whole record and test ok() once.
class ByteReader {
 public:
  explicit ByteReader(ByteView view, size_t offset = 0) : view_(view), offset_(offset) {
    if (offset > view.size()) failed_ = true;
  }

  bool ok() const { return !failed_; }
  size_t offset() const { return offset_; }
  size_t remaining() const { return failed_ ? 0 : view_.size() - offset_; }

  uint8_t U8() { return Take<uint8_t>(view_.U8At(offset_), 1); }
  uint16_t U16() { return Take<uint16_t>(view_.U16At(offset_), 2); }
  uint32_t U32() { return Take<uint32_t>(view_.U32At(offset_), 4); }
  std::optional<ByteView> Bytes(size_t len) {
    if (failed_) return std::nullopt;
    auto sub = view_.Sub(offset_, len);
    if (!sub) {
      failed_ = true;
      return std::nullopt;
    }
    offset_ += len;
    return sub;
  }
  void Skip(size_t len) {
    if (failed_ || !view_.Contains(offset_, len)) {
      failed_ = true;
      return;
    }
    offset_ += len;
  }

 private:
  template <typename T>
  T Take(std::optional<T> value, size_t width) {
    if (failed_ || !value) {
      failed_ = true;
      return 0;
    }
    offset_ += width;
    return *value;
  }

  ByteView view_;
  size_t offset_ = 0;
  bool failed_ = false;
};

// Little-endian stores into a mutable buffer, bounds-checked the same way.
inline bool PutU16(std::span<uint8_t> out, size_t off, uint16_t value) {
  if (!Fits(out.size(), off, 2)) return false;
  out[off] = static_cast<uint8_t>(value);
  out[off + 1] = static_cast<uint8_t>(value >> 8);
  return true;
}
inline bool PutU32(std::span<uint8_t> out, size_t off, uint32_t value) {
  if (!Fits(out.size(), off, 4)) return false;
  for (size_t i = 0; i < 4; ++i) out[off + i] = static_cast<uint8_t>(value >> (8 * i));
  return true;
}

inline ByteView AsBytes(std::string_view text) {
  return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace tk
