// A registry kept as text: a registry export ("REGEDIT4", or "Windows
// Registry Editor Version 5.00" in UTF-16 LE with its byte-order mark) or
// Wine's own registry file ("WINE REGISTRY Version 2", its user.reg).
//
// The text is kept as it was read. A change replaces or removes only the
// lines of the one value it touches, so every other byte of the file stays as
// it was, and the text goes back in the form it came in. A text with any line
// the reader does not understand is not taken at all: nothing could then be
// written back without the risk of losing what it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace tk::platform::posix {

enum class RegistryTextForm {
  kRegedit4,  // "REGEDIT4", bytes in the system's code page
  kRegedit5,  // "Windows Registry Editor Version 5.00", UTF-16 LE
  kWine,      // "WINE REGISTRY Version 2", keys relative to one root
};

class RegistryText {
 public:
  // The file's bytes; nothing, with the reason in `why`, when they are not a
  // registry text of a known form or any line in them is not understood.
  static std::optional<RegistryText> Parse(std::string_view bytes, std::string* why);
  // A new, empty "REGEDIT4" export.
  static RegistryText Empty();
  // Whether `bytes` begin like one of the three forms (their first line).
  static bool LooksLike(std::string_view bytes);

  RegistryTextForm form() const { return form_; }
  // The whole file, in the form and encoding it was read in.
  std::string Bytes() const;

  // A key exists when it has its own section or is the parent of one.
  bool KeyExists(RegistryRoot root, std::string_view path) const;
  // As the registry interface gives them: a string value's text (UTF-8 where
  // the file holds UTF-16 or Wine's escapes) and its terminating zero; any
  // other value's bytes as stored.
  std::optional<std::string> Value(RegistryRoot root, std::string_view path, std::string_view name) const;
  // Adds an empty section for the key at the end when it has none; false
  // when this form cannot hold the key (another root than a Wine file's).
  bool AddKey(RegistryRoot root, std::string_view path);
  // Sets a string value: an existing value keeps its kind (plain, Wine's
  // "str(2):", "hex(2):") and its name as written; a new one goes at the end
  // of the key's last section. False when the text cannot be written in this
  // form or the key has no section.
  bool SetString(RegistryRoot root, std::string_view path, std::string_view name, std::string_view text);
  // Removes every line of the value (in every section of the key that
  // names it); false when there is none.
  bool DeleteValue(RegistryRoot root, std::string_view path, std::string_view name);

 private:
  // kHexString: text kept as "hex(1):" or "hex(2):"; kHexBytes: any other
  // "hex:" or "hex(N):" value, read as its bytes.
  enum class ValueKind { kQuoted, kWineString, kHexString, kHexBytes, kOther };
  struct ValueSpan {
    std::string name;   // decoded
    size_t begin = 0;   // its first line
    size_t dataBegin = 0;  // just after the '='
    size_t end = 0;     // past its last line's line ending
    size_t contentEnd = 0;  // before its last line's line ending
    ValueKind kind = ValueKind::kOther;
    uint32_t hexType = 0;  // the N of "hex(N):" or "str(N):"
    std::string data;   // as Value() gives it
  };
  struct Section {
    std::optional<RegistryRoot> root;  // nothing for the roots the scan never opens
    std::string path;
    size_t end = 0;  // past the line ending of its last value or header
    std::vector<ValueSpan> values;
  };

  RegistryText() = default;
  bool Index(std::string* why);
  std::string EncodeQuoted(std::string_view text) const;
  std::optional<std::string> EncodeData(const ValueSpan& old, std::string_view text) const;
  std::vector<std::pair<size_t, size_t>> Matches(RegistryRoot root, std::string_view path,
                                                 std::string_view name) const;
  void Splice(size_t begin, size_t end, std::string_view with);

  RegistryTextForm form_ = RegistryTextForm::kRegedit4;
  std::string bom_;      // a UTF-8 byte-order mark in front of a "REGEDIT4" text
  std::string text_;     // UTF-8 for the UTF-16 form, else the bytes as read
  std::string newline_ = "\r\n";
  RegistryRoot wineRoot_ = RegistryRoot::kCurrentUser;
  std::vector<Section> sections_;
};

}  // namespace tk::platform::posix
