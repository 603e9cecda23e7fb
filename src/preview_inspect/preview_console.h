#pragma once
// Console output of previewed pages: the recorder in each page posts batches to its serving
// origin, which hands the body to ConsoleBuffer::ingest; the front end reads and clears a
// preview's buffer by its preview key.
//
// Thread-safety: the state's key list and each buffer sit behind their own locks; no code holds
// the list's lock while it takes a buffer's, nor two buffers' locks at once.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"

namespace preview_inspect {

inline constexpr std::size_t kMaxEntries = 500;                 // per buffer
inline constexpr std::size_t kMaxKeys = 12;                     // buffers kept by key
inline constexpr std::size_t kMaxBatchBytes = 4 * 1024 * 1024;  // a longer body is counted as dropped
inline constexpr std::size_t kMaxEntryChars = 2000;
inline constexpr std::size_t kMaxUrlChars = 500;
inline constexpr std::size_t kMaxKeyBytes = 64;

struct ConsoleEntry {
  std::string level;  // "debug", "log", "info", "warn" or "error"
  std::string text;
  std::uint64_t at_ms = 0;  // since the page's time origin
  std::optional<std::string> source;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  std::optional<std::string> frame_url;  // only for a frame below the previewed document

  friend bool operator==(const ConsoleEntry&, const ConsoleEntry&) = default;
};

// What code_preview_console answers; the counts describe the whole buffer, not the filtered list.
struct ConsoleReport {
  std::vector<ConsoleEntry> entries;
  std::size_t total = 0;
  std::uint64_t dropped = 0;
  bool captured = false;  // a recorder reported since the last reset
  std::optional<std::string> page_url;
  std::size_t error_count = 0;
  std::size_t warning_count = 0;
};

class ConsoleBuffer {
 public:
  // Records one posted batch. Empty, unparsable and oversized bodies are dropped silently (the
  // oversized one counted in `dropped`); the servers answer 200 whatever happened.
  void ingest(std::string_view body);
  // The newest `limit` entries (absent: 100; clamped to 1..500) at or above `level`, oldest first.
  [[nodiscard]] ConsoleReport read(std::optional<std::string_view> level, std::optional<std::uint64_t> limit);
  // Forgets entries, drop count, session and page URL.
  void clear();

 private:
  struct Data {
    std::deque<ConsoleEntry> entries;
    std::optional<std::string> session;
    std::optional<std::string> page_url;
    std::uint64_t dropped = 0;
  };
  base::Guarded<Data> data_;
};

class PreviewConsoleState {
 public:
  PreviewConsoleState() = default;
  PreviewConsoleState(const PreviewConsoleState&) = delete;
  PreviewConsoleState& operator=(const PreviewConsoleState&) = delete;

  // The buffer of a normalized key, made most recently used; a new key beyond kMaxKeys evicts the
  // least recently used pair (a holder of its buffer keeps it alive).
  [[nodiscard]] std::shared_ptr<ConsoleBuffer> buffer(std::string_view key);

 private:
  base::Guarded<std::vector<std::pair<std::string, std::shared_ptr<ConsoleBuffer>>>> buffers_;  // oldest use first
};

// "default" for an absent, empty, over-long key or one with characters beyond [A-Za-z0-9_-].
[[nodiscard]] std::string normalize_preview_key(std::optional<std::string_view> key);
// A text of more than `limit` Unicode scalars becomes its first `limit` and "…".
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t limit);
// A URL as kept in the buffer: trimmed, without navigation tokens, none when empty, cut to 500.
[[nodiscard]] std::optional<std::string> stored_url(std::string_view text);
// The report as JSON text, keys in camelCase.
[[nodiscard]] std::string report_json(const ConsoleReport& report);

}  // namespace preview_inspect
