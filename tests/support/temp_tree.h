// A temporary folder tree for tests, removed with everything in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tk::test {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Makes a folder below the root (and its parents); returns its host path.
  std::filesystem::path Folder(std::string_view relative) const;
  // Writes a file below the root, making its folders; returns its host path.
  std::filesystem::path Write(std::string_view relative, std::string_view bytes) const;
  std::filesystem::path Write(std::string_view relative, const std::vector<uint8_t>& bytes) const;
  // The file's bytes, or nothing when it does not exist.
  std::optional<std::string> Read(std::string_view relative) const;
  bool Exists(std::string_view relative) const;

 private:
  std::filesystem::path root_;
};

}  // namespace tk::test
