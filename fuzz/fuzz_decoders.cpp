// The three stream decoders in place, as the unpackers run them: the stream
// and its destination in one buffer. The first input byte picks the decoder
// (NRV2B, NRV2D, NRV2E, aPLib, LZMA) and, for LZMA, the literal bits; the
// rest is the stream, followed by room for the output.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "unpack/fsg/aplib.h"
#include "unpack/lzmastub/lzma_decoder.h"
#include "unpack/upx/nrv.h"

namespace {

constexpr size_t kOutputRoom = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t choice = data[0];
  // One byte of padding first: the LZMA decoder refuses a source at offset 0.
  std::vector<uint8_t> buffer(1 + size - 1 + kOutputRoom, 0);
  std::copy(data + 1, data + size, buffer.begin() + 1);
  const size_t source = 1;
  const size_t streamLength = size - 1;
  const size_t destination = 1 + streamLength;
  switch (choice % 5) {
    case 0:
      tk::upx::DecodeNrv(tk::upx::NrvAlgorithm::k2B, buffer, source, destination);
      break;
    case 1:
      tk::upx::DecodeNrv(tk::upx::NrvAlgorithm::k2D, buffer, source, destination);
      break;
    case 2:
      tk::upx::DecodeNrv(tk::upx::NrvAlgorithm::k2E, buffer, source, destination);
      break;
    case 3: {
      tk::AplibStream stream = tk::AplibStream::At(source, destination);
      tk::DepackAplib(stream, buffer);
      break;
    }
    default:
      tk::DecodeLzmaStream(buffer, source, streamLength, destination, kOutputRoom, (choice / 5) % 10);
      break;
  }
  return 0;
}
