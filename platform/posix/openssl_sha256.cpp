// SHA-256 through OpenSSL's EVP digest interface.
#include <openssl/evp.h>

#include "platform/sha256.h"

namespace tk::platform {

// Keeps the OpenSSL context out of the header; once any step fails `ok` stays false, and every
// later Update or Final answers false.
struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context;
  bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context.reset(EVP_MD_CTX_new());
  // True only when the context was allocated and set up for SHA-256.
  state_->ok = state_->context && EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

bool Sha256::ok() const { return state_->ok; }

bool Sha256::Update(std::span<const uint8_t> bytes) {
  if (!state_->ok) return false;
  // An empty span leaves the context untouched and keeps the object usable.
  if (bytes.empty()) return true;
  state_->ok = EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) == 1;
  return state_->ok;
}

bool Sha256::Final(Sha256Digest& digest) {
  if (!state_->ok) return false;
  unsigned int length = 0;
  // Cleared before finishing, so a finished digest can never be updated or finished again. The
  // result is true only when OpenSSL wrote exactly digest.size() bytes.
  state_->ok = false;
  return EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) == 1 && length == digest.size();
}

}  // namespace tk::platform
