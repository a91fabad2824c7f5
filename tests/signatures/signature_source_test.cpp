// The signature source language: what it compiles to, its error messages,
// and the round trip through the dump.
#include "signatures/signature_source.h"

#include <gtest/gtest.h>

#include "signatures/signature_dump.h"
#include "signatures/signature_format.h"
#include "tests/support/signature_sets.h"

namespace tk {
namespace {

using namespace sigformat;
using Bytes = std::vector<uint8_t>;

TEST(SignatureSourceTest, PatternsCompileToRecords) {
  SourceError error;
  auto contents = CompileSignatureSource(R"(
# a comment
pattern 0x10 mz = hex "4D5A ?? 9? ?F 33/0F"   # wildcards and a byte mask
pattern 2 "two words" = text "Ab\x00\"" nocase utf16
pattern 3 = text "cs" spare 5 6
pattern 4 = text "m" mask "7F"
header 1 0xABCDEF01
)",
                                         "t.sig", error);
  ASSERT_TRUE(contents) << error.Text();
  ASSERT_EQ(contents->patterns.size(), 4u);
  const PatternRecord& mz = contents->patterns[0];
  EXPECT_EQ(mz.id, 0x10u);
  EXPECT_EQ(mz.flags, kPatternBinary | kPatternMasked);
  // A wildcard nibble is 0 in both the pattern and the mask: "9?" gives 0x90 under 0xF0. "33/0F"
  // keeps 0x33 under 0x0F, because compiling does not apply the mask; only parsing does.
  EXPECT_EQ(mz.pattern, (Bytes{0x4D, 0x5A, 0x00, 0x90, 0x0F, 0x33}));
  EXPECT_EQ(mz.mask, (Bytes{0xFF, 0xFF, 0x00, 0xF0, 0x0F, 0x0F}));
  EXPECT_EQ(std::string(mz.label.begin(), mz.label.end()), "mz");
  const PatternRecord& text = contents->patterns[1];
  // nocase drops kPatternCaseSensitive, so only the UTF-16 bit is left.
  EXPECT_EQ(text.flags, kPatternUtf16);
  // The escapes \x00 and \" give the bytes 0 and '"'.
  EXPECT_EQ(text.pattern, (Bytes{'A', 'b', 0, '"'}));
  EXPECT_EQ(std::string(text.label.begin(), text.label.end()), "two words");
  EXPECT_EQ(contents->patterns[2].flags, kPatternCaseSensitive);
  EXPECT_EQ(contents->patterns[2].spare1, 5u);
  EXPECT_EQ(contents->patterns[2].spare2, 6u);
  // A mask on a text pattern adds kPatternMasked to the case-sensitive bit.
  EXPECT_EQ(contents->patterns[3].flags, kPatternCaseSensitive | kPatternMasked);
  EXPECT_EQ(contents->patterns[3].mask, Bytes{0x7F});
  EXPECT_EQ(contents->header[1], 0xABCDEF01u);
}

TEST(SignatureSourceTest, RulesResolveNamesDefinedAnywhere) {
  SourceError error;
  // The names p and second are used before their statements appear, so names resolve only after
  // the whole source is read.
  auto contents = CompileSignatureSource(R"(
rule 1 first counted = and($p,
                           @second)
rule 2 second flags 6 = raw "00000000 05000000"
pattern 9 p = text "x"
)",
                                         "t.sig", error);
  ASSERT_TRUE(contents) << error.Text();
  const RuleRecord& first = contents->rules[0];
  EXPECT_EQ(first.flags, kRuleCounted);
  // The names are replaced by their numbers: pattern 9 and rule 2 appear in the bytes.
  const Bytes expected = {38, 0, 0, 0, 2, 0xFE, 0xFF, 0xFF, 0xFF, 9, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0};
  EXPECT_EQ(first.expression, expected);
  EXPECT_EQ(contents->rules[1].flags, 6u);
  // A raw expression is copied byte for byte, and explicit flags are kept as written.
  EXPECT_EQ(contents->rules[1].expression, (Bytes{0, 0, 0, 0, 5, 0, 0, 0}));
}

