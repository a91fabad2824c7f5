// The list file: read into the detection list and written back. (The
// known-sample table opens the paths the list names, host paths included
// here, so it is left to the scan's own tests.)
#include <memory>
#include <span>

#include "common/temp_names.h"
#include "fuzz/scratch_files.h"
#include "platform/host_platform.h"
#include "scan/list_file.h"
#include "scan/scan_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& scratch = tk::fuzz::Scratch();
  static std::unique_ptr<tk::platform::HostPlatform> host = [&] {
    tk::platform::HostOptions options;
    options.tempFolder = scratch.Path("");
    auto made = tk::platform::CreateHostPlatform(options, nullptr);
    if (!made) __builtin_trap();
    return made;
  }();
  tk::ScanEngine engine(host->Services());
  const std::string listFile = tk::ListFileName(engine.services.files->TempFolder());
  tk::platform::WriteWholeFile(*engine.services.files, listFile, std::span<const uint8_t>(data, size));
  tk::ReadListFile(engine);
  tk::WriteListFile(engine);
  return 0;
}
