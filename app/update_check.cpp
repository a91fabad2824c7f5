// The update check. The version file holds the Crc32 of the newest program;
// any difference from the installed program's checksum counts as newer. The
// downloaded program is put in place only when its own Crc32 is the announced
// one and it is a well-formed PE program; the bytes that passed the check are
// the bytes installed, by a rename over the installed file, so the home path
// always names a whole program.
#include "app/update_check.h"

#include "app/update_texts.h"
#include "common/crc32.h"
#include "common/temp_names.h"

namespace tk::app {
namespace {

// A program file larger than this is not one of ours (the program is a few
// megabytes); it is refused instead of being read whole.
constexpr uint64_t kMaxProgramSize = 64ull << 20;
// A PE file has at most 96 sections in practice; the loader refuses more.
constexpr uint32_t kMaxSections = 96;

constexpr size_t kLfanewOffset = 0x3C;
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kExecutableImage = 0x0002;
constexpr uint16_t kDll = 0x2000;

std::string Join(std::string_view server, std::string_view path) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server) + std::string(path);
}

// Reads up to 4 bytes of the version file into a zeroed little-endian word.
std::optional<uint32_t> ReadVersionWord(platform::FileSystem& files, const std::string& path) {
  auto file = files.Open(path, platform::OpenMode::kRead);
  if (!file) return std::nullopt;
  uint8_t bytes[4] = {0, 0, 0, 0};
  file->Read(bytes);
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The downloaded program, read once, when it is the one the version file
// announces; these bytes, and no later read of the file, are what is
// installed.
std::optional<std::vector<uint8_t>> AnnouncedProgram(platform::FileSystem& files, const std::string& path,
                                                     uint32_t announced) {
  auto bytes = platform::ReadWholeFile(files, path, kMaxProgramSize);
  if (!bytes || Crc32(ByteView(*bytes)) != announced || !IsWellFormedPeProgram(ByteView(*bytes))) {
    return std::nullopt;
  }
  return bytes;
}

// The checked bytes are written to a new file beside the installed one and
// renamed over it: the installed file stays until the new one takes its name,
// a failure at any step leaves it as it was, and no other process can change
// the new file before it is in place (the downloaded file in the temporary
// folder is not used again after the check).
bool InstallProgram(platform::FileSystem& files, std::span<const uint8_t> program, const std::string& target) {
  const std::string staging = target + ".tknew";
  files.SetNormalAttributes(target);
  if (files.Exists(staging)) {
    files.SetNormalAttributes(staging);
    files.Remove(staging);
  }
  return files.WriteAndReplace(staging, target, program);
}

// Runs the checks and texts of one update; each text is set only while the
// dialog exists, and a vanished dialog ends the run.
class Run {
 public:
  Run(UpdateJob& job, UpdateView& view) : job_(job), view_(view) {}

  bool Aborted() { return job_.abortRequested.load(); }

  UpdateOutcome Finish(UpdateOutcome outcome, const char* status) {
    if (!view_.Exists()) return UpdateOutcome::kDialogGone;
    view_.SetButtonText(texts::kOk);
    view_.SetStatus(status);
    return outcome;
  }
  UpdateOutcome Abort() { return Finish(UpdateOutcome::kAborted, texts::kUserInterrupted); }
  UpdateOutcome VersionFailed() { return Finish(UpdateOutcome::kVersionInfoFailed, texts::kCannotGetVersion); }

  bool Status(const char* text) {
    if (!view_.Exists()) return false;
    view_.SetStatus(text);
    return true;
  }

 private:
  UpdateJob& job_;
  UpdateView& view_;
};

}  // namespace

std::string VersionFileUrl(std::string_view server) { return Join(server, kVersionFilePath); }
std::string ProgramFileUrl(std::string_view server) { return Join(server, kProgramFilePath); }

std::optional<uint32_t> FileChecksum(platform::FileSystem& files, std::string_view path) {
  auto bytes = platform::ReadWholeFile(files, path);
  if (!bytes) return std::nullopt;
  return Crc32(ByteView(*bytes));
}

