// Shell-style name patterns for --exclude and --exclude-dir: "*" matches any
// run of characters (also "/"), "?" any one character, "[abc]" and "[a-z]"
// one of a set ("[!...]" one outside it); everything else stands for itself.
// ASCII letters match without regard to case, as names on a Windows disk do.
#pragma once

#include <string_view>

namespace tk::cli {

bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace tk::cli