TEST(SignatureSourceTest, ErrorsNameFileLineAndColumn) {
  struct Case {
    const char* source;
    const char* where;  // "line:column"
    const char* message;
  };
  // Columns start at 1. In the first case the G of "5G" is the 22nd character, and that is the
  // position the message names.
  const Case cases[] = {
      {"pattern 1 = hex \"4D 5G\"", "1:22", "'G' is not a hexadecimal digit or ?"},
      {"pattern 1 = hex \"4D 5\"", "1:22", "a byte needs two hexadecimal digits"},
      {"pattern 1 = hex \"?4/0F\"", "1:20", "a byte with wildcards cannot also have a mask"},
      {"pattern 1 = text \"abc", "1:18", "this string has no closing quote"},
      {"pattern 1 = text \"\\q\"", "1:19", "unknown escape \\q"},
      {"pattern 1 = words \"x\"", "1:13", "a pattern is hex \"...\" or text \"...\""},
      {"pattern 1 = hex \"41\" nocase", "1:22", "nocase applies to text patterns only"},
      {"pattern 1 = text \"ab\" mask \"FF\"", "1:28", "the mask must have as many bytes as the pattern"},
      {"pattern 1 = text \"ab\" flags 8", "1:18", "the flags announce a mask, but the pattern has none"},
      {"pattern 4294967296 = text \"a\"", "1:9", "a pattern number does not fit in 32 bits"},
      {"pattern 1 a = text \"x\"\npattern 2 a = text \"y\"", "2:11", "the name \"a\" already names pattern 1"},
      {"rule 1 = and($1,\n  @missing)", "2:4", "no rule is named \"missing\""},
      {"rule 1 = min(1, 2, 3)", "1:10", "min takes exactly two operands"},
      {"rule 1 = frob(1)", "1:10", "unknown operator \"frob\""},
      {"rule 1 = sum(1 2)", "1:16", "expected \",\" or \")\" in the operand list"},
      {"rule 1 = 4294967296", "1:10", "integers are 32-bit; write a larger value with a decimal point"},
      {"rule 1 = op 1 (2)", "1:13", "op takes the opcode of an operator node; write constants and references directly"},
      {"rule 1 = 1 2", "1:12", "unexpected text at the end of the statement"},
      {"header 5 1", "1:8", "header words 1 to 4 and 12 to 28 are free; the others are computed"},
      {"\n\nsignature 1", "3:1", "unknown statement \"signature\"; a statement starts with header, pattern or rule"},
  };
  for (const Case& c : cases) {
    SourceError error;
    EXPECT_FALSE(CompileSignatureSource(c.source, "w.sig", error)) << c.source;
    EXPECT_EQ(error.Text(), std::string("w.sig:") + c.where + ": " + c.message) << c.source;
  }
  // Three hundred nested not( calls must stop with a depth error. The test checks only that the
  // message mentions nesting.
  std::string deep = "rule 1 = ";
  for (int i = 0; i < 300; ++i) deep += "not(";
  deep += "1" + std::string(300, ')');
  SourceError error;
  EXPECT_FALSE(CompileSignatureSource(deep, "d.sig", error));
  EXPECT_NE(error.message.find("nested too deeply"), std::string::npos);
}

