// Deflate plus keystream, both directions.
#include "safety/defused_stream.h"

#include <algorithm>
#include <array>

namespace tk::safety {
namespace {

// Each deflate or inflate pass writes at most this many bytes before they are appended.
constexpr size_t kChunk = 16384;

}  // namespace

// The stream runs on across calls because state_, word_ and left_ persist. Applying it to pieces
// therefore gives the same bytes as one call over the whole, and applying it twice with the same
// seed restores the input. Each 64-bit word yields 8 bytes, lowest byte first.
void Keystream::Apply(std::span<uint8_t> bytes) {
  for (uint8_t& b : bytes) {
    if (left_ == 0) {
      // splitmix64: a full-period generator with well-mixed output.
      state_ += 0x9E3779B97F4A7C15ull;
      uint64_t z = state_;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word_ = z ^ (z >> 31);
      left_ = 8;
    }
    b ^= static_cast<uint8_t>(word_);
    word_ >>= 8;
    --left_;
  }
}

Defuser::Defuser(uint64_t seed) : keys_(seed) {
  ready_ = deflateInit(&stream_, Z_DEFAULT_COMPRESSION) == Z_OK;
}

Defuser::~Defuser() {
  if (ready_) deflateEnd(&stream_);
}

bool Defuser::Feed(std::span<const uint8_t> plain, bool last, std::vector<uint8_t>& out) {
  if (!ready_) return false;
  // The tag goes out once, before the first compressed byte, and is never scrambled.
  if (!tagged_) {
    out.insert(out.end(), std::begin(kDefusedTag), std::end(kDefusedTag));
    tagged_ = true;
  }
  // zlib's interface takes a non-const input pointer but never writes through it.
  stream_.next_in = const_cast<Bytef*>(plain.data());
  stream_.avail_in = static_cast<uInt>(plain.size());
  std::array<uint8_t, kChunk> chunk{};
  int status = Z_OK;
  // Each pass fills at most one chunk. The loop goes on while a chunk came out full, since more
  // output may be waiting, and, on the last piece, until deflate reports the stream's end.
  do {
    stream_.next_out = chunk.data();
    stream_.avail_out = static_cast<uInt>(chunk.size());
    status = deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_STREAM_ERROR) return false;
    const size_t produced = chunk.size() - stream_.avail_out;
    // Only the compressed bytes are scrambled, in output order, which is the order in which the
    // Refuser unscrambles them.
    keys_.Apply(std::span<uint8_t>(chunk.data(), produced));
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
  } while (stream_.avail_out == 0 || (last && status != Z_STREAM_END));
  return true;
}

Refuser::Refuser(uint64_t seed) : keys_(seed) { ready_ = inflateInit(&stream_) == Z_OK; }

Refuser::~Refuser() {
  if (ready_) inflateEnd(&stream_);
}

bool Refuser::Feed(std::span<const uint8_t> stored, std::vector<uint8_t>& out) {
  if (!ready_) return false;
  // tagSeen_ persists, so the tag may arrive split over several pieces; any mismatched byte fails
  // the feed.
  while (tagSeen_ < sizeof kDefusedTag && !stored.empty()) {
    if (stored.front() != kDefusedTag[tagSeen_]) return false;
    ++tagSeen_;
    stored = stored.subspan(1);
  }
  std::vector<uint8_t> clear(stored.begin(), stored.end());
  keys_.Apply(clear);
  // Once the stream has ended, only empty pieces are accepted.
  if (done_) return clear.empty();
  stream_.next_in = clear.data();
  stream_.avail_in = static_cast<uInt>(clear.size());
  std::array<uint8_t, kChunk> chunk{};
  while (stream_.avail_in > 0 || stream_.avail_out == 0) {
    stream_.next_out = chunk.data();
    stream_.avail_out = static_cast<uInt>(chunk.size());
    const int status = inflate(&stream_, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return false;
    const size_t produced = chunk.size() - stream_.avail_out;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
    if (status == Z_STREAM_END) {
      done_ = true;
      return stream_.avail_in == 0;  // nothing may follow the stream's end
    }
    // No output and no progress means inflate needs more input, which the next Feed brings.
    if (status == Z_BUF_ERROR && produced == 0) break;
  }
  return true;
}

}  // namespace tk::safety
