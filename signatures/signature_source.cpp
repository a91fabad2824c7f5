// The signature source compiler.
//
// A source is a list of statements, one a line ("header", "pattern", "rule"),
// with "#" comments. Rule expressions are written as calls, `and($1, @2)`,
// and may run over several lines while a parenthesis is open. Names given to
// patterns and rules are their labels; references by name are resolved after
// the whole source is read, so a rule may refer to one defined later.
#include "signatures/signature_source.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "signatures/signature_format.h"

namespace tk {

using namespace sigformat;

std::string SourceError::Text() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

std::optional<uint32_t> ParseKeyText(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  return value;
}

namespace {

// Source nesting deeper than this is refused; it keeps the recursive
// parser's stack use bounded.
constexpr int kMaxNesting = 200;

enum class Tok { kName, kNumber, kString, kDollar, kAt, kLParen, kRParen, kComma, kEquals, kNewline, kEnd };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // names and numbers as written; strings decoded
  uint32_t line = 1;
  uint32_t column = 1;
  std::string raw;   // strings: the text between the quotes, undecoded
};

// Thrown inside the compiler only, to unwind to CompileSignatureSource.
struct CompileFailure {
  uint32_t line;
  uint32_t column;
  std::string message;
};

[[noreturn]] void Fail(uint32_t line, uint32_t column, std::string message) {
  throw CompileFailure{line, column, std::move(message)};
}
[[noreturn]] void Fail(const Token& at, std::string message) { Fail(at.line, at.column, std::move(message)); }

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  std::vector<Token> Run() {
    std::vector<Token> tokens;
    for (;;) {
      Token t = Next();
      bool end = t.kind == Tok::kEnd;
      tokens.push_back(std::move(t));
      if (end) return tokens;
    }
  }

 private:
  Token Next() {
    for (;;) {
      if (pos_ >= text_.size()) return Make(Tok::kEnd);
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        Advance();
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') Advance();
      } else {
        break;
      }
    }
    Token t = Make(Tok::kEnd);
    char c = text_[pos_];
    switch (c) {
      case '\n': Advance(); t.kind = Tok::kNewline; return t;
      case '$': Advance(); t.kind = Tok::kDollar; return t;
      case '@': Advance(); t.kind = Tok::kAt; return t;
      case '(': Advance(); t.kind = Tok::kLParen; return t;
      case ')': Advance(); t.kind = Tok::kRParen; return t;
      case ',': Advance(); t.kind = Tok::kComma; return t;
      case '=': Advance(); t.kind = Tok::kEquals; return t;
      case '"': return String(t);
      default: break;
    }
    if (IsNameStart(c)) {
      t.kind = Tok::kName;
      while (pos_ < text_.size() && IsNameChar(text_[pos_])) t.text += Advance();
      return t;
    }
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
      t.kind = Tok::kNumber;
      while (pos_ < text_.size()) {
        char d = text_[pos_];
        bool exponentSign = (d == '-' || d == '+') && !t.text.empty() &&
                            (t.text.back() == 'e' || t.text.back() == 'E') && t.text.rfind("0x", 0) != 0;
        if ((d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || d == '.' ||
            exponentSign || (t.text.empty() && (d == '-' || d == '+'))) {
          t.text += Advance();
        } else {
          break;
        }
      }
      return t;
    }
    Fail(t, std::string("unexpected character '") + c + "'");
  }

  Token String(Token t) {
    t.kind = Tok::kString;
    Advance();  // the opening quote
    for (;;) {
      if (pos_ >= text_.size() || text_[pos_] == '\n') Fail(t, "this string has no closing quote");
      char c = text_[pos_];
      if (c == '"') {
        Advance();
        return t;
      }
      if (c != '\\') {
        t.raw += c;
        t.text += Advance();
        continue;
      }
      uint32_t line = line_, column = column_;
      t.raw += Advance();
      if (pos_ >= text_.size()) Fail(line, column, "the string ends inside an escape");
      char e = text_[pos_];
      t.raw += Advance();
      switch (e) {
        case '\\': t.text += '\\'; break;
        case '"': t.text += '"'; break;
        case 'n': t.text += '\n'; break;
        case 'r': t.text += '\r'; break;
        case 't': t.text += '\t'; break;
        case '0': t.text += '\0'; break;
        case 'x': {
          int hi = pos_ < text_.size() ? HexDigit(text_[pos_]) : -1;
          int lo = pos_ + 1 < text_.size() ? HexDigit(text_[pos_ + 1]) : -1;
          if (hi < 0 || lo < 0) Fail(line, column, "\\x must be followed by two hexadecimal digits");
          t.raw += Advance();
          t.raw += Advance();
          t.text += static_cast<char>(hi * 16 + lo);
          break;
        }
        default:
          Fail(line, column, std::string("unknown escape \\") + e);
      }
    }
  }

  Token Make(Tok kind) const {
    Token t;
    t.kind = kind;
    t.line = line_;
    t.column = column_;
    return t;
  }

  char Advance() {
    char c = text_[pos_++];
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    return c;
  }

  std::string_view text_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  uint32_t column_ = 1;
};

