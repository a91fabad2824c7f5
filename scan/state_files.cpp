// The paths of the files a scan remembers between runs.
#include "scan/state_files.h"

#include "common/temp_names.h"
#include "scan/restored_hosts.h"
#include "scan/sample_records.h"

namespace tk {

std::vector<std::string> ScanStateFiles(platform::FileSystem& files) {
  const std::string state = files.StateFolder();
  return {ListFileName(state), RestoredHostsFileName(state), SampleRecordsFileName(state)};
}

}  // namespace tk
