// The registry file reader (the Linux console's stand-in for the registry):
// reads the start-up value and deletes it, which rewrites the file.
#include "fuzz/scratch_files.h"
#include "platform/posix/file_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& scratch = tk::fuzz::Scratch();
  tk::platform::posix::FileRegistry registry(scratch.Write("registry.reg", data, size));
  for (const auto root : {tk::platform::RegistryRoot::kCurrentUser, tk::platform::RegistryRoot::kLocalMachine}) {
    auto key = registry.OpenKey(root, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows");
    if (!key) continue;
    key->QueryValue("load", 260);
    key->DeleteValue("load");
  }
  return 0;
}
