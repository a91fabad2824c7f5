// Source text from a stored set: the inverse of the compiler for every set
// the compiler can write. Rule expressions are decompiled node by node and
// kept as text only when compiling the text gives the same bytes; anything
// else is written as raw bytes, so a dump never loses a byte of a record.
#include "signatures/signature_dump.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "signatures/signature_source.h"

namespace tk {

using namespace sigformat;

namespace {

// Deeper expressions are written as raw bytes rather than decompiled.
constexpr int kMaxDecompileDepth = 150;

std::string Hex32(uint32_t value) {
  char text[16];
  // The output is always "0x" and eight uppercase digits, so 255 gives "0x000000FF" and fits the
  // 16-byte buffer.
  std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
  return text;
}

// A bare name starts with a letter or underscore and continues with letters, digits, '_', '.' or
// '-'. "a.b-1" qualifies, while "1a" and "a b" do not.
bool IsBareName(const std::vector<uint8_t>& label) {
  if (label.empty()) return false;
  auto start = [](uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto inner = [&](uint8_t c) { return start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; };
  if (!start(label[0])) return false;
  for (uint8_t c : label) {
    if (!inner(c)) return false;
  }
  std::string word(label.begin(), label.end());
  // Words the statement syntax reads as options are quoted instead.
  return word != "counted" && word != "flags" && word != "hex" && word != "text";
}

// Only quote and backslash get a backslash. Other printable ASCII stays as it is, and every other
// byte becomes \xHH, so a newline prints as "\x0A".
std::string Quoted(const std::vector<uint8_t>& bytes) {
  std::string out = "\"";
  for (uint8_t c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    }
  }
  return out + "\"";
}

// Gives space-separated uppercase pairs, such as "4D 5A", and "" for no bytes.
std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02X", bytes[i]);
    if (i) out += ' ';
    out += byte;
  }
  return out;
}

// A binary pattern with its mask: nibbles the mask clears entirely and that
// are 0 in the pattern print as "?", other masked bytes as "HH/MM".
std::string MaskedHex(const PatternRecord& p) {
  std::string out;
  bool anyMarked = false;
  std::vector<std::string> bytes;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    uint8_t v = p.pattern[i], m = p.mask[i];
    char text[8];
    const char* digits = "0123456789ABCDEF";
    auto nibble = [&](int shift) {
      uint8_t nv = (v >> shift) & 0xF, nm = (m >> shift) & 0xF;
      // A nibble with mask F prints its digit, and one with mask 0 and value 0 prints '?'. Any
      // other nibble yields '!', which forces the whole byte into "HH/MM" form. Value 0x40 with
      // mask 0xF0 prints "4?", but value 0x41 with mask 0xF0 prints "41/F0".
      return nm == 0xF ? digits[nv] : (nm == 0 && nv == 0 ? '?' : '!');
    };
    char hi = nibble(4), lo = nibble(0);
    if (m != 0xFF && hi != '!' && lo != '!') {
      std::snprintf(text, sizeof text, "%c%c", hi, lo);
      anyMarked = true;
    } else if (m != 0xFF) {
      std::snprintf(text, sizeof text, "%02X/%02X", v, m);
      anyMarked = true;
    } else {
      std::snprintf(text, sizeof text, "%02X", v);
    }
    bytes.emplace_back(text);
  }
  // A mask of all FF still has to be announced by one explicit byte mask.
  if (!anyMarked && !bytes.empty()) bytes[0] += "/FF";
  // The byte texts are joined with single spaces.
  for (size_t i = 0; i < bytes.size(); ++i) out += (i ? " " : "") + bytes[i];
  return out;
}

std::string PatternLine(const PatternRecord& p, const std::string& labelText) {
  std::string line = "pattern " + std::to_string(p.id) + labelText;
  const bool binary = (p.flags & kPatternBinary) != 0;
  const bool masked = !p.mask.empty();
  uint32_t natural;
  if (binary) {
    line += " = hex \"" + (masked ? MaskedHex(p) : HexBytes(p.pattern)) + "\"";
    // `natural` collects the flags the printed options imply. A masked binary pattern implies
    // kPatternBinary | kPatternMasked.
    natural = kPatternBinary | (masked ? kPatternMasked : 0u);
  } else {
    line += " = text " + Quoted(p.pattern);
    natural = 0;
    if (p.flags & kPatternCaseSensitive) natural |= kPatternCaseSensitive;
    else line += " nocase";
    if (p.flags & kPatternUtf16) {
      natural |= kPatternUtf16;
      line += " utf16";
    }
    if (masked) {
      natural |= kPatternMasked;
      line += " mask \"" + HexBytes(p.mask) + "\"";
    }
  }
  // Stored flags that differ from what the options imply are written out in full, so no flag bit
  // is lost.
  if (natural != p.flags) line += " flags " + Hex32(p.flags);
  if (p.spare1 != 0 || p.spare2 != 0) line += " spare " + Hex32(p.spare1) + " " + Hex32(p.spare2);
  return line;
}

