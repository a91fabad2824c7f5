// A scan over temporary drive trees: drive C: (and more) are folders of a
// TempTree, seen through the real file services of the host. The temporary
// folder is the tree's "tmp", the state folder (list file and notes) "state".
#pragma once

#include <memory>
#include <string>

#include "platform/file_system.h"
#include "scan/scan_engine.h"
#include "tests/support/recording_owner.h"
#include "tests/support/temp_tree.h"

namespace tk::test {

class ScanFixture {
 public:
  // Maps each letter of `letters` to a folder "<letter>" of the tree.
  explicit ScanFixture(const std::string& letters = "C");

  TempTree tree;
  std::unique_ptr<platform::FileSystem> files;
  std::unique_ptr<ScanEngine> engine;
  RecordingOwner owner;

  // The host path of a file on a drive: Host("C", "dir/a.htm").
  std::string Host(const std::string& letter, const std::string& relative) const;
  // Writes a file on drive `letter` (relative path with '/').
  void Write(const std::string& letter, const std::string& relative, std::string_view bytes) const;
  std::optional<std::string> Read(const std::string& letter, const std::string& relative) const;
  bool Exists(const std::string& letter, const std::string& relative) const;
};

// The dispatch acts only when both matchers are present. Tests of the stages
// that never reach a matcher (walk, marker and autorun files, web pages) give
// the context these stand-in addresses; nothing ever dereferences them.
void UseStandInMatchers(ScanContext& context);

}  // namespace tk::test
