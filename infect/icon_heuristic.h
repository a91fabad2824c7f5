// The icon test of the identification: a file that carries one particular
// icon and whose contents are dense (a flat byte distribution near its end,
// or hardly any shrinking under zlib).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/byte_view.h"
#include "common/function_ref.h"
#include "infect/byte_source.h"
#include "platform/file_system.h"

namespace tk {

// Source of the random digits of the temporary icon file's name.
using RandomSource = FunctionRef<uint32_t()>;

// Crc32 of the first icon image as a single-image ICO file, written to a new
// file named by six random digits in the temporary folder, read back and
// removed. The name is created exclusively: an existing file of that name is
// never touched, another name is drawn instead. 0 when the file has no
// usable icon or a step fails.
uint32_t FirstIconCrc(platform::FileSystem& fs, std::string_view path, RandomSource nextRandom);
// As above, with digits drawn from a generator seeded for this call.
uint32_t FirstIconCrc(platform::FileSystem& fs, std::string_view path);

// The same checksum computed in memory from a module whose bytes are at
// hand: the bytes the temporary file would hold, without the file.
uint32_t FirstIconCrc(ByteSource& module);

// 100 x S^(1/3) / n, where S sums (h[v] - n/256)^3 over the byte histogram h of
// the block. 0 for 128 distinct bytes, about 99.6 for 128 equal ones; an
// empty block gives 0. For 128 bytes S is never negative; for other lengths
// it can be, and the score is then NaN, which is below no threshold.
double ByteDeviationScore(ByteView bytes);

// Compressed size / size under zlib's compress at its default level, with an
// output buffer of `capacity` bytes; nothing when zlib reports an error.
std::optional<double> CompressionRatio(ByteView bytes, size_t capacity);

// 1 when the first icon's checksum is the worm's, and either the 128 bytes
// that start 2048 bytes before the end score below 7.0 or the whole file
// compresses to more than 80 % of its size. A compression error counts as
// "not incompressible": it gives 0, never a match.
int MatchIconHeuristic(platform::FileSystem& fs, std::string_view path, RandomSource nextRandom);
int MatchIconHeuristic(platform::FileSystem& fs, std::string_view path);
// The same test on a module whose bytes are at hand, its icon checksum
// computed in memory; no temporary file is made.
int MatchIconHeuristic(ByteSource& module);

}  // namespace tk
