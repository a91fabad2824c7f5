// The online update: compare the installed program's checksum with the
// server's version file, download the newer program, check it, and put it in
// place of the installed one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/byte_view.h"
#include "platform/downloader.h"
#include "platform/file_system.h"

namespace tk::app {

// The server used when the program's registry key names none. The file paths
// below it are fixed.
inline constexpr char kDefaultUpdateServer[] = "https://update.quentar.example";
inline constexpr char kVersionFilePath[] = "/vizida/TarnKiller.ver";
inline constexpr char kProgramFilePath[] = "/vizida/TarnKiller.exe";

// The addresses of the version file and the program file on `server`
// ("scheme://host[:port]", a trailing slash allowed).
std::string VersionFileUrl(std::string_view server);
std::string ProgramFileUrl(std::string_view server);

// What the update dialog shows, as seen from the update thread. Each call is
// made only after Exists() said the dialog is still there.
class UpdateView {
 public:
  virtual ~UpdateView() = default;
  virtual bool Exists() = 0;
  virtual void SetStatus(const char* text) = 0;      // code page 936
  virtual void SetButtonText(const char* text) = 0;  // code page 936
};

// The state one update check shares between the dialog and its thread. It is
// held by shared pointers, so a dialog closed while the thread runs leaves the
// thread with valid state; the thread then ends at its next Exists() test.
struct UpdateJob {
  std::string targetPath;        // the installed program (the home path)
  uint32_t currentChecksum = 0;  // Crc32 of the installed program
  std::string server = kDefaultUpdateServer;
  std::atomic<bool> updateDone{false};
  std::atomic<bool> abortRequested{false};
};

// Outcomes, for tests and callers that want more than the texts.
enum class UpdateOutcome {
  kDialogGone,
  kNoNewerVersion,
  kUpdated,
  kDownloadFailed,      // including a program that is not the announced one
  kVersionInfoFailed,
  kReplaceFailed,
  kAborted,
};

// Crc32 of the whole file, or nothing when it cannot be read.
std::optional<uint32_t> FileChecksum(platform::FileSystem& files, std::string_view path);

// True for a well-formed PE program file: DOS and PE headers, a known
// optional-header kind, at least one section, every section's raw data inside
// the file, an executable image and not a DLL.
bool IsWellFormedPeProgram(ByteView file);

// The update thread's work, run on the calling thread.
UpdateOutcome RunUpdate(UpdateJob& job, UpdateView& view, platform::FileSystem& files,
                        platform::Downloader& downloads);

}  // namespace tk::app
