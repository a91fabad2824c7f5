// Text from a disk or a registry made safe to print on a terminal or write
// to a plain-text log: a name may hold any byte its file system allows, and
// a terminal acts on control characters (ESC starts a command that can erase
// or rewrite lines, CR returns to the start of one).
#pragma once

#include <string>
#include <string_view>

namespace tk {

// The text with every control character written out as an escape: C0
// controls but the tab, and DEL, as "\x1b", C1 controls (U+0080 to U+009F in UTF-8) as
// "\u009b", and each byte that belongs to no well-formed UTF-8 character as
// "\xff" (a terminal set to an 8-bit character set reads 0x9B as a command
// too). Everything else stays as it is, backslashes included: they separate
// the folders of a Windows path. Applying it twice gives the same text.
std::string EscapeControls(std::string_view text);

// The same for JSON text, whose serialiser escapes C0 controls but writes
// C1 controls raw: each C1 control becomes "\u009b" style. The bytes C2 80 to
// C2 9F occur in JSON text only inside strings, so the result stays valid
// JSON with the same meaning.
std::string EscapeC1InJson(std::string_view json);

}  // namespace tk
