#pragma once
// What a terminal tab shows, as lines of text: TerminalBuffer turns the raw bytes of a
// pseudo-terminal into finished lines (UTF-8 decoded across reads; carriage return, backspace,
// tab, cursor forward/back/column, erase in line and delete characters carried out; every
// other escape sequence swallowed) and keeps the newest 2000. A TerminalSnapshot is a copy of
// them that is read (last lines or a grep excerpt) with secrets redacted, outside the lock.
//
// Thread-safety: TerminalBuffer has no lock; its tab guards it with a mutex held for feed,
// snapshot and buffered_line_count. TerminalSnapshot is a plain value; finish_line is pure.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace terminals {

inline constexpr std::size_t kMaxLines = 2000;
inline constexpr std::size_t kMaxColumns = 2000;
inline constexpr std::size_t kMaxCsiParams = 512;
inline constexpr std::size_t kMaxReadLines = 1000;
inline constexpr std::size_t kGrepContext = 2;

enum class EscapeState : std::uint8_t { Normal, Escape, EscapeIntermediate, Csi, ControlString, ControlStringEscape };

struct TerminalExcerpt {
  std::optional<std::size_t> matches;  // grep reads only
  std::vector<std::string> lines;
  std::uint64_t first_line = 0;
  std::uint64_t last_line = 0;
  std::size_t buffered_lines = 0;
  std::size_t redacted_lines = 0;
  bool truncated = false;
};

struct TerminalSnapshot {
  std::vector<std::string> lines;
  std::uint64_t dropped_lines = 0;

  // limit 0 counts as 1, above 1000 as 1000; an absent or empty grep is a plain read.
  [[nodiscard]] TerminalExcerpt read(std::uint32_t limit, const std::optional<std::string>& grep) const;
};

class TerminalBuffer {
 public:
  TerminalBuffer();

  void feed(std::string_view bytes);
  void feed_char(char32_t ch);

  [[nodiscard]] TerminalSnapshot snapshot() const;
  // Completed lines, plus 1 when the current line holds any character (spaces count).
  [[nodiscard]] std::size_t buffered_line_count() const;

  [[nodiscard]] const std::deque<std::string>& lines() const { return lines_; }
  [[nodiscard]] std::uint64_t dropped_lines() const { return dropped_lines_; }
  [[nodiscard]] std::size_t column() const { return column_; }

 private:
  void put(char32_t ch);
  void finish();
  void run_csi(char32_t final_char);

  std::deque<std::string> lines_;
  std::u32string current_line_;
  std::size_t column_ = 0;
  EscapeState escape_state_ = EscapeState::Normal;
  std::string csi_params_;
  std::string pending_utf8_;
  std::uint64_t dropped_lines_ = 0;
};

// The characters with trailing Unicode White_Space removed, as UTF-8.
[[nodiscard]] std::string finish_line(std::u32string_view chars);

}  // namespace terminals