std::string NumberText(double value) {
  char text[40];
  // %.17g keeps every bit of a double. ".0" is added to whole values so that 3 prints as "3.0",
  // while "1e+20" already has an 'e' and is left alone.
  std::snprintf(text, sizeof text, "%.17g", value);
  std::string s = text;
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Names by which references are printed; identifiers without one print as numbers.
struct ReferenceNames {
  std::map<uint32_t, std::string> patterns;
  std::map<uint32_t, std::string> rules;
};

bool Decompile(ByteView expr, size_t& pos, std::string& out, int depth, const ReferenceNames* names) {
  if (depth > kMaxDecompileDepth) return false;
  auto opcode = expr.U32At(pos);
  if (!opcode) return false;
  const int32_t op = static_cast<int32_t>(*opcode);
  auto word = [&](size_t at) { return expr.U32At(pos + at); };
  switch (op) {
    case kOpInt: {
      auto v = word(4);
      if (!v) return false;
      out += std::to_string(static_cast<int32_t>(*v));
      pos += 8;
      return true;
    }
    case kOpBool: {
      auto v = expr.U8At(pos + 4);
      // Only 0 and 1 have a text form (false and true). Any other byte falls back to raw bytes.
      if (!v || *v > 1) return false;
      out += *v ? "true" : "false";
      pos += 5;
      return true;
    }
    case kOpFloat: {
      auto v = word(4);
      if (!v) return false;
      float f;
      uint32_t raw = *v;
      std::memcpy(&f, &raw, 4);
      if (!std::isfinite(f)) return false;
      char text[40];
      // Nine significant digits are enough to write every float exactly, and the 'f' suffix marks
      // the value as a float.
      std::snprintf(text, sizeof text, "%.9gf", static_cast<double>(f));
      out += text;
      pos += 8;
      return true;
    }
    case kOpDouble: {
      auto lo = word(4), hi = word(8);
      if (!lo || !hi) return false;
      uint64_t raw = *lo | (static_cast<uint64_t>(*hi) << 32);
      double d;
      std::memcpy(&d, &raw, 8);
      if (!std::isfinite(d)) return false;
      out += NumberText(d);
      pos += 12;
      return true;
    }
    case kOpPattern:
    case kOpRule: {
      auto v = word(4);
      if (!v) return false;
      out += op == kOpRule ? "@" : "$";
      const auto* byId = names ? (op == kOpRule ? &names->rules : &names->patterns) : nullptr;
      // With no name table the iterator is only value-initialised, and it is never compared,
      // because `byId` is checked first.
      auto name = byId ? byId->find(*v) : std::map<uint32_t, std::string>::const_iterator();
      out += byId && name != byId->end() ? name->second : std::to_string(*v);
      pos += 8;
      return true;
    }
    default:
      break;
  }
  auto count = expr.U8At(pos + 4);
  if (!count) return false;
  if (op >= kOpSum && op <= kOpLess) {
    static const char* const kNames[] = {"sum", "diff", "mul", "div", "pow", "root", "and", "or", "not",
                                         "xor", "max", "min", "gt",  "ge",  "eq",  "le",   "lt"};
    out += kNames[op - kOpSum];
  } else {
    // Opcodes outside the named range still print, as "op N (...)" with their number and operands.
    out += "op " + std::to_string(static_cast<uint32_t>(op)) + " ";
  }
  out += "(";
  pos += kOperatorHeaderSize;
  for (uint32_t i = 0; i < *count; ++i) {
    if (i) out += ", ";
    if (!Decompile(expr, pos, out, depth + 1, names)) return false;
  }
  out += ")";
  return true;
}

std::optional<std::string> DecompileNamed(ByteView expression, const ReferenceNames* names) {
  std::string text;
  size_t pos = 0;
  // The first pass prints references as numbers and has to consume the expression exactly.
  // Trailing bytes behind the root node would otherwise vanish from the text.
  if (expression.empty() || !Decompile(expression, pos, text, 0, nullptr) || pos != expression.size()) {
    return std::nullopt;
  }
  SourceError error;
  // The text is kept only if CompileExpression turns it back into the very same bytes. Anything
  // else makes the caller write the rule as raw bytes.
  auto again = CompileExpression(text, error);
  if (!again || again->size() != expression.size() ||
      !std::equal(again->begin(), again->end(), expression.begin())) {
    return std::nullopt;
  }
  if (names == nullptr) return text;
  // The same walk again, printing names where the references have them.
  std::string named;
  pos = 0;
  // The result of this pass is not checked, because the same bytes and depths already passed above
  // and names change only how references print.
  Decompile(expression, pos, named, 0, names);
  return named;
}

// A label is printed as a bare name when it reads as one and names only one
// identifier; the compiler refuses one name for two identifiers.
template <typename Records>
std::map<uint32_t, std::string> BareNames(const Records& records) {
  // Each bare-looking label collects the ids that carry it. A label shared by two ids gets no
  // entry, so references to either id print as numbers.
  std::map<std::string, std::set<uint32_t>> idsOf;
  for (const auto& r : records) {
    if (IsBareName(r.label)) idsOf[std::string(r.label.begin(), r.label.end())].insert(r.id);
  }
  std::map<uint32_t, std::string> names;
  for (const auto& [name, ids] : idsOf) {
    if (ids.size() == 1) names.emplace(*ids.begin(), name);
  }
  return names;
}

std::string LabelText(const std::vector<uint8_t>& label, uint32_t id, const std::map<uint32_t, std::string>& bare) {
  // An empty label prints nothing. A label prints bare only when it is this id's unique bare name,
  // so two patterns labelled x each print as ' "x"'.
  if (label.empty()) return {};
  std::string text(label.begin(), label.end());
  auto it = bare.find(id);
  std::string result(1, ' ');
  result += IsBareName(label) && it != bare.end() && it->second == text ? text : Quoted(label);
  return result;
}

}  // namespace

