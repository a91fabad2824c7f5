// Identification of the stub variants and their parameter routines.
//
// Each stub keeps its parameters either as immediates in its own code (the
// stub copy E) or in a small block of the image that an immediate of the
// stub points at (as an address, so the image base is subtracted). Values
// read are combined in 32-bit arithmetic with wrap-around, exactly as the
// stub computes them; only the image offsets that are read are bounded, in
// 64 bits, before each group of reads.
#include "unpack/lzmastub/lzma_stub_variants.h"

#include "unpack/lzmastub/stub_checksum.h"

namespace tk {
namespace {

// Reads u32 values from the image at offsets a routine has bounded with
// Need(). A read outside the image (which a routine's bounds rule out)
// still fails the routine rather than yielding a value.
class ParamReader {
 public:
  explicit ParamReader(ByteView image) : image_(image) {}

  // True when the `length` bytes at base + offset lie inside the image.
  bool Need(uint64_t base, uint64_t length) const { return base + length <= image_.size(); }

  uint32_t U32(uint64_t base, uint64_t offset = 0) {
    const uint64_t at = base + offset;
    const std::optional<uint32_t> v = at <= image_.size() ? image_.U32At(static_cast<size_t>(at)) : std::nullopt;
    if (!v) {
      failed_ = true;
      return 0;
    }
    return *v;
  }

  bool ok() const { return !failed_; }

