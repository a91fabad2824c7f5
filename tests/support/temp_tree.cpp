// Temporary folder trees for tests.
#include "tests/support/temp_tree.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace tk::test {

TempTree::TempTree() {
  // A fresh folder of a random name; create_directory fails on an existing
  // one, so another test's tree is never shared.
  std::random_device seed;
  std::mt19937_64 random(seed());
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    // The low 48 bits of a draw become 12 hex digits, so a draw of 0xabcd gives
    // tk-test-00000000abcd.
    std::snprintf(name, sizeof name, "tk-test-%012llx",
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    std::error_code ec;
    // With the error_code overload, an existing name or any failure returns false instead of
    // throwing, so the loop tries another name.
    if (std::filesystem::create_directory(base / name, ec)) {
      root_ = base / name;
      return;
    }
  }
  // After 100 failed names the constructor throws, so a TempTree never exists without a root.
  throw std::runtime_error("no temporary folder for the test tree");
}

TempTree::~TempTree() {
  std::error_code ec;
  // Errors are swallowed so the destructor never throws; a tree that cannot be removed stays on
  // disk.
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path TempTree::Folder(std::string_view relative) const {
  // An absolute `relative` replaces the root under operator/, so callers pass paths below the
  // root.
  auto path = root_ / std::filesystem::path(relative);
  // Without an error_code this throws filesystem_error on failure; an existing folder is accepted.
  std::filesystem::create_directories(path);
  return path;
}

std::filesystem::path TempTree::Write(std::string_view relative, std::string_view bytes) const {
  auto path = root_ / std::filesystem::path(relative);
  std::filesystem::create_directories(path.parent_path());
  // binary keeps line ends as written, and trunc replaces any earlier contents.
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
  // Reads the whole file unchanged, NUL bytes included.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool TempTree::Exists(std::string_view relative) const {
  return std::filesystem::exists(root_ / std::filesystem::path(relative));
}

}  // namespace tk::test
