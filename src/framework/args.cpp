/*
 * Reads a command's named arguments out of an IPC payload. The constructor indexes the JSON text
 * once; raw() then finds one member's text, and the typed getters convert that piece alone, so a
 * large payload is not built into a document as a whole. Strings and byte arrays have shorter ways
 * that avoid a document for the usual input and fall back to the parser for the rest. Refusals
 * made here go through wrap(), which names the command and the key.
 */
#include "framework/args.h"
#include "framework/typed_args.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/json_arguments.h"
#include "framework/app.h"

namespace framework {

// A constructor has no result to return, so a scan error is kept in fault_ and reported by raw()
// when an argument is asked for. A bytes payload leaves both index_ and fault_ unset; raw() tests
// for that case first.
ArgReader::ArgReader(const IpcInvocation& inv) : inv_(inv) {
  if (inv.payload.is_bytes()) return;
  auto index = JsonIndex::scan(inv.payload.json_text());
  if (index) {
    index_ = std::move(*index);
  } else {
    fault_ = std::make_unique<const JsonScanError>(std::move(index.error()));
  }
}

// For command "open", key "id" and error "invalid JSON" the text is: invalid args `id` for command
// `open`: invalid JSON.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view error) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += error;
  return out;
}

std::string ArgReader::wrap(std::string_view key, std::string_view error) const {
  return invalid_args(inv_.name, key, error);
}

// Gives the member's JSON text, still unparsed. When optional is true, a missing member and a null
// one both give an empty optional. When it is false, success always holds a value, which
// json_text() and bytes() rely on when they dereference it; a null then comes back as the text
// "null" and is left to the converter.
base::Result<std::optional<std::string_view>> ArgReader::raw(std::string_view key, bool optional) const {
  if (inv_.payload.is_bytes()) {
    return base::fail(wrap(key, "command " + inv_.name + " expected a value for key " + std::string(key) +
                                    " but the IPC call used a bytes payload"));
  }
  // The scan may know which member was at fault; that name is reported in place of the key asked
  // for, so a broken member can fail the reading of another one.
  if (fault_) return base::fail(wrap(fault_->member ? std::string_view(*fault_->member) : key, fault_->reason));
  std::optional<std::string_view> text;
  // A payload that is valid JSON but no object, such as an array, counts as having no members:
  // optional arguments are absent and required ones are missing.
  if (index_ && index_->is_object()) text = index_->member(key);
  if (!text) {
    if (optional) return std::optional<std::string_view>();
    return base::fail(wrap(key, "command " + inv_.name + " missing required key " + std::string(key)));
  }
  if (optional && *text == "null") return std::optional<std::string_view>();
  return text;
}

base::Result<nlohmann::json> ArgReader::parse(std::string_view key, std::string_view text) const {
  // The last argument turns exceptions off: a syntax error gives a discarded value, tested next.
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return base::fail(wrap(key, "invalid JSON"));
  return v;
}

base::Result<nlohmann::json> ArgReader::json(std::string_view key) const {
  return with<nlohmann::json>(key, [](const nlohmann::json& v) -> base::Result<nlohmann::json> { return v; });
}
base::Result<std::optional<nlohmann::json>> ArgReader::opt_json(std::string_view key) const {
  return with_optional<nlohmann::json>(key, [](const nlohmann::json& v) -> base::Result<nlohmann::json> { return v; });
}
// Copies the member's text as it was sent, so number spelling and spacing survive, which a parse
// and dump would not ensure.
base::Result<std::string> ArgReader::json_text(std::string_view key) const {
  ASSIGN_OR_RETURN(auto text, raw(key, false));
  return std::string(*text);
}
// A string member without escapes is its bytes between the quotes: the index has checked them
// (valid UTF-8, no control character), so a long text is not read a second time to decode it.
// One with escapes is decoded in one pass without building a document; anything else (a value of
// another type) goes the parser's way, which words the refusal.
std::optional<std::string> ArgReader::plain_string(std::string_view text) {
  if (text.size() < 2 || text.front() != '"') return std::nullopt;
  // For "abc" with its quotes the text has 5 bytes, and substr(1, 3) leaves the 3 between them.
  if (text.find('\\') == std::string_view::npos) return std::string(text.substr(1, text.size() - 2));
  return json_string_value(text);
}

