// Files named on the command line: what keeps one from being read, said in
// words, and whole-file reads bounded by what the command can use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/read_buffer.h"

namespace tk::cli {

// Why `path` cannot be read as a regular file ("no such file", "is a
// folder", "not a regular file", "permission denied"...); nothing when it can
// be opened for reading.
std::optional<std::string> WhyUnreadable(const std::string& path);

// Writes `bytes` to `path` (UTF-8; on Windows opened by its wide name, as
// inputs are), created or truncated; the reason when it cannot be written.
std::optional<std::string> WriteOutputFile(const std::string& path, std::span<const uint8_t> bytes);

// Why `path` cannot be scanned as a folder: it does not exist ("no such
// folder"), or it is a file (which `identify` judges), or something else
// that is not a folder; nothing when it is a folder (or a link to one).
std::optional<std::string> WhyNotAFolder(const std::string& path);

struct InputBytes {
  std::vector<uint8_t> bytes;
  std::string error;  // empty when the bytes were read
};

// Reads a regular file of at most maxSize bytes whole, allocating its size
// once; a file that is not regular, too large or unreadable gives an error
// text instead, and nothing larger than maxSize is ever read.
InputBytes ReadInputFile(const std::string& path, uint64_t maxSize);

// Reads one file after another into a buffer it keeps, for commands that go
// through many files: the buffer grows to the largest file read and is never
// cleared, so a file costs its status, one open and its reads, with no
// allocation once the buffer is large enough (and its pages are faulted in
// once for the whole run). The checks and error texts are
// ReadInputFile's.
class InputFileReader {
 public:
  // The file's bytes, writable and valid until the next call; an empty span
  // and the reason in `error` when the file cannot be read (an empty file
  // gives an empty span and no error).
  std::span<uint8_t> Read(const std::string& path, uint64_t maxSize, std::string& error);

 private:
  platform::ReadBuffer buffer_;  // capacity_ bytes, not initialised
  size_t capacity_ = 0;
};

}  // namespace tk::cli
