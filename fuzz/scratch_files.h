// A private scratch folder for harnesses that go through the file entry
// points: each input is written to one file there, and the engine reaches it
// through the real POSIX file services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_system.h"

namespace tk::fuzz {

class ScratchFiles {
 public:
  ScratchFiles();
  ~ScratchFiles();
  ScratchFiles(const ScratchFiles&) = delete;
  ScratchFiles& operator=(const ScratchFiles&) = delete;

  platform::FileSystem& files() { return *files_; }
  // The host path of `name` inside the folder.
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  // Writes the bytes to `name` (created or truncated) and returns its path.
  std::string Write(const std::string& name, const uint8_t* data, size_t size);
  // Removes `name` when it exists.
  void Remove(const std::string& name);

 private:
  std::string folder_;
  std::unique_ptr<platform::FileSystem> files_;
};

// One folder for the whole run of a harness.
ScratchFiles& Scratch();

}  // namespace tk::fuzz
