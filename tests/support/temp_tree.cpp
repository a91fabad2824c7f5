// Temporary folder trees for tests.
#include "tests/support/temp_tree.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tk::test {

TempTree::TempTree() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tk-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

TempTree::~TempTree() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path TempTree::Folder(std::string_view relative) const {
  auto path = root_ / std::filesystem::path(relative);
  std::filesystem::create_directories(path);
  return path;
}

std::filesystem::path TempTree::Write(std::string_view relative, std::string_view bytes) const {
  auto path = root_ / std::filesystem::path(relative);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::filesystem::path TempTree::Write(std::string_view relative, const std::vector<uint8_t>& bytes) const {
  return Write(relative, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> TempTree::Read(std::string_view relative) const {
  std::ifstream in(root_ / std::filesystem::path(relative), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool TempTree::Exists(std::string_view relative) const {
  return std::filesystem::exists(root_ / std::filesystem::path(relative));
}

}  // namespace tk::test
