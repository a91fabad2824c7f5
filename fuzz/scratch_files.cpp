/*
 * Makes one private temporary folder per process with mkdtemp, serves it through a POSIX file
 * system rooted there, and writes each input into it. Destruction removes the folder and
 * everything in it. Scratch holds a function-local static, so the folder is made on the first call
 * and removed at program exit.
 */
#include "fuzz/scratch_files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "platform/posix/drive_table.h"
#include "platform/posix/posix_file_system.h"

namespace tk::fuzz {

ScratchFiles::ScratchFiles() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tk-fuzz-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX suffix in place, so folder_ takes the pattern only after the call
  // succeeds; failure aborts.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("tk-fuzz: mkdtemp");
    std::abort();
  }
  folder_ = pattern;
  files_ = std::make_unique<platform::posix::PosixFileSystem>(platform::posix::DriveTable{}, folder_ + "/");
}

ScratchFiles::~ScratchFiles() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string ScratchFiles::Write(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = Path(name);
  if (!platform::WriteWholeFile(*files_, path, std::span<const uint8_t>(data, size))) {
    std::fprintf(stderr, "tk-fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
  return path;
}

void ScratchFiles::Remove(const std::string& name) {
  std::error_code ignored;
  std::filesystem::remove(Path(name), ignored);
}

ScratchFiles& Scratch() {
  static ScratchFiles scratch;
  return scratch;
}

}  // namespace tk::fuzz
