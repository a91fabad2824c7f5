// The file of samples found running.
#include "scan/sample_records.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "common/crc32.h"
#include "infect/byte_source.h"
#include "infect/images.h"
#include "infect/worm_identification.h"
#include "scan/state_files.h"
#include "scan/stored_text.h"

namespace tk {
namespace {

// Past the size limit the file still holds the line that crossed it; a path
// is never longer than this in a file the program wrote.
constexpr uint64_t kLongestLine = 64 * 1024;

std::optional<SampleRecord> ParseLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos || second + 1 >= line.size()) return std::nullopt;
  const std::string_view size = line.substr(0, first);
  const std::string_view checksum = line.substr(first + 1, second - first - 1);
  SampleRecord record;
  auto sizeResult = std::from_chars(size.data(), size.data() + size.size(), record.sample.size);
  auto sumResult = std::from_chars(checksum.data(), checksum.data() + checksum.size(), record.sample.checksum, 16);
  if (size.empty() || checksum.empty() || sizeResult.ec != std::errc() || sizeResult.ptr != size.data() + size.size() ||
      sumResult.ec != std::errc() || sumResult.ptr != checksum.data() + checksum.size()) {
    return std::nullopt;
  }
  record.path = line.substr(second + 1);
  return record;
}

bool FitsOnALine(std::string_view path) {
  constexpr size_t kPairText = 32;  // "4294967295 ffffffff " and the line break, rounded up
  return !path.empty() && path.size() + kPairText <= kLongestLine && path.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

std::string SampleRecordsFileName(std::string_view stateFolder) {
  std::string name(stateFolder);
  name += "~QNTNSUM.TXT";
  return name;
}

std::optional<SamplePair> SampleOf(platform::FileSystem& files, std::string_view path) {
  ImageList images;
  const int count = FindImages(files, path, images);
  auto source = FileSource::Open(files, path);
  if (!source) return std::nullopt;
  uint64_t length = source->size();
  if (count > 1) length = static_cast<uint64_t>(std::max<int64_t>(images.sizes.front(), 0));
  if (length > kMaxCandidateSize) return std::nullopt;
  // A sample cut short by a failed read would be hashed over bytes it does not hold.
  auto bytes = source->ReadVector(0, length);
  if (!bytes) return std::nullopt;
  return SamplePair{static_cast<uint32_t>(length), Crc32(bytes->data(), bytes->size())};
}

std::vector<SampleRecord> ReadSampleRecords(platform::FileSystem& files, platform::TextCodec* codec) {
  std::vector<SampleRecord> records;
  if (files.StateFolder().empty()) return records;
  auto bytes = platform::ReadWholeFile(files, SampleRecordsFileName(files.StateFolder()),
                                       kMaxSampleRecordsFileSize + kLongestLine);
  if (!bytes) return records;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const bool utf8 = text.starts_with(kUtf8Mark);
  if (utf8) text.remove_prefix(kUtf8Mark.size());
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (auto record = ParseLine(text.substr(0, end))) {
      if (!utf8) record->path = PathFromStoredCodePage(codec, record->path);
      records.push_back(std::move(*record));
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return records;
}

namespace {

// Whether the file holds UTF-8 (it begins with the mark); false for an empty
// file.
bool IsUtf8File(platform::File& file, uint64_t length) {
  std::string head(kUtf8Mark.size(), '\0');
  if (length < head.size() || !file.Seek(0)) return false;
  return file.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(head.data()), head.size())) == head.size() &&
         head == kUtf8Mark;
}

// The file in the code page, rewritten in UTF-8 with the lines in `more`
// added, beside itself and renamed over it (scan/state_files.h).
bool RewriteInUtf8(platform::FileSystem& files, const std::string& path, platform::TextCodec* codec,
                   std::string_view more) {
  auto bytes = platform::ReadWholeFile(files, path, kMaxSampleRecordsFileSize + kLongestLine);
  if (!bytes) return false;
  std::string text(kUtf8Mark);
  std::string_view old(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!old.empty()) {
    const size_t end = old.find('\n');
    text += PathFromStoredCodePage(codec, old.substr(0, end));
    if (end != std::string_view::npos) text += '\n';
    old.remove_prefix(end == std::string_view::npos ? old.size() : end + 1);
  }
  text += more;
  return RewriteStateFile(files, path,
                          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

bool AppendSampleRecords(platform::FileSystem& files, std::span<const SampleRecord> records,
                         platform::TextCodec* codec) {
  if (records.empty()) return true;
  if (files.StateFolder().empty()) return false;
  const std::string path = SampleRecordsFileName(files.StateFolder());
  uint64_t length = 0;
  bool utf8 = false;
  if (auto file = files.Open(path, platform::OpenMode::kRead)) {
    auto known = file->Length();
    if (!known) return false;
    length = *known;
    utf8 = IsUtf8File(*file, length);
  }
  // Lines are added while the file is below the limit, so it never ends more
  // than one line above it and the reader always takes it whole. Each line is
  // made in both forms until a path needs UTF-8.
  std::string inCodePage;
  std::string inUtf8;
  bool spelled = true;
  bool full = false;
  for (const SampleRecord& record : records) {
    if (length + inUtf8.size() + kUtf8Mark.size() >= kMaxSampleRecordsFileSize) {
      full = true;
      break;
    }
    if (!FitsOnALine(record.path)) continue;
    char pair[32];
    const int n = std::snprintf(pair, sizeof pair, "%u %08x ", record.sample.size, record.sample.checksum);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof pair) continue;
    inUtf8.append(pair, static_cast<size_t>(n));
    inUtf8 += record.path;
    inUtf8 += '\n';
    auto local = utf8 ? std::nullopt : PathToStoredCodePage(codec, record.path);
    spelled = spelled && local.has_value();
    if (spelled) {
      inCodePage.append(pair, static_cast<size_t>(n));
      inCodePage += *local;
      inCodePage += '\n';
    }
  }
  if (!utf8 && !spelled) {
    if (length == 0) {
      inUtf8.insert(0, kUtf8Mark);
    } else {
      return RewriteInUtf8(files, path, codec, inUtf8) && !full;
    }
  }
  // The records go in one append, so none lands among another writer's.
  const std::string& text = utf8 || !spelled ? inUtf8 : inCodePage;
  if (text.empty()) return !full;
  return files.Append(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())) &&
         !full;
}

}  // namespace tk
