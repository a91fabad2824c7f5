// The journal of restoration siblings: one line a sibling made,
// "<device> <object> <place>", all three in hexadecimal, the place a hash of
// the sibling's path as the host names it (a name may hold any byte, a line
// break too, so the path itself is never written).
#include "scan/sibling_journal.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "scan/state_files.h"

namespace tk {
namespace {

// Notes beyond this are let go, the oldest first, down to kKeptNotes.
constexpr uint64_t kMaxJournalBytes = 64 * 1024;
// When the journal is trimmed, this many of the newest lines stay and the new one follows them, so
// at most kKeptNotes plus one lines remain.
constexpr size_t kKeptNotes = 512;
constexpr std::string_view kSiblingMark = ".tk~";

// Each byte of the path is XORed in, then the hash is multiplied, so byte order matters. An empty
// path gives the starting value.
uint64_t PlaceHash(std::string_view hostPath) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (unsigned char c : hostPath) hash = (hash ^ c) * 0x100000001B3ull;
  return hash;
}

// Lines are built the same way for writing and for comparing, so a change to this format stops old
// notes from matching. The longest line, three 16-digit fields with their separators, is 51 bytes
// and fits.
std::string NoteLine(platform::FileSystem& files, std::string_view path, const platform::FileIdentity& identity) {
  char line[64];
  std::snprintf(line, sizeof line, "%" PRIx64 " %" PRIx64 " %016" PRIx64 "\n", identity.device, identity.object,
                PlaceHash(files.DisplayPath(path)));
  return line;
}

// Each line keeps its line break; a last piece without one is kept without it. For example, "a\nb"
// gives "a\n" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start + (end < text.size() ? 1 : 0)));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string SiblingJournalName(const std::string& stateFolder) { return stateFolder + "~TKSIBL.TXT"; }

// The last mark must follow at least one character of a name, not the start of the path or a
// separator, and end the path with at most two digits. For example, "a.exe.tk~3" passes, while
// "dir\.tk~3" and "a.tk~123" do not.
bool HasSiblingName(std::string_view path) {
  const size_t mark = path.rfind(kSiblingMark);
  if (mark == std::string_view::npos || mark == 0 || path[mark - 1] == '\\' || path[mark - 1] == '/') return false;
  const std::string_view number = path.substr(mark + kSiblingMark.size());
  if (number.size() > 2) return false;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The file is closed before any rewrite. Only a journal past kMaxJournalBytes is read whole and
// trimmed. If that read fails, the line is simply appended.
bool NoteSibling(platform::FileSystem& files, std::string_view path, const platform::FileIdentity& made) {
  const std::string journal = SiblingJournalName(files.StateFolder());
  const std::string line = NoteLine(files, path, made);
  auto file = files.Open(journal, platform::OpenMode::kRead);
  const auto length = file ? file->Length() : std::nullopt;
  file.reset();
  if (length && *length > kMaxJournalBytes) {
    auto text = platform::ReadWholeFile(files, journal, 2 * kMaxJournalBytes);
    if (text) {
      const std::vector<std::string_view> lines =
          Lines(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
      std::string kept;
      for (size_t i = lines.size() > kKeptNotes ? lines.size() - kKeptNotes : 0; i < lines.size(); ++i) {
        kept += lines[i];
      }
      kept += line;
      return RewriteStateFile(files, journal,
                              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kept.data()), kept.size()));
    }
  }
  return files.Append(journal, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

// The name test comes first, so most paths cost no journal read. A match needs the same device,
// object and path hash, so a sibling that has been moved or replaced is not recognised.
bool IsNotedSibling(platform::FileSystem& files, std::string_view path, const platform::FileIdentity& found) {
  if (!HasSiblingName(path)) return false;
  auto text = platform::ReadWholeFile(files, SiblingJournalName(files.StateFolder()), 2 * kMaxJournalBytes);
  if (!text) return false;
  const std::string line = NoteLine(files, path, found);
  for (std::string_view noted : Lines(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()))) {
    if (noted == line) return true;
  }
  return false;
}

}  // namespace tk
