// The worm programs the memory scan found running, remembered by the size
// and checksum they had at that moment ("~QNTNSUM.TXT" beside the list file).
//
// The list file names the paths the worm ran from. What stands at such a
// path later may be anything: the program reinstalled, repaired or updated.
// Only the bytes seen while the worm ran from the path are a known sample,
// so the pair is taken then and kept here; the list file keeps its format.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/text_codec.h"
#include "scan/sample_pair.h"

namespace tk {

// The file grows by one line per detection and stops growing here.
inline constexpr uint64_t kMaxSampleRecordsFileSize = 4 * 1024 * 1024;

struct SampleRecord {
  std::string path;
  SamplePair sample;
  friend bool operator==(const SampleRecord&, const SampleRecord&) = default;
};

std::string SampleRecordsFileName(std::string_view stateFolder);

// The pair a worm program is known by: the first image of a file that holds
// several, else the whole file. Nothing when the file cannot be read whole or
// is longer than any image the identification judges (it could never match).
std::optional<SamplePair> SampleOf(platform::FileSystem& files, std::string_view path);

// Every record of the file, one "size checksum path" line each (decimal size,
// eight hexadecimal digits, the path as the list file holds it); lines that
// do not parse are passed over. Empty when there is no file. Paths are in
// the form scan/stored_text.h describes; `codec` converts the code page's.
std::vector<SampleRecord> ReadSampleRecords(platform::FileSystem& files, platform::TextCodec* codec = nullptr);

// Appends the records; false when the file cannot be written or is full. A
// path that a line cannot hold (a line break in it) is left out. A file in
// the code page that is to take a path the code page cannot spell is first
// rewritten in UTF-8 (beside itself, then renamed over it).
bool AppendSampleRecords(platform::FileSystem& files, std::span<const SampleRecord> records,
                         platform::TextCodec* codec = nullptr);

}  // namespace tk
