// The POSIX text conversion: code page 936 to UTF-16 through iconv.
#pragma once

#include <iconv.h>

#include <mutex>

#include "platform/text_codec.h"

namespace tk::platform::posix {

class IconvTextCodec final : public TextCodec {
 public:
  // The replacement for an undecodable byte: code page 936's default
  // Unicode character (the katakana middle dot).
  static constexpr char16_t kReplacement = 0x30FB;

  IconvTextCodec();
  ~IconvTextCodec() override;
  IconvTextCodec(const IconvTextCodec&) = delete;
  IconvTextCodec& operator=(const IconvTextCodec&) = delete;

  // False when the C library has no converter for code page 936; every
  // conversion then fails.
  bool available() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

  size_t AnsiToUtf16(std::span<const uint8_t> ansi, std::span<char16_t> out) override;

 private:
  iconv_t handle_;
  std::mutex mutex_;  // an iconv descriptor carries shift state
};

}  // namespace tk::platform::posix
