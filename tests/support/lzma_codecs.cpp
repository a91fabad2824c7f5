// Wrappers around liblzma's raw encoder and the LZMA SDK's encoder and decoder.
#include "tests/support/lzma_codecs.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>

extern "C" {
#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>
}

namespace tk::test {
namespace {

// A dictionary at least as large as the data, so every match stays in reach.
uint32_t DictionaryFor(size_t size) {
  // Starts at 64 KiB and doubles while smaller than the data, stopping at 64 MiB. For example,
  // 100000 bytes gives 131072, 10 bytes gives 65536, and data over 64 MiB still gets 64 MiB.
  uint32_t dict = 1u << 16;
  while (dict < size && dict < (1u << 26)) dict <<= 1;
  return dict;
}

// These match the shape of the SDK's ISzAlloc callbacks. A zero-size request returns null without
// calling malloc.
void* SdkAlloc(void*, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void SdkFree(void*, void* address) { std::free(address); }

}  // namespace

std::optional<std::vector<uint8_t>> EncodeLzmaWithLiblzma(std::span<const uint8_t> data, unsigned lc) {
  lzma_options_lzma options{};
  // lzma_lzma_preset returns nonzero for an unsupported preset. Level 6 fills every field, and
  // only lc, lp, pb and the dictionary size are replaced afterwards.
  if (lzma_lzma_preset(&options, 6) != 0) return std::nullopt;
  options.lc = lc;
  options.lp = 0;
  options.pb = 0;
  options.dict_size = DictionaryFor(data.size());
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) return std::nullopt;
  // Room for one and a half times the input plus 1024 bytes, e.g. 2524 for 1000 bytes. A stream
  // that would not fit makes the single LZMA_FINISH call stop short of LZMA_STREAM_END, so nothing
  // is returned.
  std::vector<uint8_t> out(data.size() + data.size() / 2 + 1024);
  stream.next_in = data.data();
  stream.avail_in = data.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
  // Read before lzma_end, which frees the encoder's state.
  const size_t written = out.size() - stream.avail_out;
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<std::vector<uint8_t>> EncodeLzmaWithSdk(std::span<const uint8_t> data, unsigned lc) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 9;
  props.lc = static_cast<int>(lc);
  props.lp = 0;
  props.pb = 0;
  props.dictSize = DictionaryFor(data.size());
  props.writeEndMark = 1;
  props.numThreads = 1;
  ISzAlloc alloc{SdkAlloc, SdkFree};

  std::vector<uint8_t> out(data.size() + data.size() / 2 + 1024);
  SizeT outSize = out.size();
  Byte header[LZMA_PROPS_SIZE];
  SizeT headerSize = LZMA_PROPS_SIZE;
  // The five-byte properties header goes to a separate buffer that is dropped, so the output holds
  // only the compressed data. The argument 1 requests the end marker.
  const SRes res = LzmaEncode(out.data(), &outSize, data.data(), data.size(), &props, header, &headerSize, 1,
                              nullptr, &alloc, &alloc);
  if (res != SZ_OK) return std::nullopt;
  out.resize(outSize);
  return out;
}

std::optional<std::vector<uint8_t>> EncodeLzma(std::span<const uint8_t> data, unsigned lc) {
  // liblzma's LZMA1 limits lc to 4, so larger values go to the SDK, which accepts up to 8.
  return lc <= 4 ? EncodeLzmaWithLiblzma(data, lc) : EncodeLzmaWithSdk(data, lc);
}

bool SdkDecodeResult::ranOutOfInput() const {
  // Either signal counts: an SZ_ERROR_INPUT_EOF result, or a status asking for more input.
  return result == SZ_ERROR_INPUT_EOF || status == LZMA_STATUS_NEEDS_MORE_INPUT;
}

SdkDecodeResult SdkDecodeInImage(std::span<uint8_t> image, size_t sourceOffset, size_t sourceLength,
                                 size_t destOffset, size_t destLength, unsigned lc) {
  // The image lacks the encoders' leading zero byte, so the byte before the source is zeroed and
  // decoding starts there. This is why inSize is sourceLength + 1.
  image[sourceOffset - 1] = 0;
  // The dictionary must cover the whole output, with 4096 as the floor, so a 1000-byte destination
  // still gets 4096.
  const uint32_t dict = static_cast<uint32_t>(std::max<size_t>(destLength, 4096));
  // Standard LZMA properties: one byte holding lc + 9 * lp + 45 * pb, which is just lc here since
  // lp and pb are 0, followed by the dictionary size in little-endian order.
  const Byte props[LZMA_PROPS_SIZE] = {static_cast<Byte>(lc), static_cast<Byte>(dict), static_cast<Byte>(dict >> 8),
                                       static_cast<Byte>(dict >> 16), static_cast<Byte>(dict >> 24)};
  ISzAlloc alloc{SdkAlloc, SdkFree};
  SizeT outSize = destLength;
  SizeT inSize = sourceLength + 1;
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  // LZMA_FINISH_ANY stops once destLength bytes are written, without requiring the end marker.
  // outSize and inSize come back as the bytes written and read.
  const SRes res = LzmaDecode(image.data() + destOffset, &outSize, image.data() + sourceOffset - 1, &inSize, props,
                              LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &alloc);
  return SdkDecodeResult{res, static_cast<int>(status), outSize};
}

}  // namespace tk::test