void Append32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

struct OperatorName {
  const char* name;
  int32_t opcode;
};
constexpr OperatorName kOperators[] = {
    {"sum", kOpSum}, {"diff", kOpDifference}, {"mul", kOpProduct}, {"div", kOpQuotient},
    {"pow", kOpPower}, {"root", kOpRoot}, {"and", kOpAnd}, {"or", kOpOr},
    {"not", kOpNot}, {"xor", kOpXor}, {"max", kOpMax}, {"min", kOpMin},
    {"gt", kOpGreater}, {"ge", kOpGreaterEqual}, {"eq", kOpEqual}, {"le", kOpLessEqual},
    {"lt", kOpLess},
};

// A reference by name, patched once every name is known.
struct NameFixup {
  bool rule;
  std::string name;
  size_t offset;  // of the identifier inside the expression
  Token at;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  SignatureSetContents Source() {
    SignatureSetContents contents;
    std::vector<std::pair<size_t, std::vector<NameFixup>>> ruleFixups;
    for (;;) {
      SkipNewlines();
      const Token& t = Peek();
      if (t.kind == Tok::kEnd) break;
      if (t.kind != Tok::kName) Fail(t, "a statement starts with header, pattern or rule");
      if (t.text == "header") {
        Header(contents);
      } else if (t.text == "pattern") {
        Pattern(contents);
      } else if (t.text == "rule") {
        fixups_.clear();
        Rule(contents);
        ruleFixups.emplace_back(contents.rules.size() - 1, std::move(fixups_));
        fixups_.clear();
      } else {
        Fail(t, "unknown statement \"" + t.text + "\"; a statement starts with header, pattern or rule");
      }
      EndOfStatement();
    }
    for (auto& [index, fixups] : ruleFixups) {
      for (const NameFixup& f : fixups) {
        auto& names = f.rule ? ruleNames_ : patternNames_;
        auto it = names.find(f.name);
        if (it == names.end()) {
          Fail(f.at, std::string("no ") + (f.rule ? "rule" : "pattern") + " is named \"" + f.name + "\"");
        }
        PutU32(contents.rules[index].expression, f.offset, it->second);
      }
    }
    return contents;
  }

  std::vector<uint8_t> LoneExpression() {
    std::vector<uint8_t> out;
    SkipNewlines();
    Expression(out, 0);
    SkipNewlines();
    if (Peek().kind != Tok::kEnd) Fail(Peek(), "unexpected text after the expression");
    if (!fixups_.empty()) Fail(fixups_.front().at, "references by name need the whole source");
    return out;
  }

 private:
  const Token& Peek() const { return tokens_[pos_]; }
  Token Take() {
    Token t = tokens_[pos_];
    if (t.kind != Tok::kEnd) ++pos_;
    return t;
  }
  void SkipNewlines() {
    while (Peek().kind == Tok::kNewline) ++pos_;
  }
  bool TakeName(const char* word) {
    if (Peek().kind == Tok::kName && Peek().text == word) {
      ++pos_;
      return true;
    }
    return false;
  }
  Token Expect(Tok kind, const char* what) {
    if (Peek().kind != kind) Fail(Peek(), std::string("expected ") + what);
    return Take();
  }
  void EndOfStatement() {
    const Token& t = Peek();
    if (t.kind != Tok::kNewline && t.kind != Tok::kEnd) Fail(t, "unexpected text at the end of the statement");
  }

