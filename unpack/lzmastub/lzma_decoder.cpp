// LZMA1 decoding in place, written from the published algorithm.
//
// The stream is a sequence of packets, each coded with adaptive binary
// probabilities through a range coder: a literal byte (coded with 0x300
// probabilities per literal context, the top lc bits of the previous byte,
// and "matched" against the byte at the last distance after a match), a match
// (length, then a distance through a 6-bit slot, reverse-coded low bits or
// direct bits plus 4 alignment bits), or a repeat of one of the last four
// distances (a one-byte "short repeat" included). A 12-value state remembers
// the kinds of the last packets. With lp and pb 0 every position uses
// position state 0.
//
// Everything works on indices into the one image buffer: input bytes are
// fetched from it only when the range coder needs them and output bytes are
// stored as they are produced. Output indices are tested against the
// destination before each store or copy; input reads are bounded a whole
// packet at a time while the input's end is far (no packet reads more than
// kMaxPacketInput bytes), and one by one near it.
#include "unpack/lzmastub/lzma_decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "common/byte_view.h"

namespace tk {
namespace {

constexpr uint32_t kTopValue = 1u << 24;
constexpr unsigned kNumBitModelBits = 11;
constexpr uint32_t kBitModelTotal = 1u << kNumBitModelBits;
constexpr unsigned kNumMoveBits = 5;
constexpr uint16_t kProbInit = kBitModelTotal / 2;

constexpr uint32_t kNumStates = 12;
constexpr uint32_t kNumLitStates = 7;  // states below this follow a literal
constexpr uint32_t kPosStatesMax = 16;  // slots per state as in the usual table; only 0 is used
constexpr uint32_t kNumLenToPosStates = 4;
constexpr uint32_t kNumPosSlotBits = 6;
constexpr uint32_t kStartPosModelIndex = 4;
constexpr uint32_t kEndPosModelIndex = 14;
constexpr uint32_t kNumFullDistances = 1u << (kEndPosModelIndex >> 1);
constexpr uint32_t kNumAlignBits = 4;
constexpr uint32_t kMatchMinLen = 2;
constexpr uint32_t kEndMarkerDistance = 0xFFFFFFFF;

// Length coder: two choice bits, 8 low and 8 mid lengths per position state, 256 high lengths.
constexpr size_t kLenChoice = 0;
constexpr size_t kLenChoice2 = 1;
constexpr size_t kLenLow = 2;
constexpr size_t kLenMid = kLenLow + kPosStatesMax * 8;
constexpr size_t kLenHigh = kLenMid + kPosStatesMax * 8;
constexpr size_t kLenCoderSize = kLenHigh + 256;

// The probability table, laid out as the usual decoders lay it out, so its
// size is 1846 + 0x300 << lc entries.
constexpr size_t kIsMatch = 0;
constexpr size_t kIsRep = kIsMatch + kNumStates * kPosStatesMax;
constexpr size_t kIsRepG0 = kIsRep + kNumStates;
constexpr size_t kIsRepG1 = kIsRepG0 + kNumStates;
constexpr size_t kIsRepG2 = kIsRepG1 + kNumStates;
constexpr size_t kIsRep0Long = kIsRepG2 + kNumStates;
constexpr size_t kPosSlot = kIsRep0Long + kNumStates * kPosStatesMax;
constexpr size_t kSpecPos = kPosSlot + (kNumLenToPosStates << kNumPosSlotBits);
constexpr size_t kAlign = kSpecPos + kNumFullDistances - kEndPosModelIndex;
constexpr size_t kLenCoder = kAlign + (1u << kNumAlignBits);
constexpr size_t kRepLenCoder = kLenCoder + kLenCoderSize;
constexpr size_t kLiteral = kRepLenCoder + kLenCoderSize;
constexpr size_t kLiteralCoderSize = 0x300;
static_assert(kLiteral == 1846);

// The most input bytes one packet can take: each decoded bit normalizes at
// most once, reading at most one byte, and the longest packet (a match with
// the longest length and distance codes) decodes 1 + 1 + 10 + 6 + 26 + 4 =
// 48 bits.
constexpr size_t kMaxPacketInput = 64;

// The image and the two regions, fixed for one call.
struct Regions {
  uint8_t* base = nullptr;
  size_t inEnd = 0;
  size_t outBegin = 0;
  size_t outEnd = 0;
  unsigned lc = 0;
  uint16_t* probs = nullptr;
};

// The coder's state, handed from the first phase to the second.
struct CoderState {
  size_t in = 0;
  size_t out = 0;
  uint32_t range = 0xFFFFFFFF;
  uint32_t code = 0;
  uint32_t state = 0;
  uint32_t rep0 = 0, rep1 = 0, rep2 = 0, rep3 = 0;
};

enum class Stop {
  kNearInputEnd,  // fewer than kMaxPacketInput input bytes are left
  kFinished,      // the destination is full or the end marker was met
  kFailed,        // a bad distance, or the input ran out
};

// Decodes packets until the destination is full or a stop. With kNearEnd
// false, every packet starts only while kMaxPacketInput input bytes remain,
// which bounds all its reads; with kNearEnd true, each read is tested, and
// past the end it yields 0xFF, the packet is finished and decoding stops.
// All state lives in locals here so that the stores into the image (which
// may alias anything a uint8_t pointer reaches) do not force it to memory.
template <bool kNearEnd>
Stop DecodePackets(const Regions& r, CoderState& s) {
  uint8_t* const base = r.base;
  uint16_t* const probs = r.probs;
  const size_t inEnd = r.inEnd;
  const size_t outBegin = r.outBegin;
  const size_t outEnd = r.outEnd;
  const unsigned literalShift = 8 - r.lc;

  size_t in = s.in;
  size_t out = s.out;
  uint32_t range = s.range;
  uint32_t code = s.code;
  uint32_t state = s.state;
  uint32_t rep0 = s.rep0, rep1 = s.rep1, rep2 = s.rep2, rep3 = s.rep3;
  bool exhausted = false;

  auto leave = [&](Stop stop) {
    s = CoderState{in, out, range, code, state, rep0, rep1, rep2, rep3};
    return stop;
  };
  auto nextByte = [&]() -> uint32_t {
    if constexpr (kNearEnd) {
      if (in < inEnd) return base[in++];
      exhausted = true;
      return 0xFF;
    } else {
      return base[in++];  // in + kMaxPacketInput <= inEnd at the packet's start
    }
  };
  auto normalize = [&] {
    if (range < kTopValue) {
      range <<= 8;
      code = (code << 8) | nextByte();
    }
  };
  auto bit = [&](uint16_t& prob) -> uint32_t {
    normalize();
    const uint32_t p = prob;
    const uint32_t bound = (range >> kNumBitModelBits) * p;
    if (code < bound) {
      range = bound;
      prob = static_cast<uint16_t>(p + ((kBitModelTotal - p) >> kNumMoveBits));
      return 0;
    }
    range -= bound;
    code -= bound;
    prob = static_cast<uint16_t>(p - (p >> kNumMoveBits));
    return 1;
  };
  auto tree = [&](uint16_t* p, unsigned numBits) -> uint32_t {
    uint32_t m = 1;
    for (unsigned i = 0; i < numBits; ++i) m = (m << 1) | bit(p[m]);
    return m - (1u << numBits);
  };
  auto reverseTree = [&](uint16_t* p, unsigned numBits) -> uint32_t {
    uint32_t m = 1;
    uint32_t symbol = 0;
    for (unsigned i = 0; i < numBits; ++i) {
      const uint32_t b = bit(p[m]);
      m = (m << 1) | b;
      symbol |= b << i;
    }
    return symbol;
  };
  auto length = [&](uint16_t* p) -> uint32_t {
    if (bit(p[kLenChoice]) == 0) return tree(p + kLenLow, 3);
    if (bit(p[kLenChoice2]) == 0) return 8 + tree(p + kLenMid, 3);
    return 16 + tree(p + kLenHigh, 8);
  };
  auto distance = [&](uint32_t len) -> uint32_t {
    const uint32_t lenState = std::min<uint32_t>(len, kNumLenToPosStates - 1);
    const uint32_t posSlot = tree(probs + kPosSlot + (lenState << kNumPosSlotBits), kNumPosSlotBits);
    if (posSlot < kStartPosModelIndex) return posSlot;
    const unsigned numDirect = (posSlot >> 1) - 1;
    uint32_t dist = (2 | (posSlot & 1)) << numDirect;
    if (posSlot < kEndPosModelIndex) return dist + reverseTree(probs + kSpecPos + dist - posSlot - 1, numDirect);
    uint32_t direct = 0;
    for (unsigned i = numDirect - kNumAlignBits; i > 0; --i) {
      normalize();
      range >>= 1;
      code -= range;
      const uint32_t borrow = 0 - (code >> 31);  // all ones when code was below range
      code += range & borrow;
      direct = (direct << 1) + (borrow + 1);
    }
    dist += direct << kNumAlignBits;
    return dist + reverseTree(probs + kAlign, kNumAlignBits);
  };

  while (out < outEnd) {
    if constexpr (!kNearEnd) {
      if (inEnd - in < kMaxPacketInput) return leave(Stop::kNearInputEnd);
    }
    const size_t produced = out - outBegin;
    if (bit(probs[kIsMatch + (state * kPosStatesMax)]) == 0) {
      // Literal; the first one uses context 0, never a byte before the output.
      uint16_t* lit = probs + kLiteral;
      if (produced != 0) lit += kLiteralCoderSize * (uint32_t{base[out - 1]} >> literalShift);
      uint32_t symbol = 1;
      if (state < kNumLitStates) {
        do symbol = (symbol << 1) | bit(lit[symbol]);
        while (symbol < 0x100);
      } else {
        if (rep0 >= produced) return leave(Stop::kFailed);
        uint32_t matchByte = base[out - rep0 - 1];
        uint32_t offset = 0x100;
        do {
          matchByte <<= 1;
          const uint32_t matchBit = matchByte & offset;
          const uint32_t b = bit(lit[offset + matchBit + symbol]);
          symbol = (symbol << 1) | b;
          offset &= b != 0 ? matchBit : ~matchBit;
        } while (symbol < 0x100);
      }
      base[out++] = static_cast<uint8_t>(symbol);
      state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
      if (kNearEnd && exhausted) return leave(Stop::kFailed);
      continue;
    }

    uint32_t len;
    if (bit(probs[kIsRep + state]) != 0) {
      if (produced == 0) return leave(Stop::kFailed);
      if (bit(probs[kIsRepG0 + state]) == 0) {
        if (bit(probs[kIsRep0Long + (state * kPosStatesMax)]) == 0) {
          // Short repeat: one byte at the last distance.
          if (rep0 >= produced) return leave(Stop::kFailed);
          base[out] = base[out - rep0 - 1];
          ++out;
          state = state < kNumLitStates ? 9 : 11;
          if (kNearEnd && exhausted) return leave(Stop::kFailed);
          continue;
        }
      } else {
        uint32_t dist;
        if (bit(probs[kIsRepG1 + state]) == 0) {
          dist = rep1;
        } else {
          if (bit(probs[kIsRepG2 + state]) == 0) {
            dist = rep2;
          } else {
            dist = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = dist;
      }
      len = length(probs + kRepLenCoder);
      state = state < kNumLitStates ? 8 : 11;
    } else {
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      len = length(probs + kLenCoder);
      state = state < kNumLitStates ? 7 : 10;
      rep0 = distance(len);
      if (rep0 == kEndMarkerDistance) return leave(kNearEnd && exhausted ? Stop::kFailed : Stop::kFinished);
    }
    if (rep0 >= produced) return leave(Stop::kFailed);

    // Copy the match, cut at the end of the destination. A source that lies
    // at least the copy's length behind cannot see its own output.
    const size_t count = std::min<size_t>(len + kMatchMinLen, outEnd - out);
    const size_t from = out - rep0 - 1;
    if (rep0 + 1 >= count) {
      std::memcpy(base + out, base + from, count);
    } else {
      for (size_t k = 0; k < count; ++k) base[out + k] = base[from + k];
    }
    out += count;
    if (kNearEnd && exhausted) return leave(Stop::kFailed);
  }
  return leave(Stop::kFinished);
}

}  // namespace

size_t DecodeLzmaStream(std::span<uint8_t> image, size_t sourceOffset, size_t sourceLength, size_t destOffset,
                        size_t destLength, unsigned lc) {
  if (image.empty() || sourceLength == 0 || destLength == 0 || lc > kLzmaMaxLiteralBits) return 0;
  if (sourceOffset == 0 || !Fits(image.size(), sourceOffset, sourceLength)) return 0;
  if (!Fits(image.size(), destOffset, destLength)) return 0;

  image[sourceOffset - 1] = 0;

  const size_t probCount = kLiteral + (kLiteralCoderSize << lc);
  std::unique_ptr<uint16_t[]> probs(new (std::nothrow) uint16_t[probCount]);
  if (!probs) return 0;
  std::fill_n(probs.get(), probCount, kProbInit);

  Regions regions;
  regions.base = image.data();
  regions.inEnd = sourceOffset + sourceLength;
  regions.outBegin = destOffset;
  regions.outEnd = destOffset + destLength;
  regions.lc = lc;
  regions.probs = probs.get();

  // The range coder starts from the five bytes at the stream's start
  // (sourceLength >= 1, so at least two of them lie in the region).
  CoderState state;
  state.in = sourceOffset - 1;
  state.out = destOffset;
  for (int i = 0; i < 5; ++i) {
    const uint32_t b = state.in < regions.inEnd ? image[state.in++] : 0xFF;
    state.code = (state.code << 8) | b;
  }
  if (sourceLength < 4) return 0;  // the input ran out before the first symbol

  Stop stop = DecodePackets<false>(regions, state);
  if (stop == Stop::kNearInputEnd) stop = DecodePackets<true>(regions, state);
  return stop == Stop::kFinished ? state.out - destOffset : 0;
}

}  // namespace tk
