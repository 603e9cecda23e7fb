#pragma once
// The lower half of the host-guest protocol: frames on the byte stream (a 4-byte big-endian body
// length, then one JSON envelope), the envelope's three kinds (request, response, event), the
// error object of a failed request and the protocol version. Host and guest both link this, so
// each kind is encoded and decoded in both directions.
//
// A record's members are read by name; a member repeated at the top of the envelope or of a
// result/params object is refused, as is a missing required one. Repeats further down are not
// seen (nothing the host reads nests records). A result keeps its repeats on its way from the
// frame to the reader of its record (Payload).
//
// Thread-safety: pure functions on their arguments; a stream is read by one thread and written
// by one at a time (the caller serialises writers).

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/io_error.h"

namespace doc_runtime::protocol {

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
inline constexpr std::uint64_t MAX_FRAME_BYTES = 16 * 1024 * 1024;

struct RpcError {
  std::string code;
  std::string message;
  // "{code}: {message}"
  [[nodiscard]] std::string display() const;
  bool operator==(const RpcError&) const = default;
};

// A result or params value with the top-level member names that stood in it more than once.
struct Payload {
  nlohmann::json value;
  std::vector<std::string> repeated;
};

struct Request {
  std::uint64_t id = 0;
  std::string method;
  Payload params;  // null when absent
};

struct Response {
  std::uint64_t id = 0;
  std::optional<Payload> result;
  std::optional<RpcError> error;
};

struct Event {
  std::string event;
  Payload params;  // null when absent
};

using Message = std::variant<Request, Response, Event>;

namespace frame {

struct FrameError {
  enum class Kind { Closed, TooLarge, Io, Json };
  Kind kind = Kind::Closed;
  std::uint64_t length = 0;  // TooLarge
  base::IoError io;          // Io
  std::string json;          // Json: the reader's or writer's text

  [[nodiscard]] static FrameError closed() { return {}; }
  [[nodiscard]] static FrameError too_large(std::uint64_t n) { return {Kind::TooLarge, n, {}, {}}; }
  [[nodiscard]] static FrameError io_error(base::IoError e) { return {Kind::Io, 0, std::move(e), {}}; }
  [[nodiscard]] static FrameError json_error(std::string text) { return {Kind::Json, 0, {}, std::move(text)}; }
  // "connection closed", "frame of N bytes exceeds 16777216", "io error: …", "invalid frame json: …"
  [[nodiscard]] std::string display() const;
};

// Reads one frame from a blocking descriptor (EINTR retried). The body buffer is allocated only
// after the length check. After Json the stream stands at the next frame; after TooLarge or Io
// it is unusable.
[[nodiscard]] std::expected<Message, FrameError> read_frame(int fd);
// Encodes and writes one frame with one write-all call (send with MSG_NOSIGNAL on a socket, so a
// gone peer is an error, never a signal). Nothing is written when the body is too large.
[[nodiscard]] std::expected<void, FrameError> write_frame(int fd, const Message& message);

// The body alone: compact, envelope members in their fixed order, params objects key-ordered.
[[nodiscard]] std::expected<std::string, FrameError> encode_body(const Message& message);
// One JSON value (white space after it allowed) read as an envelope; the error is the Json text.
[[nodiscard]] std::expected<Message, std::string> decode_body(std::string_view body);

}  // namespace frame

// A result's or params' meaning for the channel: the error when there is one, else the result,
// or {} when there is none.
[[nodiscard]] std::expected<Payload, RpcError> response_outcome(const Response& response);

// The "bad_request" error a record that does not read gives: "invalid params: {reader text}".
[[nodiscard]] RpcError bad_request(std::string_view reader_text);

// Reads one object's members by name for the typed records: null counts as {}, repeats of the
// record's own members and missing required ones fail with the reader's texts.
class Fields {
 public:
  // Fails for a value that is neither an object nor null ("invalid type: …, expected struct X").
  [[nodiscard]] static std::expected<Fields, std::string> of(const Payload& payload, std::string_view record);
  // The member, or a missing-field error; a repeated one fails as a duplicate.
  [[nodiscard]] std::expected<const nlohmann::json*, std::string> required(std::string_view key) const;
  // The member, or nullptr when absent or null.
  [[nodiscard]] std::expected<const nlohmann::json*, std::string> optional(std::string_view key) const;

 private:
  Fields(const nlohmann::json* object, const std::vector<std::string>* repeated)
      : object_(object), repeated_(repeated) {}
  const nlohmann::json* object_;
  const std::vector<std::string>* repeated_;
};

// A typed record from a result or params: T::read(const Fields&) -> std::expected<T, std::string>.
template <class T>
[[nodiscard]] std::expected<T, RpcError> decode(const Payload& payload) {
  auto fields = Fields::of(payload, T::kRecordName);
  if (!fields) return std::unexpected(bad_request(fields.error()));
  auto value = T::read(*fields);
  if (!value) return std::unexpected(bad_request(value.error()));
  return std::move(*value);
}

// A payload built by this side (no repeats).
[[nodiscard]] inline Payload payload(nlohmann::json value) { return Payload{std::move(value), {}}; }

}  // namespace doc_runtime::protocol
