// The minisign public-key, signature and trusted-comment parsers, and the check of a parsed
// signature against a fixed key. Input: one byte choosing the parser, then the text. A parsed
// trusted comment is one line, and a signature that checks out belongs to the fixed key.
#include <algorithm>

#include "framework/plugins/minisign.h"
#include "fuzz_check.h"

namespace {

namespace minisign = framework::minisign;

// The key the corpus's good signatures were made with, over kMessage.
constexpr std::string_view kKey = "RWSOvCjgHIuDAZ978EVZYgoaET3a8n0CmP9c6Ax3LAzmo/qDxJDAXFru";
constexpr std::string_view kMessage = "fuzz message\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  static const auto key = minisign::parse_public_key(kKey);
  fuzz::check(key.has_value(), "the fixed key does not parse");
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(kMessage.data()), kMessage.size());

  switch (data[0] % 3) {
    case 0: {
      auto parsed = minisign::parse_public_key(text);
      if (!parsed) fuzz::check(!parsed.error().empty(), "an empty key error");
      break;
    }
    case 1: {
      auto sig = minisign::parse_signature(text);
      if (!sig) {
        fuzz::check(!sig.error().empty(), "an empty signature error");
        break;
      }
      fuzz::check(sig->trusted_comment.find_first_of("\r\n") == std::string::npos,
                  "a trusted comment of more than one line", sig->trusted_comment);
      if (minisign::verify(*key, *sig, message)) {
        fuzz::check(sig->key_id == key->key_id, "a signature of another key verified", text);
      }
      break;
    }
    case 2: {
      auto decoded = minisign::decode_base64_file(text);
      if (decoded) (void)minisign::parse_signature(*decoded);
      break;
    }
  }
  return 0;
}
