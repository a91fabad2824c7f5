// The file of restored hosts.
#include "scan/restored_hosts.h"

#include <charconv>
#include <cstdio>

namespace tk {
namespace {

// "4294967295 ffffffff\n"
constexpr size_t kLongestLine = 20;

// Trailing carriage returns and spaces are cut first, so lines ending in "\r\n" parse too; "1234
// 00ab12cd\r" gives size 1234 and checksum 0xab12cd.
std::optional<SamplePair> ParseLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  size_t space = line.find(' ');
  // A line with no space, an empty one included, is passed over.
  if (space == std::string_view::npos) return std::nullopt;
  SamplePair pair;
  std::string_view size = line.substr(0, space);
  std::string_view checksum = line.substr(space + 1);
  auto sizeResult = std::from_chars(size.data(), size.data() + size.size(), pair.size);
  auto sumResult = std::from_chars(checksum.data(), checksum.data() + checksum.size(), pair.checksum, 16);
  // Each field must be non-empty and read to its end: "12a 00ff" fails on the size, and "12  ff"
  // fails because from_chars does not skip the checksum's leading space; a number too large for
  // its field sets ec and fails too.
  if (sizeResult.ec != std::errc() || sizeResult.ptr != size.data() + size.size() || sumResult.ec != std::errc() ||
      sumResult.ptr != checksum.data() + checksum.size() || size.empty() || checksum.empty()) {
    return std::nullopt;
  }
  return pair;
}

}  // namespace

std::string RestoredHostsFileName(std::string_view stateFolder) {
  std::string name(stateFolder);
  // No separator is added; whatever ends the state folder's text is all that divides it from the
  // name.
  name += "~QNTNHST.TXT";
  return name;
}

std::vector<SamplePair> ReadRestoredHosts(platform::FileSystem& files) {
  std::vector<SamplePair> pairs;
  // The last line may start just below the limit and end above it.
  auto bytes = platform::ReadWholeFile(files, RestoredHostsFileName(files.StateFolder()),
                                       kMaxRestoredHostsFileSize + kLongestLine);
  // No file, or one that cannot be read, gives no pairs.
  if (!bytes) return pairs;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (auto pair = ParseLine(text.substr(0, end))) pairs.push_back(*pair);
    // A last line without a newline has end npos: it was parsed whole above and is removed whole
    // here.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return pairs;
}

bool RememberRestoredHost(platform::FileSystem& files, SamplePair host) {
  // With no state folder the path would be the bare file name, so nothing is written.
  if (files.StateFolder().empty()) return false;
  const std::string path = RestoredHostsFileName(files.StateFolder());
  // A file that cannot be opened is created by the append; one whose length is unknown or has
  // reached the limit is left alone. Since the check comes before the write, the file can pass the
  // limit by one line, which ReadRestoredHosts reads through kLongestLine.
  if (auto file = files.Open(path, platform::OpenMode::kRead)) {
    auto length = file->Length();
    if (!length || *length >= kMaxRestoredHostsFileSize) return false;
  }
  char line[kLongestLine + 1];
  // The longest line, "4294967295 ffffffff\n", is 20 characters, and the buffer keeps one more for
  // the terminator; size 1234 with checksum 0xab12cd is written "1234 00ab12cd\n".
  int n = std::snprintf(line, sizeof line, "%u %08x\n", host.size, host.checksum);
  if (n <= 0) return false;
  // One append: a line of another writer's never lands in the middle of it.
  return files.Append(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line), static_cast<size_t>(n)));
}

}  // namespace tk