bool IsWellFormedPeProgram(ByteView file) {
  if (file.U16At(0) != 0x5A4D) return false;  // "MZ"
  auto lfanew = file.U32At(kLfanewOffset);
  if (!lfanew || file.U32At(*lfanew) != 0x00004550) return false;  // "PE\0\0"
  const size_t fileHeader = static_cast<size_t>(*lfanew) + 4;
  auto header = file.Sub(fileHeader, kFileHeaderSize);
  if (!header) return false;
  const uint16_t sectionCount = header->U16At(2).value_or(0);
  const uint16_t optionalSize = header->U16At(16).value_or(0);
  const uint16_t characteristics = header->U16At(18).value_or(0);
  if (sectionCount == 0 || sectionCount > kMaxSections) return false;
  if ((characteristics & kExecutableImage) == 0 || (characteristics & kDll) != 0) return false;
  const size_t optionalHeader = fileHeader + kFileHeaderSize;
  auto magic = file.U16At(optionalHeader);
  if (!magic || (*magic != kPe32Magic && *magic != kPe32PlusMagic) || !file.Contains(optionalHeader, optionalSize)) {
    return false;
  }
  const size_t sectionTable = optionalHeader + optionalSize;
  auto sections = file.Sub(sectionTable, static_cast<size_t>(sectionCount) * kSectionHeaderSize);
  if (!sections) return false;
  for (size_t i = 0; i < sectionCount; ++i) {
    const size_t at = i * kSectionHeaderSize;
    const uint32_t rawSize = sections->U32At(at + 16).value_or(0);
    const uint32_t rawPointer = sections->U32At(at + 20).value_or(0);
    if (rawSize != 0 && !file.Contains(rawPointer, rawSize)) return false;
  }
  return true;
}

UpdateOutcome RunUpdate(UpdateJob& job, UpdateView& view, platform::FileSystem& files,
                        platform::Downloader& downloads) {
  Run run(job, view);
  if (!view.Exists()) return UpdateOutcome::kDialogGone;
  const std::string temp = files.TempFolder();
  job.updateDone = false;

  if (!view.Exists()) return UpdateOutcome::kDialogGone;
  view.SetButtonText(texts::kTerminate);
  view.SetStatus(texts::kCheckingForUpdate);

  const std::string versionFile = VersionFileName(temp);
  if (temp.empty() || !downloads.Download(VersionFileUrl(job.server), versionFile)) return run.VersionFailed();
  if (run.Aborted()) return run.Abort();
  auto announced = ReadVersionWord(files, versionFile);
  if (!announced) return run.VersionFailed();

  if (*announced == job.currentChecksum) return run.Finish(UpdateOutcome::kNoNewerVersion, texts::kNoNewerVersion);

  if (!run.Status(texts::kNewVersionDownloading)) return UpdateOutcome::kDialogGone;
  if (run.Aborted()) return run.Abort();

  // A program that is not the one the version file announces (a broken or
  // altered download) counts as one that could not be downloaded.
  const std::string newProgramFile = NewProgramFileName(temp);
  std::optional<std::vector<uint8_t>> newProgram;
  if (downloads.Download(ProgramFileUrl(job.server), newProgramFile)) {
    newProgram = AnnouncedProgram(files, newProgramFile, *announced);
  }
  if (!newProgram) return run.Finish(UpdateOutcome::kDownloadFailed, texts::kCannotDownloadProgram);

  if (run.Aborted()) return run.Abort();
  if (!run.Status(texts::kDownloadedUpdating)) return UpdateOutcome::kDialogGone;

  if (InstallProgram(files, *newProgram, job.targetPath)) {
    if (!view.Exists()) return UpdateOutcome::kDialogGone;
    view.SetStatus(texts::kUpdateComplete);
    job.updateDone = true;
    view.SetButtonText(texts::kOk);
    return UpdateOutcome::kUpdated;
  }
  return run.Finish(UpdateOutcome::kReplaceFailed, texts::kReplaceFailed);
}

}  // namespace tk::app
