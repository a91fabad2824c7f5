// The second reader of a hive change on Windows: the system's own registry,
// through its offline-hive call (RegLoadAppKeyW). Each hive, before and
// after the change, is written to a private copy in the run's work folder
// and loaded from there as an application hive, which the system keeps out
// of its registry's namespace (never mounted under a name), then read in
// full (every key, value name, type and data, in order); the two readings
// must differ by exactly the intended change.
//
// Where the call is missing or does not read the copy (Wine's is a stub
// that hands back a key that cannot be read), the check fails and nothing
// is written.
#pragma once

#include <memory>
#include <string>

#include "platform/hive/hive_check.h"
#include "platform/hive/hive_image.h"

namespace tk::platform::win32 {

// Reads a hive file in full; the tests stand a fake in for the system.
class HiveDumpReader {
 public:
  virtual ~HiveDumpReader() = default;
  // `file`: a private copy's host path. Fails with the reason.
  virtual hive::HiveRead<hive::HiveDump> Dump(const std::string& file) = 0;
};

// The system's reader (RegLoadAppKeyW, RegEnumKeyExW, RegEnumValueW).
std::unique_ptr<HiveDumpReader> SystemHiveReader();

class OfflineHiveCheck final : public hive::HiveChecker {
 public:
  // `workFolder`: the run's private folder for the copies.
  OfflineHiveCheck(std::string workFolder, std::unique_ptr<HiveDumpReader> reader);
  std::string Check(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                    const hive::IntendedChange& change) override;

 private:
  // The reader's reading of `bytes` through a private copy, removed after.
  hive::HiveRead<hive::HiveDump> DumpCopy(const std::vector<uint8_t>& bytes);

  std::string workFolder_;
  std::unique_ptr<HiveDumpReader> reader_;
};

}  // namespace tk::platform::win32
