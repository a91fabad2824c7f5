// Temporary drive trees for scan tests.
#include "tests/support/scan_fixture.h"

#include "tests/support/test_platform.h"

namespace tk::test {

ScanFixture::ScanFixture(const std::string& letters) {
  std::vector<std::pair<char, std::string>> drives;
  // Each drive letter maps to a folder of the same name in the tree.
  for (char letter : letters) drives.emplace_back(letter, tree.Folder(std::string(1, letter)).string());
  files = NewHostFileSystem(drives, tree.Folder("tmp").string(), tree.Folder("state").string());
  // engine keeps a raw pointer to files. It is declared after files, so it is destroyed first.
  engine = std::make_unique<ScanEngine>(platform::Services{files.get()});
}

// Builds the path on the host from the tree root, without touching the file.
std::string ScanFixture::Host(const std::string& letter, const std::string& relative) const {
  return (tree.root() / letter / relative).string();
}

void ScanFixture::Write(const std::string& letter, const std::string& relative, std::string_view bytes) const {
  // Tree paths take the letter's folder as their first component.
  tree.Write(letter + "/" + relative, bytes);
}

std::optional<std::string> ScanFixture::Read(const std::string& letter, const std::string& relative) const {
  return tree.Read(letter + "/" + relative);
}

bool ScanFixture::Exists(const std::string& letter, const std::string& relative) const {
  return tree.Exists(letter + "/" + relative);
}

void UseStandInMatchers(ScanContext& context) {
  // The statics give two distinct, non-null addresses that last the whole process. Every context
  // gets the same pair.
  static char standInA;
  static char standInB;
  context.matcherA = reinterpret_cast<SignatureMatcher*>(&standInA);
  context.matcherB = reinterpret_cast<SignatureMatcher*>(&standInB);
}

}  // namespace tk::test
