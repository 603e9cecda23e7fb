#pragma once
// Content search over the workspace walk: the query becomes an RE2 line matcher (or a clear
// message for the model) that runs only on the lines holding a piece of text every match holds,
// when the pattern has one, and each file is read (a NUL ends it, a UTF-8 byte-order mark is dropped,
// a UTF-16 one decoded) and split into LF lines, and a collector turns matches and context lines
// into hits, file names or counts, bounded by the result limit and a deadline. When nothing matched, a second, smaller
// walk over ignored files tells whether includeIgnored would find something.
//
// Thread-safety: everything is made per call and runs on the calling blocking worker.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "file_tools/internal/walk.h"
#include "workspace_access/access_state.h"

namespace re2 {
class RE2;
}

namespace file_tools {

inline constexpr std::uint64_t kMaxResultsCap = 200;
inline constexpr std::uint64_t kMaxSearchedFileSize = 4'194'304;
inline constexpr unsigned kMaxContextLines = 10;

enum class CaseMode { Sensitive, Insensitive, Smart };
enum class OutputMode { Content, Files, Count };

struct SearchOptions {
  std::string query;
  std::optional<std::string> glob;
  std::optional<std::string> file_type;
  std::uint64_t context_lines = 0;
  std::uint64_t max_results = 50;
  std::optional<workspace_access::WalkExclusion> exclusion;
  bool literal = true;
  bool literal_fallback = false;
  bool multiline = false;
  bool include_ignored = false;
  CaseMode case_mode = CaseMode::Smart;
  OutputMode output_mode = OutputMode::Content;
};

struct SearchHit {
  std::string path;
  std::uint64_t line = 0;
  std::string text;
  std::optional<std::vector<std::string>> context;
};

struct FileCount {
  std::string path;
  std::uint64_t count = 0;
};

struct SearchOutcome {
  std::vector<SearchHit> hits;
  std::vector<std::string> files;
  std::vector<FileCount> counts;
  std::uint64_t files_seen = 0;
  bool file_limit_hit = false;
  bool timed_out = false;
  bool ignored_match = false;
  bool hit_limit = false;
  bool literal_fallback_used = false;
};

struct MatcherFailure {
  std::string message;
  bool size_failure = false;
};

// A compiled query. Without multiline no match holds a line break.
class Matcher {
 public:
  // The first match at or after `from` in `text`: its start and end offsets.
  [[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, std::size_t from) const;
  [[nodiscard]] bool multiline() const { return multiline_; }

 private:
  friend std::expected<Matcher, MatcherFailure> build_matcher(const SearchOptions& options);
  std::shared_ptr<const re2::RE2> re_;

 public:
  // One byte of a needle as a scan tests it: a text byte b holds it when (b | fold) == want.
  struct Probe {
    std::size_t at = 0;
    unsigned char want = 0;
    unsigned char fold = 0;
  };

 private:
  // Text found without the engine by a scan for its two rarest bytes: case-sensitive, or
  // lower-cased and found in any ASCII case.
  struct Needle {
    std::string text;
    bool caseless = false;
    Probe a, b;
    [[nodiscard]] std::optional<std::size_t> find(std::string_view in, std::size_t from) const;
  };
  static Needle needle(std::string_view text, bool caseless);

  // A literal matched without the engine: a case-sensitive one, or a case-insensitive one whose
  // characters' case variants are all ASCII ("k" and "s" have non-ASCII variants, so they leave
  // it to the engine).
  Needle literal_;
  bool use_literal_ = false;
  bool multiline_ = false;
  // Otherwise, text that every match holds, when the query has some: the engine only looks at
  // the lines where the scan finds it. Case-insensitively, it is the longest run of characters
  // whose case variants are all ASCII.
  Needle run_;
};

[[nodiscard]] std::expected<Matcher, MatcherFailure> build_matcher(const SearchOptions& options);

// Without trailing CR/LF, at most 500 characters, then "…" when more followed.
[[nodiscard]] std::string clip_line(std::string_view text);

enum class ContextKind { Before, After, Other };

// Receives the matches and context lines of one file.
class CollectSink {
 public:
  CollectSink(std::string path, OutputMode mode, std::uint64_t maximum, std::chrono::steady_clock::time_point deadline,
              SearchOutcome& outcome)
      : path_(std::move(path)), mode_(mode), maximum_(maximum), deadline_(deadline), outcome_(outcome) {}

  // Each answers whether the search of the file goes on.
  bool matched(std::string_view bytes, std::uint64_t line);
  bool context(std::string_view bytes, ContextKind kind);
  [[nodiscard]] std::uint64_t matches() const { return matches_; }

 private:
  std::string path_;
  OutputMode mode_;
  std::uint64_t maximum_;
  std::chrono::steady_clock::time_point deadline_;
  SearchOutcome& outcome_;
  std::uint64_t matches_ = 0;
  std::vector<std::string> pending_;
  std::optional<std::size_t> last_hit_;
};

// Searches the bytes of one file (already read) into the sink.
void search_bytes(std::string_view data, const Matcher& matcher, unsigned context_lines, CollectSink& sink);

[[nodiscard]] base::Result<SearchOutcome> search(const std::vector<std::filesystem::path>& starts,
                                                 const SearchOptions& options, const WalkLimits& limits);

[[nodiscard]] std::string hit_json(const SearchHit& hit);

}  // namespace file_tools

namespace file_tools {

struct GrepRequest {
  std::string query;
  std::optional<std::string> path;
  std::optional<bool> regex;
  std::optional<std::string> glob;
  std::optional<std::uint64_t> max_results;
  std::optional<std::uint64_t> context_lines;
  std::optional<bool> fixed_strings;
  std::optional<bool> case_sensitive;
  std::optional<bool> multiline;
  std::optional<std::string> output_mode;
  std::optional<std::string> file_type;
  std::optional<bool> include_ignored;
};

// The result as its JSON text.
[[nodiscard]] base::Result<std::string> grep_inner(const workspace_access::ScopedRoots& view,
                                                   const GrepRequest& request, const file_tools::WalkLimits& limits);

}  // namespace file_tools