// A failed lookup or a value that is no plain string falls through to the general path, which
// produces the refusal, so the short way needs no error texts of its own.
base::Result<std::string> ArgReader::string(std::string_view key) const {
  if (auto text = raw(key, false); text && *text)
    if (auto plain = plain_string(**text)) return *std::move(plain);
  return with<std::string>(key, [](const nlohmann::json& v) { return base::to_string(v); });
}
// An absent or null member makes the inner optional empty, so it too falls through, to
// with_optional.
base::Result<std::optional<std::string>> ArgReader::opt_string(std::string_view key) const {
  if (auto text = raw(key, true); text && *text)
    if (auto plain = plain_string(**text)) return std::optional<std::string>(*std::move(plain));
  return with_optional<std::string>(key, [](const nlohmann::json& v) { return base::to_string(v); });
}
base::Result<bool> ArgReader::boolean(std::string_view key) const {
  return with<bool>(key, [](const nlohmann::json& v) { return base::to_bool(v); });
}
base::Result<std::optional<bool>> ArgReader::opt_bool(std::string_view key) const {
  return with_optional<bool>(key, [](const nlohmann::json& v) { return base::to_bool(v); });
}
base::Result<std::uint16_t> ArgReader::u16(std::string_view key) const {
  return with<std::uint16_t>(key, [](const nlohmann::json& v) { return base::to_u16(v); });
}
base::Result<std::uint32_t> ArgReader::u32(std::string_view key) const {
  return with<std::uint32_t>(key, [](const nlohmann::json& v) { return base::to_u32(v); });
}
base::Result<std::optional<std::uint32_t>> ArgReader::opt_u32(std::string_view key) const {
  return with_optional<std::uint32_t>(key, [](const nlohmann::json& v) { return base::to_u32(v); });
}
base::Result<std::uint64_t> ArgReader::u64(std::string_view key) const {
  return with<std::uint64_t>(key, [](const nlohmann::json& v) { return base::to_u64(v); });
}
base::Result<std::optional<std::uint64_t>> ArgReader::opt_u64(std::string_view key) const {
  return with_optional<std::uint64_t>(key, [](const nlohmann::json& v) { return base::to_u64(v); });
}
base::Result<std::int64_t> ArgReader::i64(std::string_view key) const {
  return with<std::int64_t>(key, [](const nlohmann::json& v) { return base::to_i64(v); });
}
base::Result<std::optional<std::int64_t>> ArgReader::opt_i64(std::string_view key) const {
  return with_optional<std::int64_t>(key, [](const nlohmann::json& v) { return base::to_i64(v); });
}
base::Result<double> ArgReader::f64(std::string_view key) const {
  return with<double>(key, [](const nlohmann::json& v) { return base::to_f64(v); });
}
base::Result<std::optional<double>> ArgReader::opt_f64(std::string_view key) const {
  return with_optional<double>(key, [](const nlohmann::json& v) { return base::to_f64(v); });
}
base::Result<std::vector<std::string>> ArgReader::strings(std::string_view key) const {
  return with<std::vector<std::string>>(key, [](const nlohmann::json& v) { return base::to_string_list(v); });
}
base::Result<std::optional<std::vector<std::string>>> ArgReader::opt_strings(std::string_view key) const {
  return with_optional<std::vector<std::string>>(key, [](const nlohmann::json& v) { return base::to_string_list(v); });
}
base::Result<std::string> ArgReader::variant(std::string_view key, std::span<const std::string_view> allowed) const {
  return with<std::string>(key, [&](const nlohmann::json& v) { return base::to_variant(v, allowed); });
}
base::Result<std::optional<std::string>> ArgReader::opt_variant(std::string_view key,
                                                                std::span<const std::string_view> allowed) const {
  return with_optional<std::string>(key, [&](const nlohmann::json& v) { return base::to_variant(v, allowed); });
}

