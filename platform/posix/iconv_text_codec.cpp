// Code page 936 to UTF-16 through iconv, one character at a time so that an
// undecodable byte can be replaced and the rest of the text still converted.
#include "platform/posix/iconv_text_codec.h"

#include <cerrno>

namespace tk::platform::posix {
namespace {

iconv_t OpenCodePage936() {
  // glibc knows the code page under both names; other C libraries may know one.
  for (const char* name : {"CP936", "GBK"}) {
    iconv_t handle = iconv_open("UTF-16LE", name);
    if (handle != reinterpret_cast<iconv_t>(-1)) return handle;
  }
  return reinterpret_cast<iconv_t>(-1);
}

}  // namespace

IconvTextCodec::IconvTextCodec() : handle_(OpenCodePage936()) {}

IconvTextCodec::~IconvTextCodec() {
  if (available()) iconv_close(handle_);
}

size_t IconvTextCodec::AnsiToUtf16(std::span<const uint8_t> ansi, std::span<char16_t> out) {
  if (!available() || ansi.empty()) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  size_t written = 0;
  size_t pos = 0;
  while (pos < ansi.size()) {
    if (written == out.size()) return 0;  // the whole text must fit
    // A character of code page 936 is one or two bytes.
    size_t width = (ansi[pos] >= 0x81 && ansi[pos] <= 0xFE && pos + 1 < ansi.size()) ? 2 : 1;
    char in[2] = {static_cast<char>(ansi[pos]), width == 2 ? static_cast<char>(ansi[pos + 1]) : '\0'};
    unsigned char units[8];
    char* inPtr = in;
    size_t inLeft = width;
    char* outPtr = reinterpret_cast<char*>(units);
    size_t outLeft = sizeof(units);
    iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    size_t rc = iconv(handle_, &inPtr, &inLeft, &outPtr, &outLeft);
    size_t produced = sizeof(units) - outLeft;
    if (rc == static_cast<size_t>(-1) || inLeft != 0 || produced != 2) {
      // Not a character of the code page (or one outside the basic plane,
      // which code page 936 does not have): one replacement for this byte.
      out[written++] = kReplacement;
      pos += 1;
      continue;
    }
    out[written++] = static_cast<char16_t>(units[0] | (units[1] << 8));
    pos += width;
  }
  return written;
}

}  // namespace tk::platform::posix
