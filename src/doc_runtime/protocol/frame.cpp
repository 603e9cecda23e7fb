/*
 * Turns messages into length-prefixed JSON frames on a file descriptor and back. Reading goes from
 * read_frame through decode_body to parse_tracking, which notes repeated member names during
 * parsing, since the finished JSON value no longer shows them. Those names travel with the
 * payloads, and Fields turns a repeat into an error when the member is asked for. Writing goes
 * from write_frame through encode_body, and nothing reaches the descriptor until the whole frame
 * is built and its size checked.
 */
#include "doc_runtime/protocol/internal/frame.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <set>

#include "base/json_arguments.h"

namespace doc_runtime::protocol {

std::string RpcError::display() const { return fmt::format("{}: {}", code, message); }

RpcError bad_request(std::string_view reader_text) {
  return RpcError{"bad_request", fmt::format("invalid params: {}", reader_text)};
}

// The error wins when a response carries both members. With neither, the outcome is an empty
// object and not a failure; a null result ends the same way, since decode_body leaves result unset
// for it.
std::expected<Payload, RpcError> response_outcome(const Response& response) {
  if (response.error) return std::unexpected(*response.error);
  if (response.result) return *response.result;
  return payload(nlohmann::json::object());
}

namespace {

constexpr std::array<std::string_view, 3> kKinds = {"request", "response", "event"};

// Where repeated member names stood: at the top of the envelope, or at the top of the object
// under one of its members.
struct Repeats {
  std::vector<std::string> envelope;
  std::vector<std::pair<std::string, std::string>> nested;  // member, repeated key

