// The glob matcher: a linear scan that remembers the last "*" and retries
// from one character further on a mismatch, so no input makes it recurse.
#include "cli/glob_match.h"

#include "common/ascii_lower.h"

namespace tk::cli {
namespace {

// Matches the set starting at pattern[p] ("[" included) against c; sets
// `end` to the position after its "]". A "[" without its "]" stands for itself.
bool MatchSet(std::string_view pattern, size_t p, char c, size_t& end) {
  size_t i = p + 1;
  const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  bool found = false;
  bool first = true;
  for (; i < pattern.size() && (first || pattern[i] != ']'); first = false) {
    char low = pattern[i];
    char high = low;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      high = pattern[i + 2];
      i += 3;
    } else {
      i += 1;
    }
    // Names on a Windows disk are told apart without regard to case.
    const char lowered = AsciiLower(c);
    const char raised = lowered >= 'a' && lowered <= 'z' ? static_cast<char>(lowered - 32) : lowered;
    if ((low <= lowered && lowered <= high) || (low <= raised && raised <= high)) found = true;
  }
  if (i >= pattern.size()) {
    end = p + 1;
    return c == '[';
  }
  end = i + 1;
  return found != negated;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  size_t starP = std::string_view::npos;
  size_t starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starT = t;
      continue;
    }
    size_t next = p + 1;
    bool same = false;
    if (p < pattern.size()) {
      if (pattern[p] == '?') {
        same = true;
      } else if (pattern[p] == '[') {
        same = MatchSet(pattern, p, text[t], next);
      } else {
        same = AsciiLower(pattern[p]) == AsciiLower(text[t]);
      }
    }
    if (same) {
      p = next;
      ++t;
    } else if (starP != std::string_view::npos) {
      p = starP;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace tk::cli
