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

// Formats the error as "file:line:column: message", with line and column counted from 1 as the
// lexer counts them.
std::string SourceError::Text() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

// Reads up to eight hexadecimal digits after an optional 0x or 0X prefix. The prefix is stripped
// only when digits follow it, so "0x" alone is refused at its 'x'. "0x1F" gives 31, and a
// nine-digit text is refused, which keeps the shifts inside 32 bits.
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
    // Each digit shifts the earlier ones up by one nibble: "1F" gives 1, then 0x10 | 15 = 31.
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  return value;
}

namespace {

// Source nesting deeper than this is refused; it keeps the recursive
// parser's stack use bounded.
constexpr int kMaxNesting = 200;

// A newline is a token of its own because a newline ends a statement; kEnd is always the last
// token the lexer emits.
enum class Tok { kName, kNumber, kString, kDollar, kAt, kLParen, kRParen, kComma, kEquals, kNewline, kEnd };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // names and numbers as written; strings decoded
  // Where the token starts, counted from 1; for a string this is the opening quote, which HexBody
  // uses to place errors inside the string.
  uint32_t line = 1;
  uint32_t column = 1;
  // Escapes change the length of text but not of raw, so an index into raw still matches a source
  // column.
  std::string raw;   // strings: the text between the quotes, undecoded
};

// A failure's position and message, kept apart from the file name, which only ErrorOf adds.
struct CompileFailure {
  uint32_t line;
  uint32_t column;
  std::string message;
};

// The first failure of a compilation; every step that fails records it here
// and returns false, and the steps above it return at once.
class Failure {
 public:
  // Keeps only the first failure and ignores later ones; returning false lets a caller fail with
  // "return failure_.Set(...)" in one step.
  bool Set(uint32_t line, uint32_t column, std::string message) {
    if (!first_) first_ = CompileFailure{line, column, std::move(message)};
    return false;
  }
  bool Set(const Token& at, std::string message) { return Set(at.line, at.column, std::move(message)); }
  const std::optional<CompileFailure>& first() const { return first_; }

 private:
  std::optional<CompileFailure> first_;
};

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// A name starts with a letter or underscore but may go on with digits, dots and hyphens, so
// "a.b-c" is one name; at the start of a token a dot or hyphen begins a number instead.
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns source text into tokens, keeping line and column in step with every character it consumes,
// and reports the first bad character or string through the shared Failure.
class Lexer {
 public:
  Lexer(std::string_view text, Failure& failure) : text_(text), failure_(failure) {}

  // Every token up to the end, or nothing after recording the failure.
  std::optional<std::vector<Token>> Run() {
    std::vector<Token> tokens;
    for (;;) {
      Token t;
      if (!Next(t)) return std::nullopt;
      bool end = t.kind == Tok::kEnd;
      // The kEnd token is stored too, so the parser can always peek at one more token without
      // checking the vector's end.
      tokens.push_back(std::move(t));
      if (end) return tokens;
    }
  }