  [[nodiscard]] std::vector<std::string> under(std::string_view member) const {
    std::vector<std::string> out;
    for (const auto& [m, k] : nested)
      if (m == member) out.push_back(k);
    return out;
  }
};

// One open object or array. Arrays get a level too, with keys left empty, so that the stack's size
// equals the nesting depth.
struct Level {
  bool object = false;
  std::string member;  // for a level-2 object: the envelope member it is the value of
  std::set<std::string> keys;
  std::string last_key;
};

// The callback mirrors the parser's nesting in stack. For {"id":1,"params":{"a":1,"a":2}} the
// second a arrives with two levels open, the inner one has params as its member, and nested gains
// (params, a). A repeat deeper down is not recorded, and the value read last stands.
std::expected<nlohmann::json, std::string> parse_tracking(std::string_view body, Repeats& repeats) {
  std::vector<Level> stack;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        Level level;
        level.object = event == E::object_start;
        // Size 1 before the push means that the new level is the direct value of an envelope
        // member, the one whose key was read last.
        if (stack.size() == 1 && stack.front().object) level.member = stack.front().last_key;
        stack.push_back(std::move(level));
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key: {
        auto& top = stack.back();
        std::string key = parsed.get<std::string>();
        if (!top.keys.insert(key).second) {
          if (stack.size() == 1)
            repeats.envelope.push_back(key);
          else if (stack.size() == 2 && stack.front().object && top.object)
            repeats.nested.emplace_back(top.member, key);
        }
        top.last_key = std::move(key);
        break;
      }
      case E::value: break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(body.begin(), body.end(), callback);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool repeated(const std::vector<std::string>& list, std::string_view key) {
  for (const auto& k : list)
    if (k == key) return true;
  return false;
}

std::string_view struct_name(std::string_view kind) {
  if (kind == "request") return "struct variant Message::Request";
  if (kind == "response") return "struct variant Message::Response";
  return "struct variant Message::Event";
}

std::expected<RpcError, std::string> read_rpc_error(const Payload& p) {
  auto fields = Fields::of(p, "struct RpcError");
  if (!fields) return std::unexpected(fields.error());
  RpcError out;
  auto code = fields->required("code");
  if (!code) return std::unexpected(code.error());
  auto c = base::to_string(**code);
  if (!c) return std::unexpected(c.error());
  auto message = fields->required("message");
  if (!message) return std::unexpected(message.error());
  auto m = base::to_string(**message);
  if (!m) return std::unexpected(m.error());
  return RpcError{std::move(*c), std::move(*m)};
}

// Compact, with non-ASCII text left as it is. The strict handler throws on a string that isn't
// valid UTF-8, so calls belong inside encode_body's try block.
void dump_into(std::string& out, const nlohmann::json& value) {
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

// The result keeps pointers into payload, so payload has to outlive it and the pointers that
// required and optional hand out. Null is read as an object without members, so a record with
// required fields fails for a missing field rather than a wrong type.
std::expected<Fields, std::string> Fields::of(const Payload& payload, std::string_view record) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (payload.value.is_null()) return Fields(&kEmpty, &payload.repeated);
  if (!payload.value.is_object()) return std::unexpected(base::invalid_type(payload.value, record));
  return Fields(&payload.value, &payload.repeated);
}

// Only presence is checked: a member holding null is returned like any other, and the conversion
// that follows has to deal with it. The repeat test comes first, as find would show just the one
// value that survived parsing.
std::expected<const nlohmann::json*, std::string> Fields::required(std::string_view key) const {
  if (repeated(*repeated_, key)) return std::unexpected(base::duplicate_field(key));
  auto it = object_->find(key);
  if (it == object_->end()) return std::unexpected(base::missing_field(key));
  return &*it;
}

std::expected<const nlohmann::json*, std::string> Fields::optional(std::string_view key) const {
  if (repeated(*repeated_, key)) return std::unexpected(base::duplicate_field(key));
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

namespace frame {

std::string FrameError::display() const {
  switch (kind) {
    case Kind::Closed: return "connection closed";
    case Kind::TooLarge: return fmt::format("frame of {} bytes exceeds {}", length, MAX_FRAME_BYTES);
    case Kind::Io: return fmt::format("io error: {}", io.text());
    case Kind::Json: return fmt::format("invalid frame json: {}", json);
  }
  return {};
}

// The type is settled first because it decides which members are read. Members that the chosen
// kind does not use are ignored, even when repeated.
std::expected<Message, std::string> decode_body(std::string_view body) {
  Repeats repeats;
  auto parsed = parse_tracking(body, repeats);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& v = *parsed;
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "internally tagged enum Message"));
  if (repeated(repeats.envelope, "type")) return std::unexpected(base::duplicate_field("type"));
  auto type_it = v.find("type");
  if (type_it == v.end()) return std::unexpected(base::missing_field("type"));
  auto kind = base::to_string(*type_it);
  if (!kind) return std::unexpected(kind.error());
  bool known = false;
  for (auto k : kKinds) known = known || k == *kind;
  if (!known) return std::unexpected(base::unknown_variant(*kind, kKinds));

  // Has to be a named local: fields and the pointers it returns refer into this copy until the
  // message is built.
  Payload envelope{v, repeats.envelope};
  auto fields = Fields::of(envelope, struct_name(*kind));
  if (!fields) return std::unexpected(fields.error());
  auto sub = [&](std::string_view member, const nlohmann::json& value) {
    return Payload{value, repeats.under(member)};
  };

  if (*kind == "request") {
    Request r;
    auto id = fields->required("id");
    if (!id) return std::unexpected(id.error());
    auto idv = base::to_u64(**id);
    if (!idv) return std::unexpected(idv.error());
    r.id = *idv;
    auto method = fields->required("method");
    if (!method) return std::unexpected(method.error());
    auto m = base::to_string(**method);
    if (!m) return std::unexpected(m.error());
    r.method = std::move(*m);
    auto params = fields->optional("params");
    if (!params) return std::unexpected(params.error());
    r.params = *params ? sub("params", **params) : Payload{};
    return Message{std::move(r)};
  }
  if (*kind == "response") {
    Response r;
    auto id = fields->required("id");
    if (!id) return std::unexpected(id.error());
    auto idv = base::to_u64(**id);
    if (!idv) return std::unexpected(idv.error());
    r.id = *idv;
    auto result = fields->optional("result");
    if (!result) return std::unexpected(result.error());
    if (*result) r.result = sub("result", **result);
    auto error = fields->optional("error");
    if (!error) return std::unexpected(error.error());
    if (*error) {
      auto e = read_rpc_error(sub("error", **error));
      if (!e) return std::unexpected(e.error());
      r.error = std::move(*e);
    }
    return Message{std::move(r)};
  }
  Event e;
  auto name = fields->required("event");
  if (!name) return std::unexpected(name.error());
  auto n = base::to_string(**name);
  if (!n) return std::unexpected(n.error());
  e.event = std::move(*n);
  auto params = fields->optional("params");
  if (!params) return std::unexpected(params.error());
  e.params = *params ? sub("params", **params) : Payload{};
  return Message{std::move(e)};
}

// Assembled as text, which keeps type in front; nlohmann's default object would sort the members
// by name. An event x with null params gives {"type":"event","event":"x","params":null}, which
// decode_body reads back as a default payload.
std::expected<std::string, FrameError> encode_body(const Message& message) {
  std::string out;
  out.reserve(128);
  try {
    if (const auto* r = std::get_if<Request>(&message)) {
      out += R"({"type":"request","id":)";
      out += std::to_string(r->id);
      out += R"(,"method":)";
      dump_into(out, nlohmann::json(r->method));
      out += R"(,"params":)";
      dump_into(out, r->params.value);
      out += '}';
    } else if (const auto* s = std::get_if<Response>(&message)) {
      out += R"({"type":"response","id":)";
      out += std::to_string(s->id);
      if (s->result && !s->result->value.is_null()) {
        out += R"(,"result":)";
        dump_into(out, s->result->value);
      }
      if (s->error) {
        out += R"(,"error":{"code":)";
        dump_into(out, nlohmann::json(s->error->code));
        out += R"(,"message":)";
        dump_into(out, nlohmann::json(s->error->message));
        out += '}';
      }
      out += '}';
    } else {
      const auto& e = std::get<Event>(message);
      out += R"({"type":"event","event":)";
      dump_into(out, nlohmann::json(e.event));
      out += R"(,"params":)";
      dump_into(out, e.params.value);
      out += '}';
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(FrameError::json_error(e.what()));
  }
  return out;
}

// Reads one frame: four bytes of length, high byte first, then that many bytes of JSON. After a
// JSON error the body has been consumed and the next call starts at the next header; after
// TooLarge the body is still unread, so the stream no longer stands at a header.
std::expected<Message, FrameError> read_frame(int fd) {
  unsigned char header[4];
  std::size_t got = 0;
  // read may deliver fewer bytes than asked for, so this loop and the one for the body go on until
  // the count is reached. EINTR only means an interrupted call, which is repeated.
  while (got < sizeof header) {
    ssize_t n = ::read(fd, header + got, sizeof header - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FrameError::io_error(base::IoError::last()));
    }
    if (n == 0) {
      // End of stream between two frames is the normal close; after one to three header bytes it
      // is a cut-off frame and so an I/O error.
      if (got == 0) return std::unexpected(FrameError::closed());
      return std::unexpected(
          FrameError::io_error(base::IoError::custom(base::IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
    }
    got += static_cast<std::size_t>(n);
  }
  // Widened to 64 bits before shifting, since a top byte of 0x80 or more would not fit an int
  // after the shift by 24. Bytes 00 00 01 2C give 256 + 44 = 300.
  const std::uint64_t length = (std::uint64_t{header[0]} << 24) | (std::uint64_t{header[1]} << 16) |
                               (std::uint64_t{header[2]} << 8) | std::uint64_t{header[3]};
  // Comes before the allocation, so a received length cannot claim more than MAX_FRAME_BYTES.
  // Length 0 passes, skips the loop and fails in decode_body, as empty text is not JSON.
  if (length > MAX_FRAME_BYTES) return std::unexpected(FrameError::too_large(length));
  std::string body(static_cast<std::size_t>(length), '\0');
  std::size_t filled = 0;
  while (filled < body.size()) {
    ssize_t n = ::read(fd, body.data() + filled, body.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FrameError::io_error(base::IoError::last()));
    }
    if (n == 0)
      return std::unexpected(
          FrameError::io_error(base::IoError::custom(base::IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
    filled += static_cast<std::size_t>(n);
  }
  auto message = decode_body(body);
  if (!message) return std::unexpected(FrameError::json_error(std::move(message.error())));
  return std::move(*message);
}

// An encoding or size error returns before any byte is written, so the stream stays usable. After
// a failed write, part of the frame may already be out.
std::expected<void, FrameError> write_frame(int fd, const Message& message) {
  auto body = encode_body(message);
  if (!body) return std::unexpected(std::move(body.error()));
  const std::uint64_t n = body->size();
  if (n > MAX_FRAME_BYTES) return std::unexpected(FrameError::too_large(n));
  std::string buffer;
  buffer.reserve(body->size() + 4);
  buffer.push_back(static_cast<char>((n >> 24) & 0xff));
  buffer.push_back(static_cast<char>((n >> 16) & 0xff));
  buffer.push_back(static_cast<char>((n >> 8) & 0xff));
  buffer.push_back(static_cast<char>(n & 0xff));
  buffer += *body;
  struct stat st {};
  // The send calls of POSIX accept sockets only, so other descriptors, and those that fstat fails
  // on, go to write_all.
  const bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  const int err = socket ? base::send_all(fd, buffer) : base::write_all(fd, buffer);
  if (err != 0) return std::unexpected(FrameError::io_error(base::IoError::from_errno(err)));
  return {};
}

}  // namespace frame
}  // namespace doc_runtime::protocol
