/*
 * Keeps the first bytes of a stream in head_ and the latest in a ring buffer, counting what falls
 * out between them. push fills the head before the tail; finish puts the ring in order and joins
 * both parts into valid UTF-8.
 */
#include "doc_runtime/run/internal/capped_buffer.h"

#include <algorithm>

#include "base/utf8.h"

namespace doc_runtime::run {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

// A character cut at the head's end goes; looked for only within the last three bytes.
std::string_view head_on_boundary(std::string_view head) {
  const std::size_t lowest = head.size() > 3 ? head.size() - 3 : 0;
  // Three bytes suffice, since a cut four-byte character leaves at most three. A head ending in E2
  // 80 finds lead E2 with 2 of its 3 bytes present and drops both.
  for (std::size_t i = head.size(); i > lowest; --i) {
    const auto b = static_cast<unsigned char>(head[i - 1]);
    if (is_continuation(b)) continue;
    if (head.size() - (i - 1) < sequence_length(b)) return head.substr(0, i - 1);
    return head;
  }
  return head;
}

std::string_view tail_on_boundary(std::string_view tail) {
  std::size_t skip = 0;
  while (skip < 3 && skip < tail.size() && is_continuation(static_cast<unsigned char>(tail[skip]))) ++skip;
  return tail.substr(skip);
}

}  // namespace

std::string omission_note(std::uint64_t omitted) {
  return "\n[\u2026 " + std::to_string(omitted) + " Bytes ausgelassen \u2026]\n";
}

void CappedBuffer::drop_front(std::size_t n) {
  tail_start_ = (tail_start_ + n) % tail_limit_;
  tail_len_ -= n;
}

// The caller must have made room. With limit 5, start 3 and length 1, "abc" puts one byte at index
// 4 and two at index 0.
void CappedBuffer::append_tail(std::string_view bytes) {
  if (tail_.empty()) tail_.assign(tail_limit_, '\0');
  while (!bytes.empty()) {
    const std::size_t at = (tail_start_ + tail_len_) % tail_limit_;
    const std::size_t piece = std::min(bytes.size(), tail_limit_ - at);
    tail_.replace(at, piece, bytes.substr(0, piece));
    tail_len_ += piece;
    bytes.remove_prefix(piece);
  }
}

void CappedBuffer::push(std::string_view chunk) {
  if (head_.size() < head_limit_) {
    const std::size_t take = std::min(head_limit_ - head_.size(), chunk.size());
    head_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
  }
  const std::size_t n = chunk.size();
  if (n == 0) return;
  if (tail_limit_ == 0) {
    omitted_ += n;
    return;
  }
  if (n < tail_limit_) {
    if (tail_len_ + n > tail_limit_) {
      // With limit 10, 8 bytes held and 5 arriving, the oldest 3 go.
      const std::size_t drop = tail_len_ + n - tail_limit_;
      drop_front(drop);
      omitted_ += drop;
    }
    append_tail(chunk);
    return;
  }
  // The chunk alone fills the tail, so everything held is dropped: limit 10, 4 held and 25
  // arriving omit 19.
  omitted_ += tail_len_ + n - tail_limit_;
  tail_start_ = 0;
  tail_len_ = 0;
  append_tail(chunk.substr(n - tail_limit_));
}

std::string CappedBuffer::tail_in_order() const {
  std::string out;
  out.reserve(tail_len_);
  const std::size_t first = std::min(tail_len_, tail_limit_ - tail_start_);
  if (tail_len_ > 0) out.append(tail_, tail_start_, first);
  out.append(tail_, 0, tail_len_ - first);
  return out;
}

std::pair<std::string, bool> CappedBuffer::finish() && {
  std::string tail = tail_in_order();
  // With nothing omitted, head and tail are adjacent and are decoded together, so a character
  // split between them survives.
  if (omitted_ == 0) return {base::utf8_lossy(head_ + tail), false};
  std::string text = base::utf8_lossy(head_on_boundary(head_));
  text += omission_note(omitted_);
  text += base::utf8_lossy(tail_on_boundary(tail));
  return {std::move(text), true};
}

}  // namespace doc_runtime::run
