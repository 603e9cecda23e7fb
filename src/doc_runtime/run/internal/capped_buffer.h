#pragma once
// The collector of one output stream of a run: keeps the first 12 KiB and the last 18 KiB, so a
// program that prints without end costs bounded memory and still shows its first and last lines.
// What fell between is counted and named in a note ("[… N Bytes ausgelassen …]"). The guest
// agent keeps its streams with the same collector, under the limits the host sends.
//
// Thread-safety: none of its own; one reader pushes, the finisher takes it (the local backend
// keeps it in a guarded slot).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace doc_runtime::run {

class CappedBuffer {
 public:
  static constexpr std::size_t kHead = 12'288;
  static constexpr std::size_t kTail = 18'432;

  CappedBuffer() = default;
  CappedBuffer(std::size_t head, std::size_t tail) : head_limit_(head), tail_limit_(tail) {}

  // Accepts a chunk of any size; the tail is trimmed before anything is appended.
  void push(std::string_view chunk);
  // The kept text (lossy UTF-8, cut at character boundaries when bytes were dropped, with the
  // omission note between head and tail) and whether bytes were dropped.
  [[nodiscard]] std::pair<std::string, bool> finish() &&;

  [[nodiscard]] std::uint64_t omitted() const { return omitted_; }

 private:
  std::size_t head_limit_ = kHead;
  std::size_t tail_limit_ = kTail;
  std::string head_;
  // The tail as a ring of tail_limit_ bytes (allocated on first use): `tail_len_` bytes from
  // `tail_start_` on, wrapping.
  std::string tail_;
  std::size_t tail_start_ = 0;
  std::size_t tail_len_ = 0;
  std::uint64_t omitted_ = 0;

  void drop_front(std::size_t n);
  void append_tail(std::string_view bytes);
  [[nodiscard]] std::string tail_in_order() const;
};

// The note placed where bytes were dropped: "\n[… {n} Bytes ausgelassen …]\n".
[[nodiscard]] std::string omission_note(std::uint64_t omitted);

}  // namespace doc_runtime::run