// Reads an array of numbers from 0 to 255 straight from its text, without a JSON value for each
// plain element. The payload's text is given back while reading, so a large array need not be held
// in full beside the bytes made from it.
base::Result<std::vector<std::uint8_t>> ArgReader::bytes(std::string_view key) const {
  auto text_r = raw(key, false);
  if (!text_r) return std::unexpected(text_r.error());
  const std::string_view t = **text_r;
  if (t.empty() || t[0] != '[') {
    return with<std::vector<std::uint8_t>>(key, [](const nlohmann::json& v) -> base::Result<std::vector<std::uint8_t>> {
      return base::fail(base::invalid_type(v, "a sequence"));
    });
  }
  // Plain decimal integers are read here; any other element is converted alone, for its exact
  // error text. The text was validated when the payload was indexed.
  std::vector<std::uint8_t> out;
  // For [1,2,3] this reserves 7 / 2 + 1 = 4 places for 3 elements.
  out.reserve(t.size() / 2 + 1);  // an element takes two bytes with its comma: never regrown
  std::size_t i = 1;
  // The text is given back in steps as it is read; a step starts a little before the last one
  // ended, so that a page across the boundary is wholly inside the next step.
  std::size_t kept = 0;
  constexpr std::size_t kGiveBackStep = std::size_t(1) << 20;
  constexpr std::size_t kLargestPage = std::size_t(64) << 10;
  auto ws = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
  };
  auto broken = [&] { return base::fail(wrap(key, "invalid JSON")); };
  ws();
  // Handled apart because the loop below expects an element before it looks for a bracket.
  if (i < t.size() && t[i] == ']') return out;
  while (true) {
    ws();
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(t.data() + i, t.data() + t.size(), value);
    std::size_t used = std::size_t(ptr - (t.data() + i));
    // Accepts a number only if from_chars read the whole of it: 1.5 and 1e2 stop after the 1, so
    // the next character is checked too. Also left to the parser are 256 (too large), 007 (leading
    // zero) and -1, which from_chars does not read as unsigned. A lone 0 passes.
    bool plain = ec == std::errc() && used > 0 && value <= 255 && !(used > 1 && t[i] == '0') &&
                 !(i + used < t.size() && (t[i + used] == '.' || t[i + used] == 'e' || t[i + used] == 'E'));
    if (plain) {
      out.push_back(static_cast<std::uint8_t>(value));
      i += used;
    } else {
      // i has not moved, so the element is measured from its start. Taking its full length keeps
      // the commas inside a nested array or a string from being taken for separators.
      auto length = json_value_length(t.substr(i));
      if (!length) return broken();
      auto element = nlohmann::json::parse(t.substr(i, *length), nullptr, false);
      auto b = base::to_u8(element);
      if (!b) return base::fail(wrap(key, b.error()));
      out.push_back(*b);
      i += *length;
    }
    ws();
    if (i >= t.size()) return broken();
    // Only text before i is given back, as t[i] is still to be read. With i at 1,048,600, kept
    // becomes 1,048,600 - 65,536 = 983,064, and the next step is due once i reaches 2,031,640.
    if (i - kept >= kGiveBackStep) {
      inv_.payload.discard_json(t.substr(kept, i - kept));
      kept = i - kLargestPage;
    }
    if (t[i] == ',') {
      ++i;
      continue;
    }
    if (t[i] != ']') return broken();
    // Gives back the rest, closing bracket included; the steps above leave at least the last 64
    // KiB for this.
    inv_.payload.discard_json(t.substr(kept));
    return out;
  }
}

// A channel arrives as an object such as {"$channel": 7}, where the number is its id. The sink is
// looked up by the calling web view's label, which ties the channel to the view that made the
// call.
base::Result<Channel> ArgReader::channel(std::string_view key) const {
  return with<Channel>(key, [&](const nlohmann::json& v) -> base::Result<Channel> {
    if (!v.is_object()) return base::fail(base::invalid_type(v, "a channel"));
    auto it = v.find("$channel");
    // The order matters: the iterator is tested before it is used, and the type before the value
    // is read. Negative and fractional ids are not unsigned numbers; 4294967295 is the largest
    // accepted, so the cast below cannot cut anything off.
    if (it == v.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
      return base::fail(base::invalid_value(v, "a channel"));
    std::shared_ptr<ChannelSink> sink;
    // An invocation without an application still gives a channel, with a null sink.
    if (inv_.app) sink = inv_.app->channel_sink(inv_.caller.webview_label);
    return Channel(static_cast<std::uint32_t>(it->get<std::uint64_t>()), std::move(sink));
  });
}

}  // namespace framework
