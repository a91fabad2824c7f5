// The POSIX file services for tests, host paths as they take them (absolute
// paths as they are), and folder links.
#include "tests/support/test_platform.h"

#include "platform/posix/iconv_text_codec.h"
#include "platform/posix/posix_file_system.h"

namespace tk::test {

// Each drive letter is mapped to its host folder in the order given, and the table moves into the
// file system along with the temp and state folders.
std::unique_ptr<platform::FileSystem> NewHostFileSystem(const std::vector<std::pair<char, std::string>>& drives,
                                                        const std::string& tempFolder,
                                                        const std::string& stateFolder) {
  platform::posix::DriveTable table;
  for (const auto& [letter, folder] : drives) table.Map(letter, folder);
  return std::make_unique<platform::posix::PosixFileSystem>(std::move(table), tempFolder, stateFolder);
}

std::unique_ptr<platform::TextCodec> NewHostTextCodec() { return std::make_unique<platform::posix::IconvTextCodec>(); }

// The kernel's link to the running program, returned as that path text and not resolved.
std::string OwnProgramPath() { return "/proc/self/exe"; }

std::string HostPathText(const std::filesystem::path& path) { return path.string(); }

bool MakeDirectoryLink(const std::filesystem::path& target, const std::filesystem::path& link, std::string* why) {
  std::error_code ec;
  // Fails if anything already exists at `link`; the message goes to `why` only when a pointer was
  // given, and the result is true only when no error code was set.
  std::filesystem::create_directory_symlink(target, link, ec);
  if (ec && why) *why = ec.message();
  return !ec;
}

}  // namespace tk::test
