// Per-file dispatch: shows the file, then deletes worm marker and autorun
// files, cleans web pages, or hands executables on, by the file's path.
#pragma once

#include <string>
#include <string_view>

#include "scan/scan_context.h"
#include "scan/scan_engine.h"

namespace tk {

// What the path of a file makes of it; the first group that matches decides.
enum class FileKind { kMarker, kAutorun, kWebPage, kExecutable, kOther };

// Classifies by plain substring tests on the ASCII-lower-cased path.
FileKind ClassifyPath(std::string_view loweredPath);

// Classifies the files of one folder as ClassifyPath does their whole paths,
// looking at the folder's own path once: every name the classification looks
// for either lies inside the folder's path (it holds no separator after its
// dot) or begins at most two characters before the file's name (":\" or "\"
// in front of it), so each file costs only its name.
class FolderClassifier {
 public:
  // `folderPath` ends with the separator, as the walk builds it.
  explicit FolderClassifier(std::string_view folderPath);
  // ClassifyPath of the lower-cased folder path followed by `name`.
  FileKind Classify(std::string_view name);

 private:
  std::string lowered_;  // the folder's path lower-cased, then the last name
  size_t folderSize_;
  FileKind folderKind_;
};

// A marker file's first bytes as a date whose year begins with 200
// ("2007-..." or "2007/..."): '2', '0', '0' at 0 to 2 and '/' or '-' at 4.
bool LooksLikeMarkerDate(std::string_view firstBytes);

void DispatchFile(ScanEngine& engine, ScanOwner& owner, const std::string& path);
// The same for a file whose kind the walk has already worked out.
void DispatchFile(ScanEngine& engine, ScanOwner& owner, const std::string& path, FileKind kind);

}  // namespace tk