 private:
  ByteView image_;
  bool failed_ = false;
};

constexpr int32_t kPlainFilterAddend = -4;

// Rows 2 and 3 differ only in where the stub keeps marker and high byte.
template <size_t kMarkerOffset, size_t kHighByteOffset>
bool ReadStubParamsCOrD(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params) {
  if (image.empty()) return false;
  ParamReader r(image);
  const uint32_t ib = stub.imageBase;
  const uint32_t o = stub.E32<1>() - ib;
  if (!r.Need(o, 12)) return false;
  params.sourceRva = r.U32(o, 4) - ib;
  params.destRva = r.U32(o, 8) - ib;
  if (!r.Need(o, 48)) return false;
  params.filterAddend = kPlainFilterAddend;
  params.destSize = r.U32(o, 40) - params.destRva - ib;
  params.callCount = r.U32(o, 44) - 1;
  params.marker = stub.E8<kMarkerOffset>();
  params.highByte = stub.E8<kHighByteOffset>();
  return r.ok();
}

}  // namespace

bool ReadStubParamsA(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params) {
  if (image.empty()) return false;
  ParamReader r(image);
  const uint32_t ib = stub.imageBase;
  const uint32_t o = stub.E32<1>() - ib;
  if (!r.Need(o, 12)) return false;
  params.sourceRva = r.U32(o, 8) - ib;
  const uint32_t k = r.U32(o, 4) * 4 + 12;
  if (!r.Need(uint64_t{o} + k, 4)) return false;
  const uint32_t o2 = o + k;
  params.destRva = r.U32(o2) - ib;
  if (!r.Need(o2, 56)) return false;
  params.filterAddend = static_cast<int32_t>(r.U32(o2, 32) - params.destRva - ib);
  params.destSize = r.U32(o2, 48) - params.destRva - ib;
  params.callCount = r.U32(o2, 52);
  params.marker = stub.E8<0x191>();
  params.highByte = stub.E8<0x195>();
  return r.ok();
}

bool ReadStubParamsB(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params) {
  if (image.empty()) return false;
  ParamReader r(image);
  const uint32_t ib = stub.imageBase;
  const uint32_t o = stub.E32<3>() - ib + 4;
  if (!r.Need(o, 4)) return false;
  params.sourceRva = r.U32(o) - ib;
  const uint32_t o2 = o + 4 * uint32_t{stub.E8<1>()} + 4;
  if (!r.Need(o2, 4)) return false;
  params.destRva = r.U32(o2) - ib;
  if (!r.Need(o2, 40)) return false;
  params.filterAddend = kPlainFilterAddend;
  params.destSize = r.U32(o2, 32) - params.destRva - ib;
  params.callCount = r.U32(o2, 36);
  params.marker = stub.E8<0x19D>();
  params.highByte = stub.E8<0x1A1>();
  return r.ok();
}

bool ReadStubParamsC(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params) {
  return ReadStubParamsCOrD<0x1A8, 0x1AC>(image, stub, params);
}

bool ReadStubParamsD(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params) {
  return ReadStubParamsCOrD<0x1A9, 0x1AD>(image, stub, params);
}

bool ReadStubParamsE(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params) {
  if (image.empty()) return false;
  ParamReader r(image);
  const uint32_t ib = stub.imageBase;
  const uint32_t o = stub.E32<1>() - ib;
  if (!r.Need(o, 12)) return false;
  params.sourceRva = r.U32(o, 4) - ib;
  params.destRva = r.U32(o, 8) - ib;
  if (o < 24 || !r.Need(o, 16)) return false;
  params.destSize = r.U32(o - 24) - params.destRva - ib;
  params.filterAddend = kPlainFilterAddend;
  params.callCount = stub.E32<0x174>() - 1;
  params.marker = stub.E8<0x184>();
  params.highByte = stub.E8<0x188>();
  return r.ok();
}

bool ReadStubParamsF(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params) {
  if (image.empty()) return false;
  ParamReader r(image);
  const uint32_t ib = stub.imageBase;
  const uint32_t o = stub.E32<1>() - ib;
  if (!r.Need(o, 96)) return false;
  params.sourceRva = r.U32(o, 8) - ib;
  params.destRva = r.U32(o, 40) - ib;
  params.destSize = r.U32(o, 88) - params.destRva - ib;
  params.callCount = r.U32(o, 92);
  params.filterAddend = static_cast<int32_t>(r.U32(o, 72) - params.destRva - ib);
  params.marker = stub.E8<0x191>();
  params.highByte = stub.E8<0x195>();
  return r.ok();
}

bool ReadStubParamsG(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params) {
  if (image.empty()) return false;
  ParamReader r(image);
  const uint32_t ib = stub.imageBase;
  // The stub's distance back from its entry point to its parameter block;
  // 0 means this copy of the stub carries no parameters (the zero source
  // then fails the checks that follow).
  params.orMask = stub.E32<6>();
  if (params.orMask == 0) return true;
  const uint32_t o = stub.entryPoint - params.orMask + 22;
  if (!r.Need(o, 84)) return false;
  params.destRva = r.U32(o) - ib;
  params.sourceRva = r.U32(o, 76) - ib;
  params.filterAddend = static_cast<int32_t>(r.U32(o, 24) - params.destRva - ib);
  params.destSize = r.U32(o, 40) - params.destRva - ib;
  params.callCount = r.U32(o, 68);
  params.marker = stub.E8<0x1C1>();
  params.highByte = stub.E8<0x1C5>();
  return r.ok();
}

bool ReadStubParamsH(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params) {
  if (image.empty()) return false;
  ParamReader r(image);
  const uint32_t ib = stub.imageBase;
  const uint32_t o = stub.E32<1>() - ib;
  if (o >= 0x80000000u || !r.Need(o, 12)) return false;
  params.sourceRva = r.U32(o, 8) - ib;
  if (!r.Need(o, 44)) return false;
  params.destRva = r.U32(o, 40) - ib;
  if (!r.Need(o, 96)) return false;
  params.destSize = r.U32(o, 88) - params.destRva - ib;
  params.filterAddend = kPlainFilterAddend;
  const uint32_t count = r.U32(o, 92);
  params.callCount = count != 0 ? count - 1 : 0;
  params.marker = stub.E8<0x191>();
  params.highByte = stub.E8<0x195>();
  params.orMask = stub.E32<0x197>();
  return r.ok();
}

bool MatchesStubVariant(const LzmaStubVariant& variant, ByteView entryCode) {
  for (size_t c = 0; c < variant.checkCount; ++c) {
    const StubCheck& check = variant.checks[c];
    if (check.length == 0) {
      const std::optional<uint8_t> b = entryCode.U8At(check.offset);
      if (!b || *b != check.value) return false;
      continue;
    }
    const std::optional<ByteView> region = entryCode.Sub(check.offset, check.length);
    if (!region || StubChecksum(*region) != check.value) return false;
  }
  return true;
}

std::optional<size_t> IdentifyLzmaStubVariant(ByteView entryCode) {
  for (size_t row = 0; row < LzmaStubVariantTable.size(); ++row) {
    if (MatchesStubVariant(LzmaStubVariantTable[row], entryCode)) return row;
  }
  return std::nullopt;
}

}  // namespace tk
