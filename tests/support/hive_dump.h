// A full reading of a hive by the project's own reader, in the order the
// second readers give theirs: for tests of the check and a stand-in for a
// second reader where the system has none (Wine).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/hive/hive_check.h"
#include "platform/hive/hive_image.h"

namespace tk::test {

platform::hive::HiveRead<platform::hive::HiveDump> ProjectReaderDump(const std::vector<uint8_t>& bytes);

}  // namespace tk::test
