#pragma once
// Minisign signatures checked with libsodium: a public-key file ("untrusted comment: …" line, then
// the Base64 of "Ed" + 8-byte key id + 32-byte Ed25519 key) and a signature file (untrusted comment,
// the Base64 of the algorithm, key id and signature, "trusted comment: …", the Base64 global
// signature over the signature and the trusted comment). The legacy form ("Ed", Ed25519 over the
// bytes) and the pre-hashed form ("ED", Ed25519 over their BLAKE2b-512 hash) are both read.
//
// Thread-safety: pure functions.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace framework::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file, or its key line alone.
[[nodiscard]] base::Result<PublicKey> parse_public_key(std::string_view text);
// The text of a signature file.
[[nodiscard]] base::Result<Signature> parse_signature(std::string_view text);

// The key ids must be equal, the signature and the trusted comment's global signature must verify.
[[nodiscard]] base::Status verify(const PublicKey& key, const Signature& signature,
                                  std::span<const std::uint8_t> message);

// BLAKE2b-512 over data given in pieces: the pre-hashed form of a file too large to hold.
class Prehash {
 public:
  Prehash();
  ~Prehash();
  Prehash(Prehash&&) noexcept;
  Prehash& operator=(Prehash&&) noexcept;
  void update(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// verify for a pre-hashed ("ED") signature, given the BLAKE2b-512 of the data; a legacy ("Ed")
// signature needs the data itself and fails here.
[[nodiscard]] base::Status verify_prehashed(const PublicKey& key, const Signature& signature,
                                            std::span<const std::uint8_t, 64> prehash);

// Base64 text of a file (as the update settings and manifests carry them), decoded, white space at
// both ends trimmed first.
[[nodiscard]] base::Result<std::string> decode_base64_file(std::string_view base64_text);

}  // namespace framework::minisign
