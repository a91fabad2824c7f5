// Reading a registry text line by line, and the edits that touch only the
// lines of one value.
#include "platform/posix/registry_text.h"

#include <algorithm>
#include <cstdio>

#include "common/ascii_lower.h"
#include "common/utf16.h"

namespace tk::platform::posix {
namespace {

constexpr std::string_view kRegedit4Header = "REGEDIT4";
constexpr std::string_view kRegedit5Header = "Windows Registry Editor Version 5.00";
constexpr std::string_view kWineHeader = "WINE REGISTRY Version 2";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16Bom = "\xFF\xFE";
// Wine's line that names the root its keys hang below.
constexpr std::string_view kWineRootLine = ";; All keys relative to ";

// The roots an export may name; the scan opens only the first two.
constexpr std::string_view kLocalMachine = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kCurrentUser = "HKEY_CURRENT_USER";
constexpr std::string_view kOtherRoots[] = {"HKEY_CLASSES_ROOT", "HKEY_USERS", "HKEY_CURRENT_CONFIG",
                                            "HKEY_DYN_DATA", "HKEY_PERFORMANCE_DATA"};

// Compares byte by byte after AsciiLower, once the lengths agree, so "hkey_current_user" matches
// kCurrentUser; key paths and value names are looked up with it.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Byte-for-byte prefix test; an empty prefix always matches.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Strips every leading and trailing backslash, so "\Software\X\" and "Software\X" name the same
// key; a path of only backslashes becomes empty, which names the root itself.
std::string_view TrimSeparators(std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return path;
}

// An empty line also counts as blank, since all_of over no characters holds; Index skips such
// lines.
bool IsBlank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// Gives 0 to 15 for a hex digit in either case and -1 for anything else; callers reject on a
// negative result.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "01,02,ff" with spaces allowed around the bytes and a trailing comma
// (continued lines end in one); nothing when malformed.
std::optional<std::string> ParseHexBytes(std::string_view list) {
  // Each byte must be exactly two digits, so "1,2" fails at the ',' after '1'. "01, ff," gives the
  // bytes 0x01 0xFF: after the trailing comma only the end remains, and the loop returns there. An
  // empty or all-blank list gives no bytes.
  std::string bytes;
  size_t i = 0;
  auto skipSpaces = [&] {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t')) ++i;
  };
  for (;;) {
    skipSpaces();
    if (i == list.size()) return bytes;
    // A single digit left at the end cannot form a byte.
    if (i + 2 > list.size()) return std::nullopt;
    int high = HexDigit(list[i]);
    int low = HexDigit(list[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "ff" gives 15 * 16 + 15 = 255.
    bytes += static_cast<char>(high * 16 + low);
    i += 2;
    skipSpaces();
    if (i == list.size()) return bytes;
    if (list[i] != ',') return std::nullopt;
    ++i;
  }
}

// An export's quoted text at `pos` (the opening quote): only \\ and \" are
// escapes. Moves `pos` past the closing quote.
std::optional<std::string> ParseExportQuoted(std::string_view line, size_t& pos) {
  // Fails unless `pos` is on an opening quote; on any failure `pos` is left where it was.
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  std::string text;
  for (size_t i = pos + 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      pos = i + 1;
      return text;
    }
    if (c == '\\') {
      // Any other escape, such as "\n", makes the whole line malformed rather than being kept as
      // it stands.
      if (i + 1 >= line.size() || (line[i + 1] != '\\' && line[i + 1] != '"')) return std::nullopt;
      c = line[++i];
    }
    text += c;
  }
  return std::nullopt;
}

// Wine's escaped text from `pos` up to the unescaped `delimiter`: \a \b \e
// \f \n \r \t \v, \x with up to four hex digits (a UTF-16 unit), up to three
// octal digits, and a backslash before any other character for the
// character itself. Other bytes are UTF-8. Moves `pos` past the delimiter.
std::optional<std::string> ParseWineEscaped(std::string_view line, size_t& pos, char delimiter) {
  // The text is gathered as UTF-16 units because a \x escape yields one unit, possibly half of a
  // surrogate pair; converting only at the end lets two such escapes form one character.
  std::u16string units;
  size_t i = pos;
  for (; i < line.size() && line[i] != delimiter; ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x80) {
      // The lead byte sets the sequence length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives
      // 4. A continuation byte or a sequence cut off by the end of the line fails. For example,
      // 0xC3 >> 5 is 6, so 2 bytes.
      size_t length = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (length == 0 || length > line.size() - i) return std::nullopt;
      auto points = Utf8CodePoints(line.substr(i, length));
      if (!points) return std::nullopt;
      char32_t point = (*points)[0];
      // A code point above the BMP becomes a surrogate pair. For U+1F600, 0x1F600 - 0x10000 =
      // 0xF600; 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 & 0x3FF = 0x200 gives 0xDE00.
      if (point >= 0x10000) {
        units += static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
        units += static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
      } else {
        units += static_cast<char16_t>(point);
      }
      // Steps over the rest of the sequence; the loop's own ++i then moves past its last byte.
      i += length - 1;
      continue;
    }
    if (c != '\\') {
      units += static_cast<char16_t>(c);
      continue;
    }
    // A backslash as the last character of the line fails.
    if (++i >= line.size()) return std::nullopt;
    char e = line[i];
    switch (e) {
      case 'a': units += u'\a'; break;
      case 'b': units += u'\b'; break;
      case 'e': units += char16_t{27}; break;
      case 'f': units += u'\f'; break;
      case 'n': units += u'\n'; break;
      case 'r': units += u'\r'; break;
      case 't': units += u'\t'; break;
      case 'v': units += u'\v'; break;
      case 'x': {
        unsigned value = 0;
        size_t digits = 0;
        // Takes at most four hex digits and stops at the first non-hex character. "\x41B" gives
        // the single unit 0x041B; "\x00e9" gives é.
        while (digits < 4 && i + 1 < line.size() && HexDigit(line[i + 1]) >= 0) {
          value = value * 16 + static_cast<unsigned>(HexDigit(line[++i]));
          ++digits;
        }
        if (digits == 0) return std::nullopt;
        units += static_cast<char16_t>(value);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          unsigned value = static_cast<unsigned>(e - '0');
          // Reads the first octal digit plus up to two more. "\101" gives 65 ('A'); the largest
          // value, 0777, is 511.
          for (int k = 0; k < 2 && i + 1 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '7'; ++k) {
            value = value * 8 + static_cast<unsigned>(line[++i] - '0');
          }
          units += static_cast<char16_t>(value);
        } else {
          // Any other escaped character stands for itself; this includes the delimiter and the
          // backslash.
          units += static_cast<char16_t>(static_cast<unsigned char>(e));
        }
    }
  }
  // Running off the line without an unescaped delimiter fails.
  if (i >= line.size()) return std::nullopt;
  pos = i + 1;
  std::string bytes;
  // Each unit is written low byte first, matching the input that Utf16LeToUtf8 expects.
  for (char16_t unit : units) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return Utf16LeToUtf8(bytes);
}

// Wine's escaping of a text, as its server writes it.
std::optional<std::string> EscapeWine(std::string_view text, char delimiter) {
  // Fails on text that is not well-formed UTF-8. Every character above 127 becomes \x followed by
  // four hex digits, as a surrogate pair above the BMP. For example, é becomes "\x00e9".
  auto points = Utf8CodePoints(text);
  if (!points) return std::nullopt;
  // Indexed by a control code below 32: a letter there gives a two-character escape, and '.' falls
  // back to the three-digit octal form.
  static constexpr char kEscapes[] = ".......abtnvfr.............e....";
  std::string out;
  char buffer[16];
  auto putUnit = [&](unsigned unit) {
    std::snprintf(buffer, sizeof buffer, "\\x%04x", unit);
    out += buffer;
  };
  for (char32_t c : *points) {
    if (c >= 0x10000) {
      putUnit(0xD800 + ((c - 0x10000) >> 10));
      putUnit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else if (c > 127) {
      putUnit(static_cast<unsigned>(c));
    } else if (c < 32) {
      if (kEscapes[c] != '.') {
        out += '\\';
        out += kEscapes[c];
      } else {
        // For example, code 1 becomes "\001".
        std::snprintf(buffer, sizeof buffer, "\\%03o", static_cast<unsigned>(c));
        out += buffer;
      }
    } else {
      // A backslash and the delimiter ('"' for values, ']' for key names) get a backslash, which
      // ParseWineEscaped turns back into the character itself.
      if (c == '\\' || c == static_cast<char32_t>(delimiter)) out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Lowercase two-digit bytes joined by commas, all on one line with no trailing comma. The bytes
// 0x01 0xAB give "01,ab"; no bytes give "".
std::string HexList(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    auto byte = static_cast<unsigned char>(bytes[i]);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// One line of the text: [begin, end) with its line ending, `content` without.
struct Line {
  size_t begin = 0;
  size_t end = 0;
  std::string_view content;
};

// Splits only at '\n'. A '\r' before it is dropped from `content` but stays inside [begin, end),
// so splicing whole lines keeps CRLF endings. A last line without a newline is still returned, and
// a text ending in a newline yields no extra empty line.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  std::optional<Line> Next() {
    if (pos_ >= text_.size()) return std::nullopt;
    size_t newline = text_.find('\n', pos_);
    size_t end = newline == std::string_view::npos ? text_.size() : newline + 1;
    size_t contentEnd = newline == std::string_view::npos ? text_.size() : newline;
    // The guard keeps an empty line from trimming a character before its own start.
    if (contentEnd > pos_ && text_[contentEnd - 1] == '\r') --contentEnd;
    Line line{pos_, end, text_.substr(pos_, contentEnd - pos_)};
    pos_ = end;
    // After each Next, number_ is the 1-based number of the line just returned; Index uses it in
    // its error messages.
    ++number_;
    return line;
  }
  size_t number() const { return number_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t number_ = 0;
};

}  // namespace

// Checks only that the header starts the bytes, not a whole line. The UTF-16 form needs its
// byte-order mark followed by the header in UTF-16 LE; the other two forms may have a UTF-8
// byte-order mark in front.
bool RegistryText::LooksLike(std::string_view bytes) {
  if (StartsWith(bytes, kUtf16Bom)) {
    auto utf16 = Utf8ToUtf16Le(kRegedit5Header);
    return utf16 && StartsWith(bytes.substr(kUtf16Bom.size()), *utf16);
  }
  if (StartsWith(bytes, kUtf8Bom)) bytes.remove_prefix(kUtf8Bom.size());
  return StartsWith(bytes, kRegedit4Header) || StartsWith(bytes, kWineHeader);
}

// The form comes from the first bytes: a UTF-16 mark gives kRegedit5, with the text converted to
// UTF-8; the Wine header gives kWine; anything else is taken as kRegedit4. Index then rejects a
// first line that is not exactly the expected header.
std::optional<RegistryText> RegistryText::Parse(std::string_view bytes, std::string* why) {
  RegistryText result;
  if (StartsWith(bytes, kUtf16Bom)) {
    result.form_ = RegistryTextForm::kRegedit5;
    auto text = Utf16LeToUtf8(bytes.substr(kUtf16Bom.size()));
    if (!text) {
      if (why) *why = "not well-formed UTF-16";
      return std::nullopt;
    }
    result.text_ = std::move(*text);
  } else {
    if (StartsWith(bytes, kUtf8Bom)) {
      // The mark is remembered so that Bytes writes it back.
      result.bom_ = kUtf8Bom;
      bytes.remove_prefix(kUtf8Bom.size());
    }
    result.text_ = std::string(bytes);
    result.form_ = StartsWith(bytes, kWineHeader) ? RegistryTextForm::kWine : RegistryTextForm::kRegedit4;
  }
  // If Index fails on any line, the whole text is refused.
  if (!result.Index(why)) return std::nullopt;
  return result;
}

RegistryText RegistryText::Empty() {
  RegistryText result;
  // The header is followed by the default "\r\n"; Index then reads that same ending back from the
  // first line.
  result.text_ = std::string(kRegedit4Header) + result.newline_;
  result.Index(nullptr);
  return result;
}

// The UTF-16 form is converted back to UTF-16 LE behind its mark; the other forms return the
// remembered mark plus the text unchanged.
std::string RegistryText::Bytes() const {
  if (form_ == RegistryTextForm::kRegedit5) {
    // Every change was checked to be well-formed UTF-8, so this cannot fail.
    return std::string(kUtf16Bom) + Utf8ToUtf16Le(text_).value_or(std::string());
  }
  return bom_ + text_;
}

// Rebuilds sections_ from the text on every call. Each edit calls it afterwards, so the byte
// offsets in sections_ always describe the current text_ and later splices land on the right
// lines.
bool RegistryText::Index(std::string* why) {
  auto fail = [&](size_t lineNumber, const char* what) {
    if (why) *why = "line " + std::to_string(lineNumber) + ": " + what;
    return false;
  };
  sections_.clear();
  LineReader reader(text_);
  auto first = reader.Next();
  // An empty text has no first line, so the header check fails.
  std::string_view header = first ? first->content : std::string_view();
  std::string_view expected = form_ == RegistryTextForm::kRegedit5 ? kRegedit5Header
                              : form_ == RegistryTextForm::kWine   ? kWineHeader
                                                                   : kRegedit4Header;
  if (header != expected) return fail(1, "not the header of a registry export or of Wine's registry");
  // The first line's ending is the one used for new lines. For "REGEDIT4\r\n", end - begin is 10
  // and the content is 8 bytes; 10 > 9, so "\r\n" is chosen. A header with no line ending gives 8
  // > 9, false, so "\n".
  newline_ = first->end - first->begin > first->content.size() + 1 ? "\r\n" : "\n";
  bool wineRootSeen = false;
  const bool wine = form_ == RegistryTextForm::kWine;

  while (auto line = reader.Next()) {
    std::string_view content = line->content;
    if (IsBlank(content)) continue;
    // Lines starting with ';' are comments and stay in the text; only Wine's root line is read
    // from them.
    if (content.front() == ';') {
      if (wine && StartsWith(content, kWineRootLine)) {
        // "REGISTRY\\User\\..." since Wine 6, "\\User\\..." before.
        std::string_view root = content.substr(kWineRootLine.size());
        // Removes the 8 characters of "REGISTRY". The file writes backslashes doubled, so the C++
        // literal "\\\\Machine" matches the two backslashes in the text.
        if (StartsWith(root, "REGISTRY")) root.remove_prefix(8);
        if (root == "\\\\Machine") {
          wineRoot_ = RegistryRoot::kLocalMachine;
        } else if (StartsWith(root, "\\\\User\\\\")) {
          wineRoot_ = RegistryRoot::kCurrentUser;
        } else {
          // Any other root rejects the file. With several root lines, each later key takes the
          // root from the latest one.
          return fail(reader.number(), "a root Wine's registry does not use");
        }
        wineRootSeen = true;
      }
      continue;
    }
    if (wine && content.front() == '#') {  // #arch=, #time=, #class=, #link: kept as they are
      // An "#arch=" line may come before any key; any other option line needs a key section above
      // it.
      if (sections_.empty() && !StartsWith(content, "#arch=")) return fail(reader.number(), "an option outside a key");
      continue;
    }
    if (content.front() == '[') {
      Section section;
      if (wine) {
        // A Wine key name is escaped text up to ']'; after it only spaces and then digits may
        // follow.
        if (!wineRootSeen) return fail(reader.number(), "a key before the line naming the root");
        size_t pos = 1;
        auto path = ParseWineEscaped(content, pos, ']');
        if (!path) return fail(reader.number(), "a key name that is not well formed");
        std::string_view rest = content.substr(pos);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return fail(reader.number(), "text after a key name");
        }
        // Wine keys take the root from the latest root line seen.
        section.root = wineRoot_;
        section.path = std::string(TrimSeparators(*path));
      } else {
        // For "[HKEY_CURRENT_USER\Software\X]" the root is the part before the first backslash and
        // the path is "Software\X". A leading '-' marks a key deletion.
        if (content.back() != ']') return fail(reader.number(), "a key line without its closing bracket");
        std::string_view full = content.substr(1, content.size() - 2);
        bool deletion = !full.empty() && full.front() == '-';
        if (deletion) full.remove_prefix(1);
        // Without a backslash, find gives npos and the whole name is the root, so the path is
        // empty.
        std::string_view rootName = full.substr(0, full.find('\\'));
        if (SameName(rootName, kCurrentUser)) {
          section.root = RegistryRoot::kCurrentUser;
        } else if (SameName(rootName, kLocalMachine)) {
          section.root = RegistryRoot::kLocalMachine;
        } else if (std::none_of(std::begin(kOtherRoots), std::end(kOtherRoots),
                                [&](std::string_view known) { return SameName(rootName, known); })) {
          return fail(reader.number(), "a key below an unknown root");
        }
        // A section that deletes a key holds no values the scan may read.
        if (deletion) section.root.reset();
        // Any other known root leaves `root` empty, so KeyExists, Matches and SetString never pick
        // such a section.
        section.path = std::string(TrimSeparators(full.substr(rootName.size())));
      }
      // Starts past the header line and moves past each value read (see below); SetString puts a
      // new value at this offset.
      section.end = line->end;
      sections_.push_back(std::move(section));
      continue;
    }
    // '"' starts a named value and '@' the default value, whose name stays empty.
    if (content.front() != '"' && content.front() != '@') return fail(reader.number(), "not a key, a value or a comment");
    if (sections_.empty()) return fail(reader.number(), "a value outside a key");

    ValueSpan value;
    value.begin = line->begin;
    size_t pos = 0;
    if (content.front() == '@') {
      pos = 1;
    } else {
      std::optional<std::string> name;
      if (wine) {
        pos = 1;
        name = ParseWineEscaped(content, pos, '"');
      } else {
        name = ParseExportQuoted(content, pos);
      }
      if (!name) return fail(reader.number(), "a value name that is not well formed");
      value.name = std::move(*name);
    }
    // The '=' must follow the name directly, with no spaces in between.
    if (pos >= content.size() || content[pos] != '=') return fail(reader.number(), "a value without '='");
    ++pos;
    // An absolute offset into text_; SetString replaces from here up to contentEnd, so the name as
    // written and the line ending stay as they were.
    value.dataBegin = line->begin + pos;
    std::string_view data = content.substr(pos);
    Line last = *line;
    // Adds the terminating zero that Value promises for string data.
    auto stringData = [&](std::string text) {
      text.push_back('\0');
      return text;
    };
    if (!data.empty() && data.front() == '"') {
      size_t end = 0;
      std::optional<std::string> text;
      if (wine) {
        end = 1;
        text = ParseWineEscaped(data, end, '"');
      } else {
        text = ParseExportQuoted(data, end);
      }
      // The closing quote must end the line; any text after it fails.
      if (!text || end != data.size()) return fail(reader.number(), "a text value that is not well formed");
      value.kind = ValueKind::kQuoted;
      value.data = stringData(std::move(*text));
    } else if (wine && StartsWith(data, "str(")) {
      // For example, str(2):"%PATH%" has its type N between "str(" and "):\""; close <= 4 rejects
      // an empty type.
      size_t close = data.find("):\"");
      if (close == std::string_view::npos || close <= 4) return fail(reader.number(), "a text value that is not well formed");
      size_t end = close + 3;
      auto text = ParseWineEscaped(data, end, '"');
      if (!text || end != data.size()) return fail(reader.number(), "a text value that is not well formed");
      value.kind = ValueKind::kWineString;
      for (char c : data.substr(4, close - 4)) {
        // Stops before a ninth hex digit could overflow uint32_t.
        if (HexDigit(c) < 0 || value.hexType > 0xFFFFFFF) return fail(reader.number(), "a text value type that is not well formed");
        value.hexType = value.hexType * 16 + static_cast<uint32_t>(HexDigit(c));
      }
      value.data = stringData(std::move(*text));
    } else if (StartsWith(data, "hex:") || StartsWith(data, "hex(")) {
      // "hex:" means type 3. For "hex(" the type is read in hex from the digits up to the ')'
      // before the colon: for "hex(2):" the colon is at 6 and substr(4, 1) is "2". colon < 6
      // rejects "hex():".
      size_t colon = data.find(':');
      uint32_t type = 3;
      if (data[3] == '(') {
        if (colon == std::string_view::npos || colon < 6 || data[colon - 1] != ')') {
          return fail(reader.number(), "a binary value that is not well formed");
        }
        type = 0;
        for (char c : data.substr(4, colon - 5)) {
          if (HexDigit(c) < 0 || type > 0xFFFFFFF) return fail(reader.number(), "a binary value type that is not well formed");
          type = type * 16 + static_cast<uint32_t>(HexDigit(c));
        }
      }
      // A list continues on the next line after a backslash.
      std::string list(data.substr(colon + 1));
      // Each trailing backslash is removed and the next line's content appended; ParseHexBytes
      // skips the indentation of continued lines. `last` follows the last physical line, so the
      // value's span covers all of its lines.
      while (!list.empty() && list.back() == '\\') {
        list.pop_back();
        auto next = reader.Next();
        if (!next) return fail(reader.number(), "a continued value at the end of the file");
        last = *next;
        list += next->content;
      }
      auto bytes = ParseHexBytes(list);
      if (!bytes) return fail(reader.number(), "a binary value that is not well formed");
      value.kind = ValueKind::kHexBytes;
      value.data = std::move(*bytes);
      // Text kept in binary form (REG_SZ, REG_EXPAND_SZ): UTF-16 in the
      // UTF-16 export and in Wine's file, the code page's bytes in REGEDIT4.
      if (type == 1 || type == 2) {
        std::string raw = value.data;
        std::optional<std::string> text;
        if (form_ == RegistryTextForm::kRegedit4) {
          // REGEDIT4 drops one trailing zero byte; the UTF-16 forms drop one two-byte zero unit.
          // In kRegedit5, "hex(2):41,00,00,00" becomes "A\0", which converts to "A".
          if (!raw.empty() && raw.back() == '\0') raw.pop_back();
          text = raw;
        } else {
          if (raw.size() >= 2 && raw[raw.size() - 1] == '\0' && raw[raw.size() - 2] == '\0') raw.resize(raw.size() - 2);
          text = Utf16LeToUtf8(raw);
        }
        // If conversion fails or a zero remains inside (in REGEDIT4, "hex(2):41,00,00" leaves
        // "A\0"), the value stays kHexBytes with its raw bytes.
        if (text && text->find('\0') == std::string::npos) {
          value.kind = ValueKind::kHexString;
          value.data = stringData(std::move(*text));
        }
      }
      // Kept for both kinds, so EncodeData writes the same type back.
      value.hexType = type;
    } else if (StartsWith(data, "dword:")) {
      // Exactly eight hex digits are needed. The number is stored low byte first: dword:00000102
      // gives 02 01 00 00. Its kind stays kOther.
      std::string_view digits = data.substr(6);
      if (digits.size() != 8 || !std::all_of(digits.begin(), digits.end(), [](char c) { return HexDigit(c) >= 0; })) {
        return fail(reader.number(), "a number value that is not well formed");
      }
      uint32_t number = 0;
      for (char c : digits) number = number * 16 + static_cast<uint32_t>(HexDigit(c));
      for (int k = 0; k < 4; ++k) value.data += static_cast<char>((number >> (8 * k)) & 0xFF);
    } else if (!wine && data == "-") {
      // A line that deletes the value when the export is imported.
    } else {
      return fail(reader.number(), "a value of a form the reader does not know");
    }
    value.end = last.end;
    // `end` includes the last line's ending and `contentEnd` stops before it, so a replacement
    // keeps the ending and a removal takes the whole lines.
    value.contentEnd = last.begin + last.content.size();
    // Moves the section's end past this value, so a new value goes after it.
    sections_.back().end = value.end;
    sections_.back().values.push_back(std::move(value));
  }
  if (wine && !wineRootSeen && !sections_.empty()) return fail(1, "no line naming the root of the keys");
  return true;
}

// True when a section's path equals `path` or continues it after a backslash, ignoring case:
// "Software" exists if only "Software\X" has a section, but "Soft" does not. An empty path is true
// when any section has this root.
bool RegistryText::KeyExists(RegistryRoot root, std::string_view path) const {
  path = TrimSeparators(path);
  for (const Section& section : sections_) {
    if (section.root != root) continue;
    std::string_view own = section.path;
    if (path.empty()) return true;
    if (own.size() < path.size() || !SameName(own.substr(0, path.size()), path)) continue;
    if (own.size() == path.size() || own[path.size()] == '\\') return true;
  }
  return false;
}

// Returns (section, value) index pairs in text order for every value with this root, this exact
// path and this name, ignoring case; one key may appear in several sections and one value more
// than once.
std::vector<std::pair<size_t, size_t>> RegistryText::Matches(RegistryRoot root, std::string_view path,
                                                             std::string_view name) const {
  path = TrimSeparators(path);
  std::vector<std::pair<size_t, size_t>> found;
  for (size_t s = 0; s < sections_.size(); ++s) {
    const Section& section = sections_[s];
    if (section.root != root || !SameName(section.path, path)) continue;
    for (size_t v = 0; v < section.values.size(); ++v) {
      if (SameName(section.values[v].name, name)) found.emplace_back(s, v);
    }
  }
  return found;
}

std::optional<std::string> RegistryText::Value(RegistryRoot root, std::string_view path,
                                               std::string_view name) const {
  // Several matches are possible; the last one in the text is the one used.
  auto found = Matches(root, path, name);
  if (found.empty()) return std::nullopt;
  // As on import, the last line that sets the value decides.
  return sections_[found.back().first].values[found.back().second].data;
}

// Wine text is escaped as its server writes it; the export forms escape only the backslash and the
// quote. SetString checks UTF-8 beforehand for the forms that need it.
std::string RegistryText::EncodeQuoted(std::string_view text) const {
  if (form_ == RegistryTextForm::kWine) return "\"" + EscapeWine(text, '"').value_or(std::string()) + "\"";
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Builds the new text after '=' in the old value's kind and type. A kWineString of type 2 with "a"
// gives str(2):"a". A kHexString gives hex(2):41,00,00,00 for "A" in kRegedit5, and hex(2):41,00
// in kRegedit4.
std::optional<std::string> RegistryText::EncodeData(const ValueSpan& old, std::string_view text) const {
  switch (old.kind) {
    case ValueKind::kWineString: {
      char type[16];
      std::snprintf(type, sizeof type, "str(%x):", static_cast<unsigned>(old.hexType));
      return type + EncodeQuoted(text);
    }
    case ValueKind::kHexString: {
      std::string bytes(text);
      if (form_ == RegistryTextForm::kRegedit4) {
        bytes.push_back('\0');
      } else {
        auto utf16 = Utf8ToUtf16Le(text);
        if (!utf16) return std::nullopt;
        bytes = *utf16 + std::string(2, '\0');
      }
      char type[16];
      std::snprintf(type, sizeof type, "hex(%x):", static_cast<unsigned>(old.hexType));
      return type + HexList(bytes);
    }
    case ValueKind::kHexBytes: {
      // Bytes stay bytes of their type: the text's own, with a closing zero
      // when the old data had one, as a hive keeps them.
      std::string bytes(text);
      // If the old data were "x\0", the text "ab" becomes 61,62,00.
      if (!old.data.empty() && old.data.back() == '\0') bytes.push_back('\0');
      char type[16];
      // kRegBinary is written in the short "hex:" form; other types keep "hex(N):".
      if (old.hexType == kRegBinary) {
        std::snprintf(type, sizeof type, "hex:");
      } else {
        std::snprintf(type, sizeof type, "hex(%x):", static_cast<unsigned>(old.hexType));
      }
      return type + HexList(bytes);
    }
    case ValueKind::kQuoted:
    case ValueKind::kOther:
      return EncodeQuoted(text);
  }
  return std::nullopt;
}

// Changes only the text; sections_ keeps the old offsets until the caller runs Index again.
void RegistryText::Splice(size_t begin, size_t end, std::string_view with) {
  text_.replace(begin, end - begin, with);
}

// Returns true without a change when the key already has a section. A Wine file accepts only its
// own root and a path that is well-formed UTF-8.
bool RegistryText::AddKey(RegistryRoot root, std::string_view path) {
  path = TrimSeparators(path);
  for (const Section& section : sections_) {
    if (section.root == root && SameName(section.path, path)) return true;
  }
  std::string header = "[";
  if (form_ == RegistryTextForm::kWine) {
    auto escaped = EscapeWine(path, ']');
    if (root != wineRoot_ || !escaped) return false;
    header += *escaped;
  } else {
    if (form_ == RegistryTextForm::kRegedit5 && !Utf8CodePoints(path)) return false;
    header += root == RegistryRoot::kLocalMachine ? kLocalMachine : kCurrentUser;
    if (!path.empty()) header += "\\" + std::string(path);
  }
  header += "]";
  // Ends an unfinished last line first, then adds a blank line, the header and a line ending. For
  // "REGEDIT4\r\n" with Software\X under the current user,
  // "\r\n[HKEY_CURRENT_USER\Software\X]\r\n" is appended.
  if (!text_.empty() && text_.back() != '\n') text_ += newline_;
  text_ += newline_ + header + newline_;
  return Index(nullptr);
}

bool RegistryText::SetString(RegistryRoot root, std::string_view path, std::string_view name,
                             std::string_view text) {
  // The text may not contain a zero byte, must be UTF-8 in every form but REGEDIT4, and in an
  // export may not contain CR or LF, since its value sits on one line.
  bool validText = text.find('\0') == std::string_view::npos &&
                   (form_ == RegistryTextForm::kRegedit4 || Utf8CodePoints(text).has_value());
  // An export's quoted text cannot hold a line break.
  if (form_ != RegistryTextForm::kWine && text.find_first_of("\r\n") != std::string_view::npos) validText = false;
  if (!validText) return false;
  auto found = Matches(root, path, name);
  // A new value goes at the end of the key's last section (the loop keeps the last match); if the
  // key has no section, nothing is written.
  if (found.empty()) {
    path = TrimSeparators(path);
    const Section* target = nullptr;
    for (const Section& section : sections_) {
      if (section.root == root && SameName(section.path, path)) target = &section;
    }
    if (target == nullptr || (form_ != RegistryTextForm::kRegedit4 && !Utf8CodePoints(name))) return false;
    std::string line = EncodeQuoted(name) + "=" + EncodeQuoted(text) + newline_;
    size_t at = target->end;
    // If the section ends on a line without a line ending, a line ending goes in front of the new
    // line.
    if (at > 0 && text_[at - 1] != '\n') line = newline_ + line;
    Splice(at, at, line);
    return Index(nullptr);
  }
  // The last match is the one import would keep.
  const ValueSpan& last = sections_[found.back().first].values[found.back().second];
  auto data = EncodeData(last, text);
  if (!data) return false;
  // The last setting is rewritten in place; earlier ones, which import would
  // overwrite anyway, go (from the end of the text, so offsets stay valid).
  Splice(last.dataBegin, last.contentEnd, *data);
  // k runs from found.size() - 2 down to 0. Matches are in text order, so the last one, already
  // rewritten, lies after all the others, and removing them from the end keeps the offsets still
  // to be used valid. With three matches, k is 1 and then 0.
  for (size_t k = found.size() - 1; k-- > 0;) {
    const ValueSpan& earlier = sections_[found[k].first].values[found[k].second];
    Splice(earlier.begin, earlier.end, "");
  }
  return Index(nullptr);
}

bool RegistryText::DeleteValue(RegistryRoot root, std::string_view path, std::string_view name) {
  auto found = Matches(root, path, name);
  if (found.empty()) return false;
  // Removes every match, last first, so the spans not yet removed keep their offsets; continued
  // lines go with their value.
  for (size_t k = found.size(); k-- > 0;) {
    const ValueSpan& value = sections_[found[k].first].values[found[k].second];
    Splice(value.begin, value.end, "");
  }
  return Index(nullptr);
}

}  // namespace tk::platform::posix
