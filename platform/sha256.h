// SHA-256 from the platform's own well-kept implementation (OpenSSL's
// libcrypto on POSIX, the system's CNG provider on Windows).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tk::platform {

using Sha256Digest = std::array<uint8_t, 32>;

// A running SHA-256 over bytes given piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when the hash could not be started (then Update and Final fail too).
  bool ok() const;
  bool Update(std::span<const uint8_t> bytes);
  // The digest of everything given; the object cannot be used after it.
  bool Final(Sha256Digest& digest);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal form of a digest.
std::string ToHex(const Sha256Digest& digest);

}  // namespace tk::platform
