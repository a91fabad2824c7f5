// Whole-file helpers over the FileSystem interface.
#include "platform/file_system.h"

#include <algorithm>
#include <new>

namespace tk::platform {

ReadFailure ReadWholeFileChecked(FileSystem& fs, std::string_view path, std::vector<uint8_t>& buffer,
                                 uint64_t maxSize) {
  auto file = fs.Open(path, OpenMode::kRead);
  if (!file) return ReadFailure::kCannotOpen;
  auto length = file->Length();
  // A length that cannot be taken counts as a short read, not as a failure to open.
  if (!length) return ReadFailure::kShortRead;
  // The SIZE_MAX test matters only where size_t is narrower than 64 bits, where a file's length
  // could exceed what the buffer can be resized to.
  if (*length > maxSize || *length > SIZE_MAX) return ReadFailure::kTooLarge;
  try {
    buffer.resize(static_cast<size_t>(*length));
  } catch (const std::bad_alloc&) {
    // Too large for the memory left: this file cannot be read, the caller
    // goes on with the next.
    std::vector<uint8_t>().swap(buffer);
    return ReadFailure::kTooLarge;
  }
  // On a short read the buffer keeps the file's length, with only its first bytes filled.
  return file->Read(buffer) == buffer.size() ? ReadFailure::kNone : ReadFailure::kShortRead;
}

const char* ReadFailureText(ReadFailure failure) {
  switch (failure) {
    case ReadFailure::kNone: return "";
    case ReadFailure::kCannotOpen: return "cannot be opened for reading";
    case ReadFailure::kTooLarge: return "larger than the size limit";
    case ReadFailure::kShortRead: return "cannot be read";
  }
  return "";
}

bool ReadWholeFileInto(FileSystem& fs, std::string_view path, std::vector<uint8_t>& buffer,
                       uint64_t maxSize) {
  return ReadWholeFileChecked(fs, path, buffer, maxSize) == ReadFailure::kNone;
}

std::optional<std::vector<uint8_t>> ReadWholeFile(FileSystem& fs, std::string_view path,
                                                  uint64_t maxSize) {
  std::vector<uint8_t> buffer;
  if (!ReadWholeFileInto(fs, path, buffer, maxSize)) return std::nullopt;
  return buffer;
}

bool IsJudgedFile(File& file, const FileIdentity* judged) {
  // With nothing judged, any open file passes.
  if (judged == nullptr) return true;
  const auto identity = file.Identity();
  return identity && *identity == *judged;
}

bool FileSystem::PatchInPlace(std::string_view path, std::span<const FilePatch> patches,
                              const FileIdentity* judged) {
  auto file = Open(path, OpenMode::kReadWrite);
  return file && PatchOpenFile(*file, patches, judged);
}

bool PatchOpenFile(File& file, std::span<const FilePatch> patches, const FileIdentity* judged) {
  if (!IsJudgedFile(file, judged)) return false;
  auto length = file.Length();
  if (!length) return false;
  size_t total = 0;
  for (const FilePatch& patch : patches) {
    // The offset is tested first so that `*length - patch.offset` cannot wrap. For example, with
    // length 100, offset 90 and 20 bytes, 20 > 10 rejects the patch.
    if (patch.offset > *length || patch.bytes.size() > *length - patch.offset) return false;
    if (!patch.expected.empty() && patch.expected.size() != patch.bytes.size()) return false;
    total += patch.bytes.size();
  }
  // What the patches cover, kept to undo a write that fails half way; it must
  // be what the caller found there.
  std::vector<uint8_t> saved(total);
  size_t at = 0;
  for (const FilePatch& patch : patches) {
    auto into = std::span<uint8_t>(saved).subspan(at, patch.bytes.size());
    if (!file.Seek(patch.offset) || file.Read(into) != into.size()) return false;
    // A mismatch returns before any byte is written, so the file is untouched.
    if (!patch.expected.empty() && !std::equal(into.begin(), into.end(), patch.expected.begin())) return false;
    at += into.size();
  }
  auto writeAt = [&](uint64_t offset, std::span<const uint8_t> bytes) {
    return file.Seek(offset) && file.Write(bytes) == bytes.size();
  };
  // The count is raised before the write, so a patch whose write failed part way is also written
  // back.
  size_t written = 0;  // patches begun
  bool ok = true;
  for (const FilePatch& patch : patches) {
    ++written;
    if (!writeAt(patch.offset, patch.bytes)) {
      ok = false;
      break;
    }
  }
  // A failed flush leads to the same undo as a failed write.
  if (ok && file.Flush()) return true;
  at = 0;
  // The undo writes are not checked; a failed undo still returns false like any other failure.
  for (size_t i = 0; i < written; ++i) {
    writeAt(patches[i].offset, std::span<const uint8_t>(saved).subspan(at, patches[i].bytes.size()));
    at += patches[i].bytes.size();
  }
  file.Flush();
  return false;
}

bool WriteWholeFile(FileSystem& fs, std::string_view path, std::span<const uint8_t> bytes) {
  auto file = fs.Open(path, OpenMode::kWriteTruncate);
  return file && file->Write(bytes) == bytes.size();
}

bool OverwriteWholeFile(FileSystem& fs, std::string_view path, std::span<const uint8_t> bytes) {
  auto file = fs.Open(path, OpenMode::kReadWrite);
  if (!file) return WriteWholeFile(fs, path, bytes);
  // The freshly opened file is written from its start, and Truncate then drops any old tail. For
  // example, 60 new bytes over a 100-byte file cut bytes 60 to 99.
  return file->Write(bytes) == bytes.size() && file->Truncate(bytes.size());
}

bool FileSystem::Append(std::string_view path, std::span<const uint8_t> bytes) {
  auto file = Open(path, OpenMode::kReadWrite);
  // When the file is created by someone else between the two opens, kWriteNew fails and the append
  // returns false.
  if (!file) file = Open(path, OpenMode::kWriteNew);
  if (!file) return false;
  auto length = file->Length();
  return length && file->Seek(*length) && file->Write(bytes) == bytes.size();
}

bool FileSystem::WriteAndReplace(std::string_view staging, std::string_view target, std::span<const uint8_t> bytes) {
  auto file = Open(staging, OpenMode::kWriteNew);
  if (!file) return false;  // nothing of ours to remove
  const bool written = file->Write(bytes) == bytes.size();
  // The staging file is closed before it is renamed, so every byte written is handed over before
  // Replace runs.
  file.reset();
  if (written && Replace(staging, target)) return true;
  // Reached after a short write or a failed rename, so the staging name is freed either way.
  Remove(staging);
  return false;
}

}  // namespace tk::platform
