// Command-line input files.
#include "cli/input_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "platform/durable_file.h"
#include "safety/quarantine_store.h"

namespace tk::cli {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Why a path with this status cannot be read as a regular file.
std::optional<std::string> StatusProblem(const std::filesystem::file_status& status, const std::error_code& ec) {
  if (ec) return ec == std::errc::no_such_file_or_directory ? std::string("no such file") : ec.message();
  if (std::filesystem::is_directory(status)) return std::string("is a folder");
  if (!std::filesystem::is_regular_file(status)) return std::string("not a regular file");
  return std::nullopt;
}

// Reads the regular file at `path`, of at most maxSize bytes, whole into the
// memory that `reserve(size)` gives (null when it cannot be had); the error
// text, empty when every byte was read.
template <typename Reserve>
std::string ReadWhole(const std::string& path, uint64_t maxSize, Reserve&& reserve) {
  std::error_code ec;
  // Paths are UTF-8; on Windows they are opened by their wide names.
  const std::filesystem::path name = safety::PathFromUtf8(path);
  if (auto why = StatusProblem(std::filesystem::status(name, ec), ec)) return *why;
  const uint64_t size = std::filesystem::file_size(name, ec);
  if (ec) return ec.message();
  if (size > maxSize) return "too large (" + std::to_string(size) + " bytes; at most " + std::to_string(maxSize) + ")";
  UniqueFile file(platform::OpenHostFile(name, "rb"));
  if (!file) return std::strerror(errno);
  // Unbuffered: the reads go straight into the caller's memory, and the
  // stream allocates nothing of its own.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  uint8_t* into = size == 0 ? nullptr : reserve(static_cast<size_t>(size));
  if (size != 0 && into == nullptr) return "too large for the memory available";
  const size_t got = size == 0 ? 0 : std::fread(into, 1, static_cast<size_t>(size), file.get());
  // One byte more than the size taken means the file grew; what was read
  // is then not the whole file.
  if (got != size || std::fgetc(file.get()) != EOF) {
    return std::ferror(file.get()) ? "cannot be read" : "changed while it was read";
  }
  return {};
}

// The reader's first buffer: most programs fit in it, and it is one large
// page where the system has them.
constexpr size_t kFirstCapacity = 2u << 20;

}  // namespace

std::optional<std::string> WhyUnreadable(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path name = safety::PathFromUtf8(path);
  if (auto why = StatusProblem(std::filesystem::status(name, ec), ec)) return why;
  UniqueFile file(platform::OpenHostFile(name, "rb"));
  if (!file) return std::string(std::strerror(errno));
  return std::nullopt;
}

std::optional<std::string> WriteOutputFile(const std::string& path, std::span<const uint8_t> bytes) {
  UniqueFile file(platform::OpenHostFile(safety::PathFromUtf8(path), "wb"));
  if (!file) return std::string("cannot be written: ") + std::strerror(errno);
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    return std::string("cannot be written: ") + std::strerror(errno);
  }
  if (std::fflush(file.get()) != 0) return std::string("cannot be written: ") + std::strerror(errno);
  if (std::fclose(file.release()) != 0) return std::string("cannot be written: ") + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> WhyNotAFolder(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(safety::PathFromUtf8(path), ec);
  if (ec || !std::filesystem::exists(status)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return std::string("no such folder");
    return ec.message();
  }
  if (std::filesystem::is_directory(status)) return std::nullopt;
  if (std::filesystem::is_regular_file(status)) {
    return std::string("is a file, not a folder; `tarnkiller identify FILE` judges a single file");
  }
  return std::string("is not a folder");
}

InputBytes ReadInputFile(const std::string& path, uint64_t maxSize) {
  InputBytes input;
  input.error = ReadWhole(path, maxSize, [&input](size_t size) -> uint8_t* {
    try {
      input.bytes.resize(size);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return input.bytes.data();
  });
  if (!input.error.empty()) input.bytes.clear();
  return input;
}

std::span<uint8_t> InputFileReader::Read(const std::string& path, uint64_t maxSize, std::string& error) {
  size_t size = 0;
  error = ReadWhole(path, maxSize, [this, &size](size_t wanted) -> uint8_t* {
    size = wanted;
    if (wanted <= capacity_) return buffer_.get();
    // The old bytes are not needed: let them go before asking for more.
    buffer_.reset();
    const size_t granule = platform::ReadBufferGranule();
    size_t larger = std::max(kFirstCapacity, capacity_ <= SIZE_MAX / 2 ? 2 * capacity_ : wanted);
    larger = std::max(larger, wanted);
    if (larger % granule != 0 && larger <= SIZE_MAX - granule) larger += granule - larger % granule;
    capacity_ = 0;
    // Every page of a new buffer is a fault when first written, and faults,
    // not the copy, are the dear part of reading into fresh memory: so the
    // buffer grows seldom (to at least kFirstCapacity, then by doubling),
    // and exactly to the size when that much is not to be had.
    for (size_t capacity : {larger, wanted}) {
      if (auto grown = platform::AllocateReadBuffer(capacity)) {
        buffer_ = std::move(grown);
        capacity_ = capacity;
        return buffer_.get();
      }
    }
    return nullptr;
  });
  if (!error.empty() || size == 0) return {};
  return {buffer_.get(), size};
}

}  // namespace tk::cli
