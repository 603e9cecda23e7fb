/*
 * Turns minisign key and signature texts into fixed-size arrays and checks Ed25519 signatures with
 * libsodium. Both parsers split the text with lines_of, decode Base64 and check exact lengths
 * before copying by offset. verify and verify_prehashed choose which bytes were signed, then share
 * verify_signed, which needs both the data signature and the trusted comment's signature to match.
 * Large data can go through Prehash piece by piece: update as often as needed, then finish once.
 */
#include "framework/plugins/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "base/base64.h"
#include "base/trim.h"

namespace framework::minisign {
namespace {

std::string_view trim_line(std::string_view s) { return base::trim(s, " \t\r\n"); }

// The lines are views into `text`, which must outlive them. Blank lines inside are kept, those at
// the end dropped: "a\r\n\nb\n\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off the
    // last line.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && trim_line(lines.back()).empty()) lines.pop_back();
  return lines;
}

bool init_sodium() {
  // The static runs sodium_init once, even with several threads calling; it returns 1 when the
  // library was already started, which counts as success.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

base::Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(trim_line(text));
  if (lines.empty()) return base::fail("public key: empty");
  if (lines.size() > 2) return base::fail("public key: more than two lines");
  if (lines.size() == 2 && !lines[0].starts_with("untrusted comment:"))
    return base::fail("public key: the first line is not an untrusted comment");
  auto raw = base::base64_decode(trim_line(lines.back()));
  if (!raw) return base::fail("public key: the key line is not Base64");
  // 2 algorithm + 8 key id + 32 key bytes = 42; the exact length keeps the copies below in bounds.
  if (raw->size() != 42) return base::fail("public key: the key line has the wrong length");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return base::fail("public key: unsupported algorithm");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

base::Result<Signature> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4) return base::fail("signature: expected four lines");
  if (!lines[0].starts_with("untrusted comment:"))
    return base::fail("signature: the first line is not an untrusted comment");
  auto raw = base::base64_decode(trim_line(lines[1]));
  // 2 algorithm + 8 key id + 64 signature bytes = 74.
  if (!raw || raw->size() != 74) return base::fail("signature: the signature line is invalid");
  Signature sig;
  if ((*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) return base::fail("signature: unsupported algorithm");
  sig.prehashed = (*raw)[1] == 'D';
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return base::fail("signature: the third line is not a trusted comment");
  // Kept untrimmed, because the global signature covers these exact bytes without the prefix.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base::base64_decode(trim_line(lines[3]));
  if (!global || global->size() != 64) return base::fail("signature: the global signature is invalid");
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

namespace {

// The signature over `signed_bytes` (the data, or its BLAKE2b-512), then the trusted comment's.
base::Status verify_signed(const PublicKey& key, const Signature& signature,
                           std::span<const std::uint8_t> signed_bytes) {
  if (!init_sodium()) return base::fail("signature check unavailable: libsodium did not start");
  // Compared first, so that a different key gets its own message instead of a data mismatch.
  if (key.key_id != signature.key_id) return base::fail("the signature was made with another key");
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes.data(), signed_bytes.size(),
                                  key.key.data()) != 0)
    return base::fail("the signature does not match the data");
  // The signed bytes are the 64 of the signature followed by the comment: "v1" makes 66.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return base::fail("the trusted comment's signature does not match");
  return {};
}

}  // namespace

base::Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> message) {
  if (!signature.prehashed) return verify_signed(key, signature, message);
  Prehash hash;
  hash.update(message);
  const auto digest = hash.finish();
  return verify_signed(key, signature, digest);
}

// Defined ahead of the defaulted members below, since unique_ptr needs the complete type to delete
// it.
struct Prehash::State {
  crypto_generichash_state state;
};

Prehash::Prehash() : state_(std::make_unique<State>()) {
  (void)init_sodium();
  // A null key of length 0 means unkeyed hashing; the 64-byte output length must equal the one
  // finish passes.
  crypto_generichash_init(&state_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
}
Prehash::~Prehash() = default;
Prehash::Prehash(Prehash&&) noexcept = default;
Prehash& Prehash::operator=(Prehash&&) noexcept = default;

void Prehash::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(&state_->state, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 64> Prehash::finish() {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_final(&state_->state, out.data(), out.size());
  return out;
}

// A legacy signature covers the data itself, so a digest could never match it.
base::Status verify_prehashed(const PublicKey& key, const Signature& signature,
                              std::span<const std::uint8_t, 64> prehash) {
  if (!signature.prehashed) return base::fail("a legacy signature cannot be checked against a prehash");
  return verify_signed(key, signature, prehash);
}

base::Result<std::string> decode_base64_file(std::string_view base64_text) {
  auto raw = base::base64_decode(trim_line(base64_text));
  if (!raw) return base::fail("not standard Base64");
  // The string only holds bytes, and may contain NULs.
  return std::string(raw->begin(), raw->end());
}

}  // namespace framework::minisign
