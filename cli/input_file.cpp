// Command-line input files.
#include "cli/input_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

#include "platform/durable_file.h"
#include "safety/quarantine_store.h"

namespace tk::cli {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

std::optional<std::string> WhyUnreadable(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(safety::PathFromUtf8(path), ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? std::string("no such file") : ec.message();
  if (std::filesystem::is_directory(status)) return std::string("is a folder");
  if (!std::filesystem::is_regular_file(status)) return std::string("not a regular file");
  UniqueFile file(platform::OpenHostFile(safety::PathFromUtf8(path), "rb"));
  if (!file) return std::string(std::strerror(errno));
  return std::nullopt;
}

InputBytes ReadInputFile(const std::string& path, uint64_t maxSize) {
  InputBytes input;
  if (auto why = WhyUnreadable(path)) {
    input.error = *why;
    return input;
  }
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(safety::PathFromUtf8(path), ec);
  if (ec) {
    input.error = ec.message();
    return input;
  }
  if (size > maxSize) {
    input.error = "too large (" + std::to_string(size) + " bytes; at most " + std::to_string(maxSize) + ")";
    return input;
  }
  UniqueFile file(platform::OpenHostFile(safety::PathFromUtf8(path), "rb"));
  if (!file) {
    input.error = std::strerror(errno);
    return input;
  }
  try {
    input.bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    input.error = "too large for the memory available";
    return input;
  }
  const size_t got = std::fread(input.bytes.data(), 1, input.bytes.size(), file.get());
  // One byte more than the size taken means the file grew; what was read
  // is then not the whole file.
  if (got != input.bytes.size() || std::fgetc(file.get()) != EOF) {
    input.bytes.clear();
    input.error = std::ferror(file.get()) ? "cannot be read" : "changed while it was read";
  }
  return input;
}

}  // namespace tk::cli
