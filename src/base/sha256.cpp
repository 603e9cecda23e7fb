/*
 * Computes SHA-256 through OpenSSL, in one call or in pieces. The class holds one digest context,
 * ready for input from construction on and again after each finish. Failed EVP calls abort, so no
 * caller sees an error or a partial digest.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/hex.h"
#include "base/log.h"

namespace base {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

namespace {

// EVP fails only without memory or with a broken library: nothing sensible can go on.
void check(int ok, const char* what) {
  if (ok == 1) return;
  base::log("sha256", std::string(what) + " failed");
  std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  ctx_->md = EVP_MD_CTX_new();
  check(ctx_->md != nullptr ? 1 : 0, "EVP_MD_CTX_new");
  check(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
}

// Defaulted here because unique_ptr needs the complete Context to delete it. A moved-from object
// holds no context: only assign to it or destroy it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) check(EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()), "EVP_DigestUpdate");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(ctx_->md, out.data(), &length), "EVP_DigestFinal_ex");
  // A finalised context takes no more data until initialised again; this makes the object
  // reusable.
  check(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest out{};
  unsigned int length = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr), "EVP_Digest");
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

}  // namespace base
