// Files that only grow, shared by processes that run at the same time: the
// run log, the notes a scan keeps in its state folder. Each record is handed
// to the system in one append-mode write, so records of two processes never
// land among or over each other, whatever their length.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tk::platform {

class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Adds the bytes at the file's end in one write; false when they were not
  // all written.
  virtual bool Append(std::span<const uint8_t> bytes) = 0;
};

// Opens `hostPath` (UTF-8) for appending, creating it when missing. When
// `rotateAbove` is not 0 and the file is already that large, it is first
// renamed to "<file>.1" (replacing the older one), so the file and its older
// one stay below about twice that size. The rotation holds a lock that every
// process opening the file to rotate takes, and is made only when the name
// still names the file measured: of two processes that find the file full,
// one rotates it and the other appends to the new one, and no generation is
// renamed away unseen. Nothing, with the reason in `error`, when the file
// cannot be opened.
std::unique_ptr<AppendFile> OpenAppendFile(const std::string& hostPath, uint64_t rotateAbove, std::string* error);

// One record added to a file of the program's own (made private when
// missing, never written through a link); false when it was not written whole.
bool AppendToOwnFile(const std::string& hostPath, std::span<const uint8_t> bytes);

}  // namespace tk::platform
