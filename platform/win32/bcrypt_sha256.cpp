// SHA-256 through the system's CNG provider (bcrypt).
#include <windows.h>
#include <bcrypt.h>

#include <limits>

#include "platform/sha256.h"

namespace tk::platform {

// State owns the provider and hash handles, and `ok` turns false on the first failed call or after
// Final, so every later Update or Final returns false. The destructor destroys the hash before
// closing the provider it came from.
struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // BCrypt calls return an NTSTATUS, where a non-negative value means success. The && skips
  // creating the hash when the provider does not open.
  state_->ok = BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 &&
               BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0) >= 0;
}

Sha256::~Sha256() = default;

bool Sha256::ok() const { return state_->ok; }

bool Sha256::Update(std::span<const uint8_t> bytes) {
  while (state_->ok && !bytes.empty()) {
    // BCryptHashData takes a ULONG length, so a larger span is fed in pieces of at most ULONG's
    // maximum.
    const size_t piece = std::min<size_t>(bytes.size(), std::numeric_limits<ULONG>::max());
    state_->ok = BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(piece), 0) >= 0;
    bytes = bytes.subspan(piece);
  }
  return state_->ok;
}

bool Sha256::Final(Sha256Digest& digest) {
  if (!state_->ok) return false;
  // Cleared before finishing, so the object is spent even when BCryptFinishHash fails.
  state_->ok = false;
  return BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0) >= 0;
}

}  // namespace tk::platform
