// Random access to the bytes of one file, so that parsers read only the parts
// they need: a memory view in tests and for data already read, an open file
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_view.h"
#include "platform/file_system.h"

namespace tk {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Fills `out` from `offset`; false, with `out` unspecified, unless every
  // byte lies inside the source and could be read.
  virtual bool ReadAt(uint64_t offset, std::span<uint8_t> out) = 0;

  // Reads the part of [offset, offset + out.size()) that lies inside the
  // source and zero-fills the rest, also for a negative offset; returns the
  // number of bytes that came from the source.
  size_t ReadZeroFilled(int64_t offset, std::span<uint8_t> out);
  // `length` bytes at `offset`, or nothing when they do not all lie inside
  // or no buffer of that size can be had.
  std::optional<std::vector<uint8_t>> ReadVector(uint64_t offset, uint64_t length);
  // Every byte of the source, when it is held in memory: read in place
  // instead of copied out.
  virtual std::optional<ByteView> InMemory() const { return std::nullopt; }
};

class ViewSource final : public ByteSource {
 public:
  explicit ViewSource(ByteView bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t offset, std::span<uint8_t> out) override;
  std::optional<ByteView> InMemory() const override { return bytes_; }

 private:
  ByteView bytes_;
};

// Reads an open file by position; its length is taken once, on construction.
class FileSource final : public ByteSource {
 public:
  // Nothing when the file cannot be opened for reading or its length taken.
  static std::optional<FileSource> Open(platform::FileSystem& fs, std::string_view path);

  uint64_t size() const override { return size_; }
  bool ReadAt(uint64_t offset, std::span<uint8_t> out) override;
  // The identity of the file read, for a change decided on its bytes.
  std::optional<platform::FileIdentity> Identity() { return file_->Identity(); }

 private:
  FileSource(std::unique_ptr<platform::File> file, uint64_t size) : file_(std::move(file)), size_(size) {}

  std::unique_ptr<platform::File> file_;
  uint64_t size_ = 0;
};

}  // namespace tk
