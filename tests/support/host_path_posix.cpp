// Host paths as the POSIX file services take them (absolute paths as they
// are), and folder links.
#include "tests/support/test_platform.h"

namespace tk::test {

std::string HostPathText(const std::filesystem::path& path) { return path.string(); }

bool MakeDirectoryLink(const std::filesystem::path& target, const std::filesystem::path& link, std::string* why) {
  std::error_code ec;
  std::filesystem::create_directory_symlink(target, link, ec);
  if (ec && why) *why = ec.message();
  return !ec;
}

}  // namespace tk::test
