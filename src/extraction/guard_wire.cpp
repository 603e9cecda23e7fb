/*
 * Turns requests and reply heads into flat byte strings and back, and sends a request over a
 * socket together with its input's descriptor. Numbers travel in the machine's own byte order, so
 * both ends must run on the same machine. Each decoder reads the fields in its encoder's order and
 * gives nullopt for a frame that is too short or too long.
 */
#include "extraction/internal/guard_wire.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/io_error.h"

namespace extraction::guard_wire {
namespace {

template <typename T>
void put(std::string& out, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  out.append(raw, sizeof(T));
}

template <typename T>
bool get(std::string_view& in, T& value) {
  if (in.size() < sizeof(T)) return false;
  std::memcpy(&value, in.data(), sizeof(T));
  in.remove_prefix(sizeof(T));
  return true;
}

// On false the length may already be consumed, so callers give up on the whole frame.
bool get_text(std::string_view& in, std::string& text) {
  std::uint32_t n = 0;
  if (!get(in, n) || in.size() < n) return false;
  text.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

}  // namespace

std::string encode_request(const Request& r) {
  std::string out;
  put<std::uint64_t>(out, r.limits.max_chars);
  put<std::uint64_t>(out, r.limits.part_cap);
  put<std::uint64_t>(out, r.limits.image_samples);
  put<std::uint64_t>(out, r.limits.inflate_budget);
  // Splits the memfd: the job's input comes first, its args follow from this offset on.
  put<std::uint64_t>(out, r.input_size);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(r.job.size()));
  out += r.job;
  return out;
}

std::optional<Request> decode_request(std::string_view in) {
  Request r;
  // get() reads as many bytes as its target has; 64-bit locals match the eight bytes written,
  // whatever the fields' own types.
  std::uint64_t chars = 0, part = 0, samples = 0;
  if (!get(in, chars) || !get(in, part) || !get(in, samples) || !get(in, r.limits.inflate_budget) ||
      !get(in, r.input_size))
    return std::nullopt;
  r.limits.max_chars = chars;
  r.limits.part_cap = part;
  r.limits.image_samples = samples;
  if (!get_text(in, r.job) || !in.empty()) return std::nullopt;
  return r;
}

std::string encode_reply_head(const ReplyHead& head) {
  std::string out;
  put(out, kReplyMagic);
  out.push_back(static_cast<char>(head.kind));
  out.push_back(head.retire ? 1 : 0);
  put(out, head.length);
  return out;
}

std::optional<ReplyHead> decode_reply_head(std::string_view in) {
  std::uint32_t magic = 0;
  ReplyHead head;
  if (in.size() != kReplyHead || !get(in, magic) || magic != kReplyMagic) return std::nullopt;
  const char kind = in[0];
  const char retire = in[1];
  in.remove_prefix(2);
  if (kind != char(ReplyKind::Value) && kind != char(ReplyKind::Message)) return std::nullopt;
  if (retire != 0 && retire != 1) return std::nullopt;
  head.kind = ReplyKind(kind);
  head.retire = retire == 1;
  if (!get(in, head.length) || head.length > kLargestReply) return std::nullopt;
  return head;
}

// The descriptor rides on the four length bytes, where receive() expects it; the frame follows as
// plain bytes. Gives 0 or an errno value.
int send_request(int socket, std::string_view frame, int input) {
  const auto length = static_cast<std::uint32_t>(frame.size());
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{const_cast<std::uint32_t*>(&length), sizeof length};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &input, sizeof input);
  ssize_t n;
  // MSG_NOSIGNAL turns a helper that has gone into EPIPE instead of a SIGPIPE that would end this
  // program.
  do n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  if (n != sizeof length) return EPIPE;
  return base::send_all(socket, frame);
}

}  // namespace extraction::guard_wire