// Compiling a dump gives the same bytes, for every feature of the language.
TEST(SignatureSourceTest, DumpCompilesToTheSameBytes) {
  // The second source covers duplicate ids and labels, a rule id defined twice, a label that is a
  // keyword, masks on text, wildcards, raw expressions and odd constants.
  const char* sources[] = {
      "",
      R"(
header 3 0xDEADBEEF
header 28 7
pattern 7 mz = hex "4D 5A ?? 0? ?1 33/0F FF/00"
pattern 7 "dup label" = text "abc\x00d\\\"" nocase utf16 spare 1 2
pattern 9 = text "" flags 8
pattern 10 dup = hex "01/FF 02"
pattern 11 "dup" = hex "01"
pattern 12 hex = text "\xB0\xA1" utf16 mask "FF 7F"
pattern 13 = hex "41" flags 0xFFFFFFFF mask "FE"
rule 1 main counted = and($mz, @helper, not($9), gt(sum(1, 2.5, -3, 1.5f), 0.0001), op 7 ($10), $11, $dup)
rule 2 helper = or($7, xor(true, false), max(), min(1, 2), lt(), root(8, 3), pow(2, 10), div(1, 0), diff(5), mul())
rule 2 helper = 1e300
rule 3 = raw "2B 00 00 00 03 00 00 00 00 01 00 00 00"
rule 4 flags 6 = raw ""
rule 5 = raw "01000000 07"
rule 6 counted = -0.0
)",
  };
  for (const char* source : sources) {
    const Bytes plain = test::PlainSetFromSource(source);
    // The as-stored parse keeps file order and unmasked bytes, which the dump needs in order to
    // reproduce the exact layout.
    auto set = ParseSignatureSetAsStored(ByteView(plain.data(), plain.size()));
    ASSERT_NE(set, nullptr) << source;
    // The buffer size is passed so that the dump can notice bytes lying behind the records.
    const SignatureDump dump = DumpSignatureSet(*set, plain.size());
    EXPECT_TRUE(dump.exact) << dump.note;
    // Recompiling the dump must give the original set byte for byte.
    EXPECT_EQ(test::PlainSetFromSource(dump.source), plain) << dump.source;
  }
}

TEST(SignatureSourceTest, DumpSaysWhenTheLayoutCannotBeReproduced) {
  Bytes plain = test::PlainSetFromSource("pattern 1 = text \"a\"\nrule 1 = 1\n");
  plain.push_back(0xEE);  // a byte behind the records
  auto set = ParseSignatureSetAsStored(ByteView(plain.data(), plain.size()));
  ASSERT_NE(set, nullptr);
  const SignatureDump dump = DumpSignatureSet(*set, plain.size());
  EXPECT_FALSE(dump.exact);
  EXPECT_EQ(dump.note, "the set has bytes behind its records");
}

TEST(SignatureSourceTest, ExpressionsThatOnlyRawBytesExpress) {
  const Bytes cases[] = {
      {},                                        // empty
      {0, 0, 0, 0, 1, 0, 0},                     // cut short
      {1, 0, 0, 0, 7},                           // a bool byte other than 0 and 1
      {43, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0},  // minimum with one operand
      {0, 0, 0, 0, 1, 0, 0, 0, 5},               // trailing byte
      {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F},  // NaN
  };
  for (const Bytes& bytes : cases) {
    EXPECT_FALSE(DecompileExpression(ByteView(bytes.data(), bytes.size())).has_value()) << bytes.size();
  }
  const Bytes sum = {32, 0, 0, 0, 1, 0xFE, 0xFF, 0xFF, 0xFF, 4, 0, 0, 0};
  EXPECT_EQ(DecompileExpression(ByteView(sum.data(), sum.size())), "sum($4)");
}

// Keys are hexadecimal, with or without 0x and in either case, and have one to eight digits. An
// empty string, a bare prefix, nine digits or a non-hex digit gives no key.
TEST(SignatureSourceTest, KeyText) {
  EXPECT_EQ(ParseKeyText("0x6B4E5431"), 0x6B4E5431u);
  EXPECT_EQ(ParseKeyText("6b4e5431"), 0x6B4E5431u);
  EXPECT_EQ(ParseKeyText("1f"), 0x1Fu);
  EXPECT_FALSE(ParseKeyText(""));
  EXPECT_FALSE(ParseKeyText("0x"));
  EXPECT_FALSE(ParseKeyText("123456789"));
  EXPECT_FALSE(ParseKeyText("12g4"));
}

}  // namespace
}  // namespace tk
