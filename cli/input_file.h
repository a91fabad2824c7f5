// Files named on the command line: what keeps one from being read, said in
// words, and whole-file reads bounded by what the command can use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tk::cli {

// Why `path` cannot be read as a regular file ("no such file", "is a
// folder", "not a regular file", "permission denied"...); nothing when it can
// be opened for reading.
std::optional<std::string> WhyUnreadable(const std::string& path);

struct InputBytes {
  std::vector<uint8_t> bytes;
  std::string error;  // empty when the bytes were read
};

// Reads a regular file of at most maxSize bytes whole, allocating its size
// once; a file that is not regular, too large or unreadable gives an error
// text instead, and nothing larger than maxSize is ever read.
InputBytes ReadInputFile(const std::string& path, uint64_t maxSize);

}  // namespace tk::cli