std::optional<std::string> DecompileExpression(ByteView expression) { return DecompileNamed(expression, nullptr); }

SignatureDump DumpSignatureSet(const SignatureSet& set, size_t plainLength) {
  SignatureDump dump;
  std::string& s = dump.source;
  const auto& header = set.header();
  s += "# signature set: " + std::to_string(set.patternCount()) + " patterns, " +
       std::to_string(set.ruleCount()) + " rules\n";
  for (size_t w = 0; w < kHeaderWords; ++w) {
    // Only free header words with a non-zero value are written.
    if (IsFreeHeaderWord(w) && header[w] != 0) s += "header " + std::to_string(w) + " " + Hex32(header[w]) + "\n";
  }
  ReferenceNames names{BareNames(set.patterns()), BareNames(set.rules())};
  if (set.patternCount() != 0) s += "\n";
  for (const PatternRecord& p : set.patterns()) s += PatternLine(p, LabelText(p.label, p.id, names.patterns)) + "\n";
  if (set.ruleCount() != 0) s += "\n";
  for (const RuleRecord& r : set.rules()) {
    std::string line = "rule " + std::to_string(r.id) + LabelText(r.label, r.id, names.rules);
    // Only flags equal to exactly kRuleCounted print as "counted". Any other non-zero value is
    // printed in hex.
    if (r.flags == kRuleCounted) line += " counted";
    else if (r.flags != 0) line += " flags " + Hex32(r.flags);
    auto text = DecompileNamed(ByteView(r.expression.data(), r.expression.size()), &names);
    // An expression that does not reproduce its bytes is written as raw hex, so the rule record is
    // still kept whole.
    line += text ? " = " + *text : " = raw \"" + HexBytes(r.expression) + "\"";
    s += line + "\n";
  }

  // The compiler writes the header, the pattern records and the rule records
  // back to back and nothing else.
  const StoredLayout layout = StoredLayoutOf(set);
  // These are the offsets the areas would have if they were written back to back after the header.
  const size_t patternEnd = kHeaderSize + layout.patternBytes;
  const size_t total = patternEnd + layout.ruleBytes;
  // A mismatch in any area's offset or length still yields source text, but marks the dump as not
  // exact and says why.
  if (header[kPatternAreaOffsetWord] != kHeaderSize || header[kPatternAreaLengthWord] != layout.patternBytes ||
      header[kRuleAreaOffsetWord] != patternEnd || header[kRuleAreaLengthWord] != layout.ruleBytes) {
    dump.exact = false;
    dump.note = "the set's areas are not laid out as the compiler lays them out";
  } else if (header[kTotalLengthWord] != total || plainLength != total) {
    dump.exact = false;
    dump.note = "the set has bytes behind its records";
  }
  return dump;
}

}  // namespace tk
