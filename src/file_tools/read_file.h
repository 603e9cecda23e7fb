#pragma once
// Reading a file as text for the model: a window of lines sized to stay within what one answer
// may hold, documents as their extracted text, other encodings decoded, binary files reported
// without content, and every read recorded in the session's read ledger.
//
// Thread-safety: read_file_inner runs on a blocking worker; fit_read_window is pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "file_history/read_ledger.h"
#include "workspace_access/access_state.h"

namespace file_tools {

inline constexpr std::size_t kWindowBytes = 262'144;
inline constexpr std::uint64_t kWindowCost = 87'500;
inline constexpr std::uint64_t kLineCost = 8;
inline constexpr std::uint64_t kDefaultLines = 2'000;
inline constexpr std::size_t kBinaryProbe = 8'192;

struct ReadWindow {
  std::string content;
  std::uint64_t complete_lines = 0;
  std::uint64_t shown_lines = 0;
  bool left_out = false;
  bool token_capped = false;
};

[[nodiscard]] ReadWindow fit_read_window(const std::vector<std::string_view>& lines);
// (sum of characters + 8 per line) × 2 / 7.
[[nodiscard]] std::uint64_t token_estimate(const std::vector<std::string_view>& lines);

struct ReadRequest {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  bool whole = false;
};

// The ZorivuFileContent record as JSON text.
[[nodiscard]] base::Result<std::string> read_file_inner(const workspace_access::ScopedRoots& roots,
                                                        const ReadRequest& request,
                                                        const std::optional<file_history::LedgerScope>& ledger);

}  // namespace file_tools