  static uint32_t Unsigned32(const Token& t, const char* what) {
    if (t.kind != Tok::kNumber) Fail(t, std::string("expected ") + what);
    const std::string& s = t.text;
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    size_t start = hex ? 2 : 0;
    if (start >= s.size()) Fail(t, std::string(what) + " must be a whole number");
    uint64_t value = 0;
    for (size_t i = start; i < s.size(); ++i) {
      int digit = hex ? HexDigit(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
      if (digit < 0) Fail(t, std::string(what) + " must be a whole number from 0 to 4294967295");
      value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
      if (value > std::numeric_limits<uint32_t>::max()) Fail(t, std::string(what) + " does not fit in 32 bits");
    }
    return static_cast<uint32_t>(value);
  }

  // "header WORD VALUE": one of the header words the format leaves free.
  void Header(SignatureSetContents& contents) {
    Take();
    Token wordToken = Take();
    uint32_t word = Unsigned32(wordToken, "a header word number");
    if (word >= kHeaderWords || !IsFreeHeaderWord(word)) {
      Fail(wordToken, "header words 1 to 4 and 12 to 28 are free; the others are computed");
    }
    contents.header[word] = Unsigned32(Take(), "the word's value");
  }

  // An optional name (a bare name or a quoted label) after an identifier.
  std::string Label(std::map<std::string, uint32_t>& names, uint32_t id, const char* kind) {
    if (Peek().kind == Tok::kString) return Take().text;
    if (Peek().kind != Tok::kName) return {};
    if (IsModifier(Peek().text)) return {};
    Token name = Take();
    auto [it, inserted] = names.emplace(name.text, id);
    if (!inserted && it->second != id) {
      Fail(name, std::string("the name \"") + name.text + "\" already names " + kind + " " +
                     std::to_string(it->second));
    }
    return name.text;
  }
  static bool IsModifier(const std::string& word) { return word == "counted" || word == "flags"; }

  // "pattern ID [NAME] = hex "..." | text "..." [nocase] [utf16] [mask "..."] [flags N] [spare A B]"
  void Pattern(SignatureSetContents& contents) {
    Take();
    PatternRecord p;
    p.id = Unsigned32(Take(), "a pattern number");
    std::string label = Label(patternNames_, p.id, "pattern");
    p.label.assign(label.begin(), label.end());
    Expect(Tok::kEquals, "\"=\" before the pattern");
    Token kind = Expect(Tok::kName, "hex or text");
    Token body = Expect(Tok::kString, "the pattern in double quotes");
    bool binary;
    std::vector<uint8_t> mask;
    bool masked = false;
    if (kind.text == "hex") {
      binary = true;
      HexBody(body, p.pattern, mask, masked);
    } else if (kind.text == "text") {
      binary = false;
      p.pattern.assign(body.text.begin(), body.text.end());
    } else {
      Fail(kind, "a pattern is hex \"...\" or text \"...\"");
    }
    bool nocase = false, utf16 = false;
    std::optional<uint32_t> flags;
    for (;;) {
      if (Peek().kind != Tok::kName) break;
      Token word = Take();
      if (word.text == "nocase") {
        if (binary) Fail(word, "nocase applies to text patterns only");
        nocase = true;
      } else if (word.text == "utf16") {
        if (binary) Fail(word, "utf16 applies to text patterns only");
        utf16 = true;
      } else if (word.text == "mask") {
        if (masked) Fail(word, "this pattern already has a mask from its wildcards");
        Token m = Expect(Tok::kString, "the mask in double quotes");
        std::vector<uint8_t> maskMask;
        bool unused = false;
        HexBody(m, mask, maskMask, unused);
        if (unused) Fail(m, "a mask has no wildcards");
        if (mask.size() != p.pattern.size()) Fail(m, "the mask must have as many bytes as the pattern");
        masked = true;
      } else if (word.text == "flags") {
        flags = Unsigned32(Take(), "the flags value");
      } else if (word.text == "spare") {
        p.spare1 = Unsigned32(Take(), "the first spare word");
        p.spare2 = Unsigned32(Take(), "the second spare word");
      } else {
        Fail(word, "unknown pattern option \"" + word.text + "\"; options are nocase, utf16, mask, flags, spare");
      }
    }
    p.flags = binary ? kPatternBinary : (nocase ? 0u : kPatternCaseSensitive);
    if (utf16) p.flags |= kPatternUtf16;
    if (masked) p.flags |= kPatternMasked;
    if (flags) p.flags = *flags;
    // A mask is stored exactly when the flags announce one and there are bytes.
    const bool stored = (p.flags & kPatternMasked) != 0 && !p.pattern.empty();
    if (stored && !masked) Fail(body, "the flags announce a mask, but the pattern has none");
    if (!stored && masked && !p.pattern.empty()) Fail(body, "the pattern has a mask, but its flags do not announce one");
    if (stored) p.mask = std::move(mask);
    p.length = static_cast<uint32_t>(p.pattern.size());
    p.labelLength = static_cast<uint32_t>(p.label.size());
    contents.patterns.push_back(std::move(p));
  }

  // Hex bytes, "4D 5A" or "4D5A", with "?" for a wildcard nibble and "HH/MM" for a
  // byte with its own mask. `masked` tells whether any byte has a mask.
  static void HexBody(const Token& body, std::vector<uint8_t>& bytes, std::vector<uint8_t>& mask, bool& masked) {
    const std::string& s = body.raw;
    bytes.clear();
    mask.clear();
    masked = false;
    auto column = [&](size_t i) { return body.column + 1 + static_cast<uint32_t>(i); };
    size_t i = 0;
    auto nibble = [&](size_t at, uint8_t& value, uint8_t& nibbleMask, bool wildcardOk) {
      if (at >= s.size()) Fail(body.line, column(at), "a byte needs two hexadecimal digits");
      if (s[at] == '?' && wildcardOk) {
        value = 0;
        nibbleMask = 0;
        return;
      }
      int d = HexDigit(s[at]);
      if (d < 0) {
        Fail(body.line, column(at), std::string("'") + s[at] + "' is not a hexadecimal digit" +
                                        (wildcardOk ? " or ?" : ""));
      }
      value = static_cast<uint8_t>(d);
      nibbleMask = 0xF;
    };
    while (i < s.size()) {
      if (s[i] == ' ' || s[i] == '\t') {
        ++i;
        continue;
      }
      uint8_t hi, hiMask, lo, loMask;
      nibble(i, hi, hiMask, true);
      nibble(i + 1, lo, loMask, true);
      uint8_t value = static_cast<uint8_t>(hi << 4 | lo);
      uint8_t byteMask = static_cast<uint8_t>(hiMask << 4 | loMask);
      i += 2;
      if (i < s.size() && s[i] == '/') {
        if (byteMask != 0xFF) Fail(body.line, column(i), "a byte with wildcards cannot also have a mask");
        uint8_t mh, ml, unused;
        nibble(i + 1, mh, unused, false);
        nibble(i + 2, ml, unused, false);
        byteMask = static_cast<uint8_t>(mh << 4 | ml);
        masked = true;
        i += 3;
      }
      if (byteMask != 0xFF) masked = true;
      bytes.push_back(value);
      mask.push_back(byteMask);
    }
  }

  // "rule ID [NAME] [counted] [flags N] = EXPRESSION | raw "...""
  void Rule(SignatureSetContents& contents) {
    Take();
    RuleRecord r;
    r.id = Unsigned32(Take(), "a rule number");
    std::string label = Label(ruleNames_, r.id, "rule");
    r.label.assign(label.begin(), label.end());
    bool counted = false;
    std::optional<uint32_t> flags;
    for (;;) {
      if (TakeName("counted")) {
        counted = true;
      } else if (TakeName("flags")) {
        flags = Unsigned32(Take(), "the flags value");
      } else {
        break;
      }
    }
    r.flags = flags.value_or(0) | (counted ? kRuleCounted : 0u);
    Expect(Tok::kEquals, "\"=\" before the rule's expression");
    if (TakeName("raw")) {
      Token body = Expect(Tok::kString, "the expression's bytes in double quotes");
      std::vector<uint8_t> mask;
      bool masked = false;
      HexBody(body, r.expression, mask, masked);
      if (masked) Fail(body, "raw expression bytes have no wildcards");
    } else {
      Expression(r.expression, 0);
    }
    r.labelLength = static_cast<uint32_t>(r.label.size());
    r.expressionLength = static_cast<uint32_t>(r.expression.size());
    contents.rules.push_back(std::move(r));
  }

  void Expression(std::vector<uint8_t>& out, int depth) {
    const Token& t = Peek();
    if (depth > kMaxNesting) Fail(t, "the expression is nested too deeply");
    if (t.kind == Tok::kDollar || t.kind == Tok::kAt) {
      bool rule = t.kind == Tok::kAt;
      Token sigil = Take();
      Append32(out, static_cast<uint32_t>(rule ? kOpRule : kOpPattern));
      const Token& ref = Peek();
      if (ref.kind == Tok::kNumber) {
        Append32(out, Unsigned32(Take(), rule ? "a rule number" : "a pattern number"));
      } else if (ref.kind == Tok::kName && ref.line == sigil.line && ref.column == sigil.column + 1) {
        fixups_.push_back(NameFixup{rule, ref.text, out.size(), ref});
        Append32(out, 0);
        Take();
      } else {
        Fail(sigil, std::string(rule ? "@" : "$") + " must be followed by a number or a name");
      }
      return;
    }
    if (t.kind == Tok::kNumber) {
      Constant(out, Take());
      return;
    }
    if (t.kind != Tok::kName) Fail(t, "expected an expression");
    Token name = Take();
    if (name.text == "true" || name.text == "false") {
      Append32(out, static_cast<uint32_t>(kOpBool));
      out.push_back(name.text == "true" ? 1 : 0);
      return;
    }
    int32_t opcode = 0;
    bool found = false;
    if (name.text == "op") {
      Token number = Take();
      uint32_t value = Unsigned32(number, "an opcode");
      opcode = static_cast<int32_t>(value);
      if (opcode == kOpInt || opcode == kOpBool || opcode == kOpFloat || opcode == kOpDouble ||
          opcode == kOpPattern || opcode == kOpRule) {
        Fail(number, "op takes the opcode of an operator node; write constants and references directly");
      }
      found = true;
    } else {
      for (const OperatorName& o : kOperators) {
        if (name.text == o.name) {
          opcode = o.opcode;
          found = true;
        }
      }
    }
    if (!found) Fail(name, "unknown operator \"" + name.text + "\"");
    Expect(Tok::kLParen, "\"(\" after the operator");
    Append32(out, static_cast<uint32_t>(opcode));
    const size_t countAt = out.size();
    out.push_back(0);
    uint32_t count = 0;
    SkipNewlines();
    if (Peek().kind != Tok::kRParen) {
      for (;;) {
        SkipNewlines();
        Expression(out, depth + 1);
        ++count;
        if (count > 255) Fail(name, "an operator takes at most 255 operands");
        SkipNewlines();
        if (Peek().kind == Tok::kComma) {
          Take();
          continue;
        }
        break;
      }
    }
    Expect(Tok::kRParen, "\",\" or \")\" in the operand list");
    if (opcode == kOpMin && count != 2) Fail(name, "min takes exactly two operands");
    out[countAt] = static_cast<uint8_t>(count);
  }

  // Integers (opcode 0), doubles with a point or exponent (3), floats with a
  // trailing f (2).
  static void Constant(std::vector<uint8_t>& out, const Token& t) {
    std::string s = t.text;
    const bool hex = s.find("0x") != std::string::npos || s.find("0X") != std::string::npos;
    if (!hex && !s.empty() && (s.back() == 'f' || s.back() == 'F')) {
      s.pop_back();
      errno = 0;
      char* end = nullptr;
      float value = std::strtof(s.c_str(), &end);
      if (s.empty() || *end != '\0' || errno == ERANGE) Fail(t, "\"" + t.text + "\" is not a float");
      uint32_t raw;
      std::memcpy(&raw, &value, 4);
      Append32(out, static_cast<uint32_t>(kOpFloat));
      Append32(out, raw);
      return;
    }
    if (!hex && s.find_first_of(".eE") != std::string::npos) {
      errno = 0;
      char* end = nullptr;
      double value = std::strtod(s.c_str(), &end);
      if (*end != '\0' || errno == ERANGE) Fail(t, "\"" + t.text + "\" is not a number");
      uint64_t raw;
      std::memcpy(&raw, &value, 8);
      Append32(out, static_cast<uint32_t>(kOpDouble));
      Append32(out, static_cast<uint32_t>(raw));
      Append32(out, static_cast<uint32_t>(raw >> 32));
      return;
    }
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(s.c_str(), &end, 0);
    if (s.empty() || *end != '\0' || errno == ERANGE) Fail(t, "\"" + t.text + "\" is not a number");
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
      Fail(t, "integers are 32-bit; write a larger value with a decimal point");
    }
    Append32(out, static_cast<uint32_t>(kOpInt));
    Append32(out, static_cast<uint32_t>(static_cast<int32_t>(value)));
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  std::map<std::string, uint32_t> patternNames_;
  std::map<std::string, uint32_t> ruleNames_;
  std::vector<NameFixup> fixups_;
};

}  // namespace

std::optional<SignatureSetContents> CompileSignatureSource(std::string_view source, std::string_view fileName,
                                                           SourceError& error) {
  try {
    return Parser(Lexer(source).Run()).Source();
  } catch (const CompileFailure& failure) {
    error = SourceError{std::string(fileName), failure.line, failure.column, failure.message};
    return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> CompileExpression(std::string_view text, SourceError& error) {
  try {
    return Parser(Lexer(text).Run()).LoneExpression();
  } catch (const CompileFailure& failure) {
    error = SourceError{"expression", failure.line, failure.column, failure.message};
    return std::nullopt;
  }
}

}  // namespace tk
