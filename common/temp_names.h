// The fixed names of the engine's temporary files, formed from the platform's
// temporary folder (a path that ends in its separator).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tk {

// "<temp>!!tntmp": the work file of the executable handling.
std::string WorkFileName(std::string_view tempFolder);
// "<temp>!!tntmp.unp": the unpacked candidate of the identification.
std::string UnpackedFileName(std::string_view tempFolder);
// "<temp>!tnver.dat" and "<temp>!tnnew.dat": the update's downloads.
std::string VersionFileName(std::string_view tempFolder);
std::string NewProgramFileName(std::string_view tempFolder);
// "<state>~QNTNLST.TXT": the list file remembered between runs, in the
// folder that outlives them (the temporary folder on Windows).
std::string ListFileName(std::string_view stateFolder);

// Six random decimal digits, each from `nextRandom() % 10`.
std::string SixRandomDigits(const std::function<uint32_t()>& nextRandom);

}  // namespace tk
