#pragma once
// Reading a command's arguments by key from its invocation, with the framework's error
// texts: every failure comes back wrapped as
// "invalid args `{key}` for command `{name}`: {error}".
// An optional argument that is absent or null is std::nullopt. A raw-byte payload is
// refused for every keyed argument, and so is a text that is not valid JSON or nests deeper
// than kMaxJsonDepth (with the fault's reason, naming the member that holds it). Members are
// parsed only when read.
//
// Thread-safety: one reader per invocation, used by the thread that owns it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/channel.h"
#include "framework/ipc.h"
#include "framework/json_index.h"

namespace framework {

// A json key's value in a command's struct: reached through `value` and never converted by
// itself, so an adapter that uses a key the command list calls json as a text, a number or a bool
// fails to build instead of converting it unseen.
struct JsonValue {
  nlohmann::json value;
};
[[nodiscard]] inline std::optional<JsonValue> json_value(std::optional<nlohmann::json> v) {
  if (!v) return std::nullopt;
  return JsonValue{std::move(*v)};
}

class ArgReader {
 public:
  explicit ArgReader(const IpcInvocation& inv);

  // The member's raw JSON text; nullopt for an absent (or, when optional, null) member.
  // Fails for a byte payload and for a missing required key.
  base::Result<std::optional<std::string_view>> raw(std::string_view key, bool optional) const;

  base::Result<nlohmann::json> json(std::string_view key) const;
  base::Result<std::optional<nlohmann::json>> opt_json(std::string_view key) const;
  // The member's JSON text as sent, for a reader that words its faults by their place in it.
  base::Result<std::string> json_text(std::string_view key) const;
  base::Result<std::optional<std::string>> opt_json_text(std::string_view key) const;
  base::Result<std::string> string(std::string_view key) const;
  base::Result<std::optional<std::string>> opt_string(std::string_view key) const;
  base::Result<bool> boolean(std::string_view key) const;
  // `read_optional_bool_argument`.
  base::Result<std::optional<bool>> opt_bool(std::string_view key) const;
  base::Result<std::uint16_t> u16(std::string_view key) const;
  base::Result<std::uint32_t> u32(std::string_view key) const;
  base::Result<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
  base::Result<std::uint64_t> u64(std::string_view key) const;
  base::Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
  base::Result<std::int64_t> i64(std::string_view key) const;
  base::Result<std::optional<std::int64_t>> opt_i64(std::string_view key) const;
  base::Result<double> f64(std::string_view key) const;
  base::Result<std::optional<double>> opt_f64(std::string_view key) const;
  base::Result<std::vector<std::string>> strings(std::string_view key) const;
  // `read_optional_list_argument`.
  base::Result<std::optional<std::vector<std::string>>> opt_strings(std::string_view key) const;
  // An array of numbers 0–255, read without building a document. A long array's text is
  // given back to the system as it is read, so the member is read once.
  base::Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;
  // An enumeration of unit variants (a string, or a map with one null member).
  base::Result<std::string> variant(std::string_view key, std::span<const std::string_view> allowed) const;
  base::Result<std::optional<std::string>> opt_variant(std::string_view key,
                                                       std::span<const std::string_view> allowed) const;
  // A channel reference `{"$channel":N}`, bound to the calling web view.
  base::Result<Channel> channel(std::string_view key) const;

  // Converts a member with `convert` (whose error is unwrapped), wrapping any error.
  template <class T, class F>
  base::Result<T> with(std::string_view key, F&& convert) const {
    auto text = raw(key, false);
    if (!text) return std::unexpected(text.error());
    auto parsed = parse(key, **text);
    if (!parsed) return std::unexpected(parsed.error());
    auto v = convert(*parsed);
    if (!v) return std::unexpected(wrap(key, v.error()));
    return std::move(*v);
  }
  template <class T, class F>
  base::Result<std::optional<T>> with_optional(std::string_view key, F&& convert) const {
    auto text = raw(key, true);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<T>();
    auto parsed = parse(key, **text);
    if (!parsed) return std::unexpected(parsed.error());
    auto v = convert(*parsed);
    if (!v) return std::unexpected(wrap(key, v.error()));
    return std::optional<T>(std::move(*v));
  }

  std::string wrap(std::string_view key, std::string_view error) const;
  const std::string& command() const { return inv_.name; }

 private:
  static std::optional<std::string> plain_string(std::string_view text);
  base::Result<nlohmann::json> parse(std::string_view key, std::string_view text) const;
  const IpcInvocation& inv_;
  std::optional<JsonIndex> index_;
  // Why the payload has no index. Held by pointer: g++ 12 reports a false mismatched
  // new/delete in coroutine frames that hold a reader with it inline.
  std::unique_ptr<const JsonScanError> fault_;
};

}  // namespace framework
