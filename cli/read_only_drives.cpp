// Changes refused up front on read-only drives.
#include "cli/read_only_drives.h"

#include <cctype>

#include "platform/failure_cause.h"

namespace tk::cli {

// Only a drive-rooted path such as "e:\x" or "E:/x" is judged: its letter is upper-cased and
// looked up in letters_, while a relative path, a bare "E:" or any other form passes to the
// service below. The noted cause lets the failed change report "read-only file system".
bool ReadOnlyDrives::Refused(std::string_view path) {
  if (path.size() < 3 || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) return false;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  if (letters_.count(letter) == 0) return false;
  platform::NoteFailureCause("read-only file system");
  return true;
}

std::unique_ptr<platform::File> ReadOnlyDrives::Open(std::string_view path, platform::OpenMode mode) {
  // Opening for reading always passes through; any other mode on a listed drive gives no file.
  if (mode != platform::OpenMode::kRead && Refused(path)) return nullptr;
  return below_.Open(path, mode);
}

bool ReadOnlyDrives::Append(std::string_view path, std::span<const uint8_t> bytes) {
  return !Refused(path) && below_.Append(path, bytes);
}

bool ReadOnlyDrives::SetNormalAttributes(std::string_view path, const platform::FileIdentity* judged) {
  return !Refused(path) && below_.SetNormalAttributes(path, judged);
}

// Only the destination is checked, since the source is just read; Copy does the same.
bool ReadOnlyDrives::CopyMetadata(std::string_view from, std::string_view to, const platform::FileIdentity* judged) {
  return !Refused(to) && below_.CopyMetadata(from, to, judged);
}

bool ReadOnlyDrives::Remove(std::string_view path, const platform::FileIdentity* judged) {
  return !Refused(path) && below_.Remove(path, judged);
}

bool ReadOnlyDrives::Copy(std::string_view from, std::string_view to, bool overwrite) {
  return !Refused(to) && below_.Copy(from, to, overwrite);
}

// Both ends are checked because a move changes the folder it leaves as well as the one it enters.
bool ReadOnlyDrives::Move(std::string_view from, std::string_view to) {
  return !Refused(from) && !Refused(to) && below_.Move(from, to);
}

bool ReadOnlyDrives::Replace(std::string_view from, std::string_view to, const platform::FileIdentity* judged) {
  return !Refused(from) && !Refused(to) && below_.Replace(from, to, judged);
}

bool ReadOnlyDrives::WriteAndReplace(std::string_view staging, std::string_view target,
                                     std::span<const uint8_t> bytes) {
  // Checking the staging path too refuses the call before anything is written there.
  return !Refused(staging) && !Refused(target) && below_.WriteAndReplace(staging, target, bytes);
}

bool ReadOnlyDrives::PatchInPlace(std::string_view path, std::span<const platform::FilePatch> patches,
                                  const platform::FileIdentity* judged) {
  return !Refused(path) && below_.PatchInPlace(path, patches, judged);
}

}  // namespace tk::cli
