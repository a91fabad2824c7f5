// Host platforms for tests: drive letters mapped to folders of a TempTree,
// so one test runs unchanged against the POSIX and the Win32 services.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host_platform.h"
#include "platform/text_codec.h"
#include "tests/support/temp_tree.h"

namespace tk::test {

// Maps each letter of `letters` to the tree's folder of that name ("C" for
// C:) and the temporary folder to its folder "temp". Fails the test (and
// returns null) when the platform cannot be made.
std::unique_ptr<platform::HostPlatform> MakeTestPlatform(const TempTree& tree, std::string_view letters = "C");

// The real file services of this host (POSIX or Win32) with drive letters
// mapped to host folders; no letters leaves host paths as the only paths.
// `tempFolder` is a host folder for the temporary files, `stateFolder` one
// for the files remembered from run to run (empty: the temporary folder).
std::unique_ptr<platform::FileSystem> NewHostFileSystem(const std::vector<std::pair<char, std::string>>& drives,
                                                        const std::string& tempFolder,
                                                        const std::string& stateFolder = {});

// The code page 936 conversion of this host (iconv or MultiByteToWideChar).
std::unique_ptr<platform::TextCodec> NewHostTextCodec();

// The path of the running program (the test program itself).
std::string OwnProgramPath();

// The text a FileSystem of this host takes for a host path, such as a file
// of a TempTree that lies on no mapped drive.
std::string HostPathText(const std::filesystem::path& path);

// Makes `link` a link to the folder `target` (a symbolic link on POSIX, a
// junction or directory symbolic link on Windows); false with the reason in
// `why` when this host cannot.
bool MakeDirectoryLink(const std::filesystem::path& target, const std::filesystem::path& link, std::string* why);

}  // namespace tk::test
