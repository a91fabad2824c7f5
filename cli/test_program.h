// The harmless test program of `tarnkiller sig test-file`: a small Windows
// console program that only returns 0, with the built-in test marker in its
// data, so that identification and the scan can be checked the way other
// scanners are checked with a test file.
#pragma once

#include <cstdint>
#include <vector>

namespace tk::cli {

// The program's bytes. The marker is put together here at run time: the
// scan examines this program's own process, so its text never stands in
// the program.
std::vector<uint8_t> BuildTestProgram();

}  // namespace tk::cli
