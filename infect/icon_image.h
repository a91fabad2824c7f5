// One icon image (the bitmap of an icon resource) and its single-image ICO form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/byte_view.h"
#include "platform/file_system.h"

namespace tk {

class IconImage {
 public:
  // Size of the ICO header (6-byte file header and one 16-byte entry).
  static constexpr size_t kIcoHeaderSize = 22;

  // Takes a copy of the resource bytes when they hold the whole image their
  // bitmap header declares; 1 on success. On 0 the image is left empty.
  // While held, the height field of the copy is half the stored value (the
  // stored one counts colour bitmap and mask together).
  int Parse(ByteView bytes);

  bool empty() const { return data_.empty(); }
  size_t length() const { return data_.size(); }
  // The held copy, height field halved.
  ByteView data() const { return ByteView(data_.data(), data_.size()); }
  // 2^bit count for 8 bits or fewer, else 0.
  uint32_t paletteEntryCount() const { return paletteEntryCount_; }

  // The ICO file: 22 header bytes, then the image with its height field
  // doubled again. Empty for an empty image.
  std::vector<uint8_t> IcoBytes() const;
  // Writes IcoBytes() to an open file; 1 when every byte was written.
  int WriteIco(platform::File& file) const;
  // Creates or truncates `path` and writes the ICO there; 1 when every byte
  // was written. May leave a partly written file behind on 0.
  int WriteIco(platform::FileSystem& fs, std::string_view path) const;

 private:
  std::vector<uint8_t> data_;
  uint32_t paletteEntryCount_ = 0;
};

}  // namespace tk
