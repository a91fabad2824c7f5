// Temporary file names.
#include "common/temp_names.h"

namespace tk {
namespace {
// No separator is added, so "/tmp/" gives "/tmp/!!tntmp" but "/tmp" would give "/tmp!!tntmp".
std::string Join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  out += name;
  return out;
}
}  // namespace

std::string WorkFileName(std::string_view tempFolder) { return Join(tempFolder, "!!tntmp"); }
std::string UnpackedFileName(std::string_view tempFolder) { return Join(tempFolder, "!!tntmp.unp"); }
std::string VersionFileName(std::string_view tempFolder) { return Join(tempFolder, "!tnver.dat"); }
std::string NewProgramFileName(std::string_view tempFolder) { return Join(tempFolder, "!tnnew.dat"); }
std::string ListFileName(std::string_view stateFolder) { return Join(stateFolder, "~QNTNLST.TXT"); }

std::string SixRandomDigits(const std::function<uint32_t()>& nextRandom) {
  std::string digits(6, '0');
  // nextRandom is called once per digit, six times, left to right; leading zeros stay, so the
  // length is always six.
  for (char& d : digits) d = static_cast<char>('0' + nextRandom() % 10);
  return digits;
}

}  // namespace tk
