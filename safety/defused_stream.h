// The form in which the quarantine keeps a file's bytes: deflated, then
// scrambled with a keystream, behind a four-byte tag. The stored copy of a
// worm can then neither run nor be matched by any scanner's byte patterns;
// the scrambling is a defusing step, not a secret.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <zlib.h>

namespace tk::safety {

inline constexpr uint8_t kDefusedTag[4] = {'T', 'K', 'Q', '1'};

// The keystream: splitmix64 over a per-entry seed, one byte at a time.
class Keystream {
 public:
  explicit Keystream(uint64_t seed) : state_(seed) {}
  void Apply(std::span<uint8_t> bytes);

 private:
  uint64_t state_;
  uint64_t word_ = 0;
  int left_ = 0;
};

// Turns plain bytes into the stored form, piece by piece.
class Defuser {
 public:
  explicit Defuser(uint64_t seed);
  ~Defuser();
  Defuser(const Defuser&) = delete;
  Defuser& operator=(const Defuser&) = delete;

  // Appends to `out` what the plain bytes give (the tag comes first);
  // `last` ends the stream. False when zlib fails.
  bool Feed(std::span<const uint8_t> plain, bool last, std::vector<uint8_t>& out);

 private:
  z_stream stream_{};
  bool ready_ = false;
  bool tagged_ = false;
  Keystream keys_;
};

// Turns the stored form back into plain bytes, piece by piece.
class Refuser {
 public:
  explicit Refuser(uint64_t seed);
  ~Refuser();
  Refuser(const Refuser&) = delete;
  Refuser& operator=(const Refuser&) = delete;

  // Appends the plain bytes that `stored` gives; false on a bad tag or a
  // damaged stream. done() tells whether the stream reached its end.
  bool Feed(std::span<const uint8_t> stored, std::vector<uint8_t>& out);
  bool done() const { return done_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
  bool done_ = false;
  size_t tagSeen_ = 0;
  Keystream keys_;
};

}  // namespace tk::safety