 private:
  // Spaces, tabs, carriage returns and comments are skipped, but newlines are not; a comment stops
  // before its newline, so a commented line still ends its statement.
  bool Next(Token& t) {
    for (;;) {
      if (pos_ >= text_.size()) {
        t = Make(Tok::kEnd);
        return true;
      }
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        Advance();
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') Advance();
      } else {
        break;
      }
    }
    // The token's line and column are taken here, before any of its characters is consumed.
    t = Make(Tok::kEnd);
    char c = text_[pos_];
    // Seven single characters each make a token of their own; kEnd here only means that none of
    // them matched.
    const Tok single = c == '\n' ? Tok::kNewline
                       : c == '$' ? Tok::kDollar
                       : c == '@' ? Tok::kAt
                       : c == '(' ? Tok::kLParen
                       : c == ')' ? Tok::kRParen
                       : c == ',' ? Tok::kComma
                       : c == '=' ? Tok::kEquals
                                  : Tok::kEnd;
    if (single != Tok::kEnd) {
      Advance();
      t.kind = single;
      return true;
    }
    if (c == '"') return String(t);
    if (IsNameStart(c)) {
      t.kind = Tok::kName;
      while (pos_ < text_.size() && IsNameChar(text_[pos_])) t.text += Advance();
      return true;
    }
    // A number token takes letters as well as digits and points, so "0x1F", "2.5f" and "1e9" are
    // each one token; whether the text is a valid number is left to Unsigned32 or Constant.
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
      t.kind = Tok::kNumber;
      while (pos_ < text_.size()) {
        char d = text_[pos_];
        // A sign continues the token only as its first character or right after an e or E of a
        // non-hex number, as in "1e-5"; in "0x1e-2" the token ends before the '-'.
        bool exponentSign = (d == '-' || d == '+') && !t.text.empty() &&
                            (t.text.back() == 'e' || t.text.back() == 'E') && t.text.rfind("0x", 0) != 0;
        if ((d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || d == '.' ||
            exponentSign || (t.text.empty() && (d == '-' || d == '+'))) {
          t.text += Advance();
        } else {
          break;
        }
      }
      return true;
    }
    // Any other character stops the lexing of the whole source.
    return failure_.Set(t, std::string("unexpected character '") + c + "'");
  }

  // Decodes escapes into text while copying the undecoded characters into raw; a string cannot
  // span lines.
  bool String(Token& t) {
    t.kind = Tok::kString;
    Advance();  // the opening quote
    for (;;) {
      if (pos_ >= text_.size() || text_[pos_] == '\n') return failure_.Set(t, "this string has no closing quote");
      char c = text_[pos_];
      if (c == '"') {
        Advance();
        return true;
      }
      if (c != '\\') {
        t.raw += c;
        t.text += Advance();
        continue;
      }
      // Escape errors point at the backslash, not at the character after it.
      uint32_t line = line_, column = column_;
      t.raw += Advance();
      if (pos_ >= text_.size()) return failure_.Set(line, column, "the string ends inside an escape");
      char e = text_[pos_];
      t.raw += Advance();
      switch (e) {
        case '\\': t.text += '\\'; break;
        case '"': t.text += '"'; break;
        case 'n': t.text += '\n'; break;
        case 'r': t.text += '\r'; break;
        case 't': t.text += '\t'; break;
        case '0': t.text += '\0'; break;
        // \x takes exactly two hexadecimal digits: "\x41" adds the byte 0x41, while "\x4" followed
        // by the closing quote is refused.
        case 'x': {
          int hi = pos_ < text_.size() ? HexDigit(text_[pos_]) : -1;
          int lo = pos_ + 1 < text_.size() ? HexDigit(text_[pos_ + 1]) : -1;
          if (hi < 0 || lo < 0) return failure_.Set(line, column, "\\x must be followed by two hexadecimal digits");
          t.raw += Advance();
          t.raw += Advance();
          t.text += static_cast<char>(hi * 16 + lo);
          break;
        }
        default:
          return failure_.Set(line, column, std::string("unknown escape \\") + e);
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

  // pos_ moves only here, so line and column always describe pos_; a newline starts column 1 of
  // the next line.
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
  Failure& failure_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  uint32_t column_ = 1;
};

// Writes the value least significant byte first, so 0x01020304 becomes 04 03 02 01; every opcode,
// identifier and constant in an expression is written this way.
void Append32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

struct OperatorName {
  const char* name;
  int32_t opcode;
};
// The names an expression may use for operators; any other operator is written as op with its
// number.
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
  // Points at the four zero bytes written in place of the identifier, which PutU32 overwrites once
  // the name is resolved.
  size_t offset;  // of the identifier inside the expression
  Token at;
};

// Reads the tokens by recursive descent and writes each rule's expression straight into bytes.
// Names are collected in patternNames_ and ruleNames_, and references by name are patched only
// after the last statement.
class Parser {
 public:
  Parser(std::vector<Token> tokens, Failure& failure) : tokens_(std::move(tokens)), failure_(failure) {}

  bool Source(SignatureSetContents& contents) {
    // Each rule's index in contents.rules, paired with the references that rule made by name.
    std::vector<std::pair<size_t, std::vector<NameFixup>>> ruleFixups;
    for (;;) {
      SkipNewlines();
      const Token t = Peek();
      if (t.kind == Tok::kEnd) break;
      if (t.kind != Tok::kName) return Fail(t, "a statement starts with header, pattern or rule");
      bool ok;
      if (t.text == "header") {
        ok = Header(contents);
      } else if (t.text == "pattern") {
        ok = Pattern(contents);
      } else if (t.text == "rule") {
        // fixups_ is emptied before each rule and moved out after it, so each list holds the
        // references of one rule only; a failed rule's list is dropped, and the parse stops in any
        // case.
        fixups_.clear();
        ok = Rule(contents);
        // The rule just pushed is the last one, so its index is size() - 1.
        if (ok) ruleFixups.emplace_back(contents.rules.size() - 1, std::move(fixups_));
        fixups_.clear();
      } else {
        return Fail(t, "unknown statement \"" + t.text + "\"; a statement starts with header, pattern or rule");
      }
      if (!ok || !EndOfStatement()) return false;
    }
    // Resolution waits until every statement has been read, so "@later" may name a rule defined
    // further down; a name that nothing defines fails at the reference's own token.
    for (auto& [index, fixups] : ruleFixups) {
      for (const NameFixup& f : fixups) {
        auto& names = f.rule ? ruleNames_ : patternNames_;
        auto it = names.find(f.name);
        if (it == names.end()) {
          return Fail(f.at, std::string("no ") + (f.rule ? "rule" : "pattern") + " is named \"" + f.name + "\"");
        }
        PutU32(contents.rules[index].expression, f.offset, it->second);
      }
    }
    return true;
  }

  // Compiles a single expression with no statements around it; newlines before and after it are
  // allowed.
  bool LoneExpression(std::vector<uint8_t>& out) {
    SkipNewlines();
    if (!Expression(out, 0)) return false;
    SkipNewlines();
    if (Peek().kind != Tok::kEnd) return Fail(Peek(), "unexpected text after the expression");
    // No names are collected on this path, so a reference by name could never resolve and is
    // refused.
    if (!fixups_.empty()) return Fail(fixups_.front().at, "references by name need the whole source");
    return true;
  }

 private:
  bool Fail(const Token& at, std::string message) { return failure_.Set(at, std::move(message)); }
  bool Fail(uint32_t line, uint32_t column, std::string message) {
    return failure_.Set(line, column, std::move(message));
  }

  const Token& Peek() const { return tokens_[pos_]; }
  // Take never moves past kEnd, so reading at the end keeps returning kEnd instead of going out of
  // range.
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
  bool Expect(Tok kind, const char* what, Token& out) {
    if (Peek().kind != kind) return Fail(Peek(), std::string("expected ") + what);
    out = Take();
    return true;
  }
  bool EndOfStatement() {
    const Token& t = Peek();
    if (t.kind != Tok::kNewline && t.kind != Tok::kEnd) return Fail(t, "unexpected text at the end of the statement");
    return true;
  }

  // The next token as an unsigned 32-bit number.
  bool Unsigned32(const char* what, uint32_t& out) {
    // Only decimal digits, or hex digits after 0x, are allowed, so "-1" and "1.5" are refused. The
    // value is built in 64 bits and checked after every digit, so "4294967296" fails at its last
    // digit before anything can wrap.
    const Token t = Take();
    if (t.kind != Tok::kNumber) return Fail(t, std::string("expected ") + what);
    const std::string& s = t.text;
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    uint64_t value = 0;
    for (size_t i = hex ? 2 : 0; i < s.size(); ++i) {
      int digit = hex ? HexDigit(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
      if (digit < 0) return Fail(t, std::string(what) + " must be a whole number from 0 to 4294967295");
      value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
      if (value > std::numeric_limits<uint32_t>::max()) {
        return Fail(t, std::string(what) + " does not fit in 32 bits");
      }
    }
    out = static_cast<uint32_t>(value);
    return true;
  }

  // "header WORD VALUE": one of the header words the format leaves free.
  bool Header(SignatureSetContents& contents) {
    Take();
    // The token is kept before Unsigned32 consumes it, so a range error points at the word number.
    const Token wordToken = Peek();
    uint32_t word;
    if (!Unsigned32("a header word number", word)) return false;
    // The range check comes first, so IsFreeHeaderWord only ever sees a valid word index.
    if (word >= kHeaderWords || !IsFreeHeaderWord(word)) {
      return Fail(wordToken, "header words 1 to 4 and 12 to 28 are free; the others are computed");
    }
    // The value goes straight into the header, so a later statement for the same word replaces it.
    return Unsigned32("the word's value", contents.header[word]);
  }

  // An optional name (a bare name or a quoted label) after an identifier.
  bool Label(std::map<std::string, uint32_t>& names, uint32_t id, const char* kind, std::vector<uint8_t>& label) {
    // A quoted label is stored but not entered in the name maps, so only a bare name can be
    // referred to with $ or @.
    if (Peek().kind == Tok::kString) {
      const Token t = Take();
      label.assign(t.text.begin(), t.text.end());
      return true;
    }
    // counted and flags are left for the rule's modifiers, so "rule 5 counted = ..." has no name.
    if (Peek().kind != Tok::kName || IsModifier(Peek().text)) return true;
    const Token name = Take();
    // Giving the same id the same name twice is accepted; using a name for a second id is refused.
    auto [it, inserted] = names.emplace(name.text, id);
    if (!inserted && it->second != id) {
      return Fail(name, std::string("the name \"") + name.text + "\" already names " + kind + " " +
                            std::to_string(it->second));
    }
    label.assign(name.text.begin(), name.text.end());
    return true;
  }
  static bool IsModifier(const std::string& word) { return word == "counted" || word == "flags"; }

  // "pattern ID [NAME] = hex "..." | text "..." [nocase] [utf16] [mask "..."] [flags N] [spare A B]"
  bool Pattern(SignatureSetContents& contents) {
    Take();
    PatternRecord p;
    Token kind, body;
    // The "=" token is read into kind only to be overwritten by the next token, the word hex or
    // text.
    if (!Unsigned32("a pattern number", p.id) || !Label(patternNames_, p.id, "pattern", p.label) ||
        !Expect(Tok::kEquals, "\"=\" before the pattern", kind) || !Expect(Tok::kName, "hex or text", kind) ||
        !Expect(Tok::kString, "the pattern in double quotes", body)) {
      return false;
    }
    bool binary;
    std::vector<uint8_t> mask;
    bool masked = false;
    if (kind.text == "hex") {
      binary = true;
      if (!HexBody(body, p.pattern, mask, masked)) return false;
    } else if (kind.text == "text") {
      binary = false;
      // A text pattern takes the decoded string bytes, so escapes such as \x00 can put any byte in
      // it.
      p.pattern.assign(body.text.begin(), body.text.end());
    } else {
      return Fail(kind, "a pattern is hex \"...\" or text \"...\"");
    }
    bool nocase = false, utf16 = false;
    std::optional<uint32_t> flags;
    while (Peek().kind == Tok::kName) {
      const Token word = Take();
      if (word.text == "nocase") {
        if (binary) return Fail(word, "nocase applies to text patterns only");
        nocase = true;
      } else if (word.text == "utf16") {
        if (binary) return Fail(word, "utf16 applies to text patterns only");
        utf16 = true;
      } else if (word.text == "mask") {
        // For a hex body, masked is already true if any byte had a wildcard or its own mask, and a
        // separate mask is refused.
        if (masked) return Fail(word, "this pattern already has a mask from its wildcards");
        Token m;
        if (!Expect(Tok::kString, "the mask in double quotes", m)) return false;
        std::vector<uint8_t> maskMask;
        bool wildcards = false;
        // The mask string is itself parsed as hex bytes; maskMask only serves to detect a "?" or
        // "/" in it.
        if (!HexBody(m, mask, maskMask, wildcards)) return false;
        if (wildcards) return Fail(m, "a mask has no wildcards");
        if (mask.size() != p.pattern.size()) return Fail(m, "the mask must have as many bytes as the pattern");
        masked = true;
      } else if (word.text == "flags") {
        uint32_t value;
        if (!Unsigned32("the flags value", value)) return false;
        flags = value;
      } else if (word.text == "spare") {
        if (!Unsigned32("the first spare word", p.spare1) || !Unsigned32("the second spare word", p.spare2)) {
          return false;
        }
      } else {
        return Fail(word, "unknown pattern option \"" + word.text + "\"; options are nocase, utf16, mask, flags, spare");
      }
    }
    // By default the flags are binary for hex and case-sensitive for text unless nocase is given,
    // plus utf16 and masked where they apply. An explicit flags value replaces all of these, so it
    // must carry the mask bit itself whenever there is a mask.
    p.flags = binary ? kPatternBinary : (nocase ? 0u : kPatternCaseSensitive);
    if (utf16) p.flags |= kPatternUtf16;
    if (masked) p.flags |= kPatternMasked;
    if (flags) p.flags = *flags;
    // A mask is stored exactly when the flags announce one and there are bytes.
    const bool stored = (p.flags & kPatternMasked) != 0 && !p.pattern.empty();
    // A hex body "4D 5A" with a flags value that has the masked bit has no mask to store and is
    // refused; this keeps records in step with ParseSignatureSet, which reads mask bytes exactly
    // when that bit is set and the length is non-zero.
    if (stored && !masked) return Fail(body, "the flags announce a mask, but the pattern has none");
    // An empty pattern may carry a mask, which is simply not stored.
    if (!stored && masked && !p.pattern.empty()) {
      return Fail(body, "the pattern has a mask, but its flags do not announce one");
    }
    if (stored) p.mask = std::move(mask);
    p.length = static_cast<uint32_t>(p.pattern.size());
    p.labelLength = static_cast<uint32_t>(p.label.size());
    contents.patterns.push_back(std::move(p));
    return true;
  }

  // Hex bytes, "4D 5A" or "4D5A", with "?" for a wildcard nibble and "HH/MM"
  // for a byte with its own mask. `masked` tells whether any byte has a mask.
  bool HexBody(const Token& body, std::vector<uint8_t>& bytes, std::vector<uint8_t>& mask, bool& masked) {
    // Works on raw rather than text, so column(i) below is the source column of character i, the
    // first one being at body.column + 1, just after the quote.
    const std::string& s = body.raw;
    bytes.clear();
    mask.clear();
    masked = false;
    auto column = [&](size_t i) { return body.column + 1 + static_cast<uint32_t>(i); };
    // A nibble is a hex digit with mask 0xF or, where allowed, "?" with value 0 and mask 0; the
    // mask nibbles after "/" may not be "?".
    auto nibble = [&](size_t at, uint8_t& value, uint8_t& nibbleMask, bool wildcardOk) {
      if (at >= s.size()) return Fail(body.line, column(at), "a byte needs two hexadecimal digits");
      if (s[at] == '?' && wildcardOk) {
        value = 0;
        nibbleMask = 0;
        return true;
      }
      int d = HexDigit(s[at]);
      if (d < 0) {
        return Fail(body.line, column(at),
                    std::string("'") + s[at] + "' is not a hexadecimal digit" + (wildcardOk ? " or ?" : ""));
      }
      value = static_cast<uint8_t>(d);
      nibbleMask = 0xF;
      return true;
    };
    size_t i = 0;
    // Blanks may separate bytes but not split one: "4 D" fails because the space is read as the
    // low nibble.
    while (i < s.size()) {
      if (s[i] == ' ' || s[i] == '\t') {
        ++i;
        continue;
      }
      uint8_t hi, hiMask, lo, loMask;
      if (!nibble(i, hi, hiMask, true) || !nibble(i + 1, lo, loMask, true)) return false;
      // "5?" gives value 0x50 and mask 0xF0, and "90/F0" gives value 0x90 and mask 0xF0. Every
      // byte gets a mask entry, 0xFF when it has neither, so mask always has as many bytes as
      // bytes.
      uint8_t value = static_cast<uint8_t>(hi << 4 | lo);
      uint8_t byteMask = static_cast<uint8_t>(hiMask << 4 | loMask);
      i += 2;
      if (i < s.size() && s[i] == '/') {
        if (byteMask != 0xFF) return Fail(body.line, column(i), "a byte with wildcards cannot also have a mask");
        uint8_t mh, ml, unused;
        if (!nibble(i + 1, mh, unused, false) || !nibble(i + 2, ml, unused, false)) return false;
        byteMask = static_cast<uint8_t>(mh << 4 | ml);
        masked = true;
        i += 3;
      }
      if (byteMask != 0xFF) masked = true;
      bytes.push_back(value);
      mask.push_back(byteMask);
    }
    return true;
  }

  // "rule ID [NAME] [counted] [flags N] = EXPRESSION | raw "...""
  bool Rule(SignatureSetContents& contents) {
    Take();
    RuleRecord r;
    if (!Unsigned32("a rule number", r.id) || !Label(ruleNames_, r.id, "rule", r.label)) return false;
    bool counted = false;
    uint32_t flags = 0;
    for (;;) {
      // The modifiers may come in any order and may repeat; a later flags replaces an earlier
      // value, and counted is added on top of whatever value is left.
      if (TakeName("counted")) {
        counted = true;
      } else if (TakeName("flags")) {
        if (!Unsigned32("the flags value", flags)) return false;
      } else {
        break;
      }
    }
    r.flags = flags | (counted ? kRuleCounted : 0u);
    Token equals;
    if (!Expect(Tok::kEquals, "\"=\" before the rule's expression", equals)) return false;
    // raw gives the expression's bytes directly in hex, with no check against the operator
    // encoding; wildcards and "/" masks are refused because they mean nothing here.
    if (TakeName("raw")) {
      Token body;
      if (!Expect(Tok::kString, "the expression's bytes in double quotes", body)) return false;
      std::vector<uint8_t> mask;
      bool masked = false;
      if (!HexBody(body, r.expression, mask, masked)) return false;
      if (masked) return Fail(body, "raw expression bytes have no wildcards");
    } else if (!Expression(r.expression, 0)) {
      return false;
    }
    r.labelLength = static_cast<uint32_t>(r.label.size());
    r.expressionLength = static_cast<uint32_t>(r.expression.size());
    contents.rules.push_back(std::move(r));
    return true;
  }

  // Writes one node in prefix order: a 32-bit opcode, then its payload. That is a 32-bit id for $
  // and @, one byte for true and false, the constant's bits for a number, and for an operator a
  // one-byte operand count followed by its operands. and($1, @2) takes 4 + 1 + 8 + 8 = 21 bytes.
  bool Expression(std::vector<uint8_t>& out, int depth) {
    const Token t = Peek();
    // depth grows by one per operator level, so an operand at depth 201 is refused before the
    // recursion goes further.
    if (depth > kMaxNesting) return Fail(t, "the expression is nested too deeply");
    if (t.kind == Tok::kDollar || t.kind == Tok::kAt) {
      const bool rule = t.kind == Tok::kAt;
      const Token sigil = Take();
      Append32(out, static_cast<uint32_t>(rule ? kOpRule : kOpPattern));
      const Token ref = Peek();
      if (ref.kind == Tok::kNumber) {
        uint32_t id;
        if (!Unsigned32(rule ? "a rule number" : "a pattern number", id)) return false;
        Append32(out, id);
        return true;
      }
      // The name must touch its sigil, on the same line and in the next column, so "$foo" is
      // accepted and "$ foo" is refused.
      if (ref.kind == Tok::kName && ref.line == sigil.line && ref.column == sigil.column + 1) {
        // The offset is taken before the placeholder is appended, so it points at the
        // placeholder's first byte.
        fixups_.push_back(NameFixup{rule, ref.text, out.size(), ref});
        Append32(out, 0);
        Take();
        return true;
      }
      return Fail(sigil, std::string(rule ? "@" : "$") + " must be followed by a number or a name");
    }
    if (t.kind == Tok::kNumber) return Constant(out, Take());
    if (t.kind != Tok::kName) return Fail(t, "expected an expression");
    const Token name = Take();
    if (name.text == "true" || name.text == "false") {
      Append32(out, static_cast<uint32_t>(kOpBool));
      out.push_back(name.text == "true" ? 1 : 0);
      return true;
    }
    int32_t opcode = 0;
    bool found = false;
    // op takes any opcode number except those of constants and references, whose payloads are not
    // an operand count.
    if (name.text == "op") {
      const Token number = Peek();
      uint32_t value;
      if (!Unsigned32("an opcode", value)) return false;
      opcode = static_cast<int32_t>(value);
      if (opcode == kOpInt || opcode == kOpBool || opcode == kOpFloat || opcode == kOpDouble ||
          opcode == kOpPattern || opcode == kOpRule) {
        return Fail(number, "op takes the opcode of an operator node; write constants and references directly");
      }
      found = true;
    } else {
      // The names in kOperators are distinct, so at most one entry matches even though the loop
      // does not stop early.
      for (const OperatorName& o : kOperators) {
        if (name.text == o.name) {
          opcode = o.opcode;
          found = true;
        }
      }
    }
    if (!found) return Fail(name, "unknown operator \"" + name.text + "\"");
    Token paren;
    if (!Expect(Tok::kLParen, "\"(\" after the operator", paren)) return false;
    // The opcode is written only once "(" has been found; the count byte is written as 0 and
    // patched after the operands are counted.
    Append32(out, static_cast<uint32_t>(opcode));
    const size_t countAt = out.size();
    out.push_back(0);
    uint32_t count = 0;
    // Newlines are skipped around operands and commas, which lets an expression span lines while a
    // parenthesis is open; "or()" gets a count of 0.
    SkipNewlines();
    if (Peek().kind != Tok::kRParen) {
      for (;;) {
        SkipNewlines();
        if (!Expression(out, depth + 1)) return false;
        // The 256th operand is refused, so the count always fits its byte.
        if (++count > 255) return Fail(name, "an operator takes at most 255 operands");
        SkipNewlines();
        if (Peek().kind != Tok::kComma) break;
        Take();
      }
    }
    if (!Expect(Tok::kRParen, "\",\" or \")\" in the operand list", paren)) return false;
    // min is the only operator whose number of operands is checked here.
    if (opcode == kOpMin && count != 2) return Fail(name, "min takes exactly two operands");
    out[countAt] = static_cast<uint8_t>(count);
    return true;
  }

  // Integers (opcode 0), doubles with a point or exponent (3), floats with a
  // trailing f (2).
  bool Constant(std::vector<uint8_t>& out, const Token& t) {
    std::string s = t.text;
    // "0x" anywhere marks a hex integer, so the f in "0x1f" is a digit rather than a float suffix,
    // and its e is not an exponent.
    const bool hex = s.find("0x") != std::string::npos || s.find("0X") != std::string::npos;
    // "1.5f" loses its f, strtof gives 1.5, and its IEEE bits 0x3FC00000 follow the float opcode.
    if (!hex && !s.empty() && (s.back() == 'f' || s.back() == 'F')) {
      s.pop_back();
      errno = 0;
      char* end = nullptr;
      float value = std::strtof(s.c_str(), &end);
      if (s.empty() || *end != '\0' || errno == ERANGE) return Fail(t, "\"" + t.text + "\" is not a float");
      uint32_t raw;
      std::memcpy(&raw, &value, 4);
      Append32(out, static_cast<uint32_t>(kOpFloat));
      Append32(out, raw);
      return true;
    }
    // A double's 64 bits are written as two words, the low half first.
    if (!hex && s.find_first_of(".eE") != std::string::npos) {
      errno = 0;
      char* end = nullptr;
      double value = std::strtod(s.c_str(), &end);
      if (*end != '\0' || errno == ERANGE) return Fail(t, "\"" + t.text + "\" is not a number");
      uint64_t raw;
      std::memcpy(&raw, &value, 8);
      Append32(out, static_cast<uint32_t>(kOpDouble));
      Append32(out, static_cast<uint32_t>(raw));
      Append32(out, static_cast<uint32_t>(raw >> 32));
      return true;
    }
    errno = 0;
    char* end = nullptr;
    // Base 0 lets strtoll accept a 0x prefix and a sign, as in "-0x10" for -16; it also reads a
    // leading 0 as octal, so "010" is 8.
    long long value = std::strtoll(s.c_str(), &end, 0);
    if (s.empty() || *end != '\0' || errno == ERANGE) return Fail(t, "\"" + t.text + "\" is not a number");
    // 2147483648 is refused while -2147483648 is accepted; the value is stored as its
    // two's-complement 32 bits.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
      return Fail(t, "integers are 32-bit; write a larger value with a decimal point");
    }
    Append32(out, static_cast<uint32_t>(kOpInt));
    Append32(out, static_cast<uint32_t>(static_cast<int32_t>(value)));
    return true;
  }

  std::vector<Token> tokens_;
  Failure& failure_;
  size_t pos_ = 0;
  std::map<std::string, uint32_t> patternNames_;
  std::map<std::string, uint32_t> ruleNames_;
  std::vector<NameFixup> fixups_;
};

// Expects a recorded failure: both callers call it only after a step has returned false, and the
// steps record a failure before returning false.
SourceError ErrorOf(const Failure& failure, std::string_view fileName) {
  const CompileFailure& f = *failure.first();
  return SourceError{std::string(fileName), f.line, f.column, f.message};
}

}  // namespace

std::optional<SignatureSetContents> CompileSignatureSource(std::string_view source, std::string_view fileName,
                                                           SourceError& error) {
  Failure failure;
  // The whole source is tokenized before parsing starts, so a bad character anywhere is reported
  // even if a statement before it is also wrong.
  auto tokens = Lexer(source, failure).Run();
  SignatureSetContents contents;
  // The lexer and parser share one Failure, so error reports the first failure recorded.
  if (!tokens || !Parser(std::move(*tokens), failure).Source(contents)) {
    error = ErrorOf(failure, fileName);
    return std::nullopt;
  }
  return contents;
}

// Compiles one expression outside any source; errors carry "expression" as their file name.
std::optional<std::vector<uint8_t>> CompileExpression(std::string_view text, SourceError& error) {
  Failure failure;
  auto tokens = Lexer(text, failure).Run();
  std::vector<uint8_t> out;
  if (!tokens || !Parser(std::move(*tokens), failure).LoneExpression(out)) {
    error = ErrorOf(failure, "expression");
    return std::nullopt;
  }
  return out;
}

}  // namespace tk
