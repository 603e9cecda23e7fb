#pragma once
// What the guard and its helpers say over their socket. A request is one small frame (the job, its
// limits, the input's length) with a sealed memfd attached that holds the input's bytes and after
// them the job's argument text, so neither has a size the frame must allow for; a reply is one
// frame of the job's value or its own message.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extraction/text_limits.h"

namespace extraction::guard_wire {

inline constexpr std::string_view kServeArgument = "--serve";
inline constexpr std::string_view kMemoryArgument = "--memory-bytes";
inline constexpr std::string_view kCpuArgument = "--cpu-seconds";

// The seals a request's memfd carries: nobody can change the bytes once the helper maps them.
inline constexpr int kInputSeals = 0x0001 | 0x0002 | 0x0004 | 0x0008;  // SEAL, SHRINK, GROW, WRITE

inline constexpr std::uint32_t kReplyMagic = 0x31524741;  // "AGR1"
inline constexpr std::uint32_t kLargestRequest = 1 << 20;
inline constexpr std::uint64_t kLargestReply = std::uint64_t{512} << 20;
// A reply frame's head: magic, kind, retire flag, body length.
inline constexpr std::size_t kReplyHead = 4 + 1 + 1 + 8;

enum class ReplyKind : char { Value = 'V', Message = 'M' };

struct Request {
  std::string job;
  office_formats::TextLimits limits;
  std::uint64_t input_size = 0;  // the memfd's first bytes; the arguments are the rest
};
// The frame after its 4-byte length.
[[nodiscard]] std::string encode_request(const Request& request);
[[nodiscard]] std::optional<Request> decode_request(std::string_view frame);
// Sends the frame's 4-byte length with `input` attached (SCM_RIGHTS), then the frame; 0 or the errno.
[[nodiscard]] int send_request(int socket, std::string_view frame, int input);

struct ReplyHead {
  ReplyKind kind = ReplyKind::Value;
  bool retire = false;  // the helper ends after this reply
  std::uint64_t length = 0;
};
[[nodiscard]] std::string encode_reply_head(const ReplyHead& head);
[[nodiscard]] std::optional<ReplyHead> decode_reply_head(std::string_view head);

}  // namespace extraction::guard_wire
