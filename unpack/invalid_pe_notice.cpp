/*
 * Keeps the function ReportInvalidPeFile calls, starting as the code page 936 printer.
 */
#include "unpack/invalid_pe_notice.h"

#include <cstdio>

namespace tk {
namespace {

void PrintOnStandardOutput() {
  std::puts(kInvalidPeTextCp936);
  std::fflush(stdout);
}

InvalidPeNotice currentNotice = &PrintOnStandardOutput;

}  // namespace

// Null restores that default, so currentNotice is never null.
void SetInvalidPeNotice(InvalidPeNotice notice) { currentNotice = notice != nullptr ? notice : &PrintOnStandardOutput; }

void ReportInvalidPeFile() { currentNotice(); }

}  // namespace tk
