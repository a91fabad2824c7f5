// The stored layout of a signature set: header fields, record flags and the
// opcodes of rule expressions. Shared by the reader, the writer, the source
// compiler and the matcher.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tk::sigformat {

constexpr uint32_t kMagic = 0x424C444Bu;  // "KDLB"
constexpr size_t kHeaderSize = 128;
constexpr size_t kHeaderWords = 32;

// Header fields, as indexes of 32-bit words.
constexpr size_t kMagicWord = 0;
constexpr size_t kTotalLengthWord = 5;
constexpr size_t kPatternAreaOffsetWord = 6;
constexpr size_t kPatternAreaLengthWord = 7;
constexpr size_t kPatternCountWord = 8;
constexpr size_t kRuleAreaOffsetWord = 9;
constexpr size_t kRuleAreaLengthWord = 10;
constexpr size_t kRuleCountWord = 11;
constexpr size_t kHeaderCrcWord = 29;
constexpr size_t kPatternAreaCrcWord = 30;
constexpr size_t kRuleAreaCrcWord = 31;
// The header CRC covers everything in front of it.
constexpr size_t kHeaderCrcCovers = kHeaderCrcWord * 4;

// Words the reader keeps but does not interpret: 1 to 4 and 12 to 28.
constexpr bool IsFreeHeaderWord(size_t word) {
  return (word >= 1 && word <= 4) || (word >= 12 && word <= 28);
}

// Pattern record: six fixed words, then the bytes.
constexpr size_t kPatternFixedSize = 24;
constexpr uint32_t kPatternBinary = 1;         // compare bytes, not text
constexpr uint32_t kPatternCaseSensitive = 2;  // text compared exactly
constexpr uint32_t kPatternUtf16 = 4;          // also the text's UTF-16 form
constexpr uint32_t kPatternMasked = 8;         // a mask follows the pattern bytes

// Rule record: id, flags, label length, label, expression length, expression.
constexpr size_t kRuleFixedSize = 16;
constexpr uint32_t kRuleCounted = 1;

// Expression opcodes (signed 32-bit).
constexpr int32_t kOpInt = 0;
constexpr int32_t kOpBool = 1;
constexpr int32_t kOpFloat = 2;
constexpr int32_t kOpDouble = 3;
constexpr int32_t kOpPattern = -2;
constexpr int32_t kOpRule = -1;
constexpr int32_t kOpSum = 32;
constexpr int32_t kOpDifference = 33;
constexpr int32_t kOpProduct = 34;
constexpr int32_t kOpQuotient = 35;
constexpr int32_t kOpPower = 36;
constexpr int32_t kOpRoot = 37;
constexpr int32_t kOpAnd = 38;
constexpr int32_t kOpOr = 39;
constexpr int32_t kOpNot = 40;
constexpr int32_t kOpXor = 41;
constexpr int32_t kOpMax = 42;
constexpr int32_t kOpMin = 43;
constexpr int32_t kOpGreater = 44;
constexpr int32_t kOpGreaterEqual = 45;
constexpr int32_t kOpEqual = 46;
constexpr int32_t kOpLessEqual = 47;
constexpr int32_t kOpLess = 48;
// An operator node: opcode, count byte, then the operands.
constexpr size_t kOperatorHeaderSize = 5;

// The resource numbers of the two shipped sets.
constexpr int kResourceSetA = 130;  // matched over top-bit-flipped bytes
constexpr int kResourceSetB = 131;  // matched over the bytes as read

}  // namespace tk::sigformat
