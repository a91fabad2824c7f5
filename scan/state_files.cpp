// The paths of the files a scan remembers between runs.
#include "scan/state_files.h"

#include "common/temp_names.h"
#include "scan/restored_hosts.h"

namespace tk {

std::vector<std::string> ScanStateFiles(platform::FileSystem& files) {
  const std::string temp = files.TempFolder();
  return {ListFileName(temp), RestoredHostsFileName(temp)};
}

}  // namespace tk
