#include "tool_output/tool_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/clock.h"
#include "base/io_error.h"
#include "framework/app_sweeper.h"
#include "base/private_files.h"
#include "base/random.h"
#include "base/thread_group.h"
#include "base/utf8.h"
#include "tool_output/internal/grep_literal.h"
#include "tool_output/internal/line_index.h"

namespace tool_output {
namespace fs = std::filesystem;
using internal::count_line_ends;

namespace {

constexpr std::uint64_t kDefaultWindow = 2000;
constexpr std::uint64_t kLargestWindow = 5000;
constexpr std::size_t kContentBudget = 30'000;
constexpr std::size_t kLineClip = 2000;
constexpr std::size_t kLongestPattern = 1000;
constexpr std::int64_t kPatternMemory = 1 << 20;
constexpr std::size_t kReadBuffer = 256 * 1024;
// Without a filter a line is shown at most clipped: this many bytes always hold more than
// kLineClip characters, so the rest of a long line never needs to be kept.
constexpr std::size_t kKeptLineBytes = 4 * kLineClip + 8;

std::string errno_text(int e) { return base::os_error_text(e); }

// Creates the missing levels 0700 and then sets the conversation folder itself to 0700.
base::Status make_private_dirs(const fs::path& dir) {
  TRY(base::create_private_dirs(dir));
  if (::chmod(dir.c_str(), 0700) != 0) return base::fail(errno_text(errno));
  return {};
}

// A new private entry: exclusive, never through a link.
base::Result<base::UniqueFd> create_entry_file(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::fail(errno_text(errno));
  return fd;
}

struct NewEntry {
  fs::path path;
  std::string id;
  base::UniqueFd fd;
};

// The entry's line index, when the file open at fd holds exactly what `lines` counted.
void write_index_for(int fd, const fs::path& entry, std::string_view id, const internal::LineCounter& lines) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != lines.size()) return;
  internal::write_index(internal::index_path(entry, id), lines.serialize(internal::mtime_ns(st)));
}

base::Result<NewEntry> open_new_entry(const fs::path& base, workspace_core::Scope scope,
                                      std::string_view conversation_id) {
  ASSIGN_OR_RETURN(auto dir, conversation_dir(base, scope, conversation_id));
  TRY(make_private_dirs(dir));
  std::string id = new_entry_id();
  fs::path path = dir / (id + ".log");
  ASSIGN_OR_RETURN(auto fd, create_entry_file(path));
  return NewEntry{std::move(path), std::move(id), std::move(fd)};
}

}  // namespace

std::string new_entry_id() { return base::random_uuid_hex(); }

base::Result<std::optional<fs::path>> find_entry(const fs::path& base, workspace_core::Scope scope,
                                                 const std::vector<std::string>& conversation_ids,
                                                 std::string_view output_id, std::string_view extension) {
  for (const auto& conversation : conversation_ids) {
    ASSIGN_OR_RETURN(auto path, entry_path(base, scope, conversation, output_id, extension));
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::optional<fs::path>(path);
  }
  return std::optional<fs::path>();
}

std::string to_json(const StoredEntry& entry) {
  nlohmann::ordered_json j;
  j["outputId"] = entry.output_id;
  j["path"] = entry.path;
  j["bytes"] = entry.bytes;
  return j.dump();
}

base::Result<StoredEntry> store_in(const fs::path& base, workspace_core::Scope scope, std::string_view conversation_id,
                                   std::string_view content) {
  ASSIGN_OR_RETURN(auto entry, open_new_entry(base, scope, conversation_id));
  const std::string_view kept = content.substr(0, std::min<std::size_t>(content.size(), kEntryCap));
  int rc = base::write_all(entry.fd.get(), kept);
  if (rc == 0) {
    internal::LineCounter lines;
    lines.add(kept);
    write_index_for(entry.fd.get(), entry.path, entry.id, lines);
  }
  entry.fd.reset();
  if (rc != 0) return base::fail(errno_text(rc));
  ASSIGN_OR_RETURN(auto path, entry_path(base, scope, conversation_id, entry.id, "log"));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::fail(errno_text(errno));
  return StoredEntry{entry.id, base::utf8_lossy(path.native()), static_cast<std::uint64_t>(st.st_size)};
}

base::Result<std::shared_ptr<EntryWriter>> EntryWriter::create(const fs::path& base, workspace_core::Scope scope,
                                                               std::string_view conversation_id) {
  ASSIGN_OR_RETURN(auto entry, open_new_entry(base, scope, conversation_id));
  return std::shared_ptr<EntryWriter>(new EntryWriter(std::move(entry.path), std::move(entry.id), std::move(entry.fd)));
}

EntryWriter::EntryWriter(fs::path path, std::string id, base::UniqueFd fd)
    : path_(std::move(path)),
      id_(std::move(id)),
      fd_(std::move(fd)),
      lines_(std::make_unique<internal::LineCounter>()) {}

EntryWriter::~EntryWriter() = default;

void EntryWriter::append(std::string_view bytes) {
  if (stopped_ || !fd_) return;
  std::uint64_t room = written_ >= kEntryCap ? 0 : kEntryCap - written_;
  std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
  if (take > 0 && base::write_all(fd_.get(), bytes.substr(0, take)) != 0) {
    fd_.reset();
    return;
  }
  written_ += take;
  lines_->add(bytes.substr(0, take));
  if (take < bytes.size()) {
    stopped_ = true;
    // Retries interruptions; other failures are ignored (the index then no longer fits the
    // file's size and is not written).
    if (base::write_all(fd_.get(), kStopMarker) == 0) lines_->add(kStopMarker);
  }
}

std::optional<std::string> EntryWriter::finish(bool keep) {
  struct stat st;
  const bool indexable = keep && fd_ && ::stat(path_.c_str(), &st) == 0;
  if (indexable) write_index_for(fd_.get(), path_, id_, *lines_);
  fd_.reset();
  if (keep && ::stat(path_.c_str(), &st) == 0) return id_;
  ::unlink(path_.c_str());
  return std::nullopt;
}

std::string clip_line(std::string_view text) {
  // Count scalar values (bytes that do not continue a sequence) up to the limit.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == kLineClip) return std::string(text.substr(0, i)) + "… [line cut]";
      ++chars;
    }
  }
  return std::string(text);
}

std::string to_json(const OutputWindow& w) {
  nlohmann::ordered_json j;
  j["outputId"] = w.output_id;
  j["content"] = w.content;
  j["startLine"] = w.start_line;
  j["lineCount"] = w.line_count;
  j["totalLines"] = w.total_lines;
  if (w.total_matches) j["totalMatches"] = *w.total_matches;
  j["truncated"] = w.truncated;
  if (w.notice) j["notice"] = *w.notice;
  return j.dump();
}

namespace {

// A pattern without any of RE2's special characters matches exactly where its bytes occur.
bool is_plain_literal(std::string_view pattern) {
  return pattern.find_first_of("\\^$.|?*+()[]{}") == std::string_view::npos;
}

class WindowBuilder {
 public:
  WindowBuilder(std::uint64_t start, std::uint64_t limit, const RE2* re, std::optional<std::string> literal)
      : start_(start), limit_(limit), re_(re), literal_(std::move(literal)) {
    raw_literal_ok_ = literal_ && base::is_valid_utf8(*literal_) && literal_->find("\xEF\xBF\xBD") == std::string::npos;
  }

  bool filtered() const { return re_ != nullptr || literal_.has_value(); }
  bool window_full() const { return full(); }
  // Whether this line number can still land in the window; else only counting matters.
  bool may_show(std::uint64_t number) const { return number >= start_ && !full(); }

  // A complete line (or, unfiltered, its kept prefix); `number` counts from 1. `holds_literal`:
  // the raw line is known to hold the filter's literal text.
  void line(std::uint64_t number, std::string_view raw, bool cut_short, bool holds_literal = false) {
    const bool ends_with_cr = !cut_short && !raw.empty() && raw.back() == '\r';
    if (ends_with_cr) raw.remove_suffix(1);
    if (filtered()) {
      // A plain text found in the raw line is still found unless the line lost its CR.
      const bool known = holds_literal && literal_ && raw_literal_ok_ && !ends_with_cr;
      if (!known && !matches(raw)) return;
      ++matches_;
    }
    if (number < start_) return;
    if (full()) {
      window_.truncated = true;
      return;
    }
    std::string formatted = fmt::format("{:>6}→{}\n", number, clip_line(base::utf8_lossy(raw)));
    if (window_.line_count > 0 && window_.content.size() + formatted.size() > kContentBudget) {
      cut_ = true;
      window_.truncated = true;
      return;
    }
    window_.content += formatted;
    ++window_.line_count;
  }

  OutputWindow finish(std::string_view id, std::uint64_t total) {
    window_.output_id = std::string(id);
    window_.start_line = start_;
    window_.total_lines = total;
    if (filtered()) window_.total_matches = matches_;
    if (cut_) {
      window_.notice = fmt::format("Window cut at {} characters after {} lines. Continue with a larger offset.",
                                   kContentBudget, window_.line_count);
    } else if (window_.truncated) {
      window_.notice = "More lines follow. Continue with a larger offset.";
    }
    return std::move(window_);
  }

  // Unfiltered lines beyond the window only set the flag; no text is needed for them.
  void skipped_unfiltered(std::uint64_t number) {
    if (number >= start_) window_.truncated = true;
  }

 private:
  bool full() const { return cut_ || window_.line_count >= limit_; }
  bool matches(std::string_view raw) {
    // Decoding keeps every valid sequence intact, so a valid literal without U+FFFD is found in
    // the raw bytes exactly where it is found in the decoded line.
    if (literal_ && raw_literal_ok_) return raw.find(*literal_) != std::string_view::npos;
    if (base::is_valid_utf8(raw)) {
      if (literal_) return raw.find(*literal_) != std::string_view::npos;
      return RE2::PartialMatch(raw, *re_);
    }
    std::string text = base::utf8_lossy(raw);
    if (literal_) return text.find(*literal_) != std::string::npos;
    return RE2::PartialMatch(text, *re_);
  }

  std::uint64_t start_, limit_;
  const RE2* re_;
  std::optional<std::string> literal_;
  bool raw_literal_ok_ = false;
  std::uint64_t matches_ = 0;
  bool cut_ = false;
  OutputWindow window_;
};

}  // namespace

namespace {

ssize_t read_some(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Lines from the file position of fd on, numbered after `number`. With an index the read ends
// once the window is full (the index knows the total) and skips the unshown rest of a long line.
base::Result<OutputWindow> read_unfiltered(std::string_view output_id, int fd, WindowBuilder& builder,
                                           const internal::LineIndex* index, std::uint64_t number) {
  std::string buffer(kReadBuffer, '\0');
  std::string pending;  // the current line's bytes that span reads
  bool pending_cut = false;
  bool in_line = false;
  bool stopped = false;
  while (!stopped) {
    ssize_t n = read_some(fd, buffer.data(), buffer.size());
    if (n < 0) return base::fail(errno_text(errno));
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      if (!in_line && builder.window_full()) {
        if (index) {
          stopped = true;
          break;
        }
        // Past a full window only the count matters.
        number += count_line_ends(chunk);
        if (chunk.back() != '\n') {
          ++number;
          in_line = true;
        }
        builder.skipped_unfiltered(number);
        break;
      }
      if (!in_line) {
        in_line = true;
        ++number;
      }
      const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
      std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data()) : chunk.size();
      bool need_text = builder.may_show(number);
      if (need_text) {
        std::string_view part = chunk.substr(0, len);
        if (pending.size() + part.size() > kKeptLineBytes) {
          part = part.substr(0, kKeptLineBytes - std::min(pending.size(), kKeptLineBytes));
          pending_cut = true;
        }
        if (nl && pending.empty()) {
          builder.line(number, part, pending_cut);  // the common case: no copy
        } else {
          pending.append(part);
          if (nl) builder.line(number, pending, pending_cut);
        }
      }
      if (!nl) {
        if (index && pending_cut) {
          // The rest of this line is never shown: go to its end.
          auto end = number <= index->line_ends() ? index->line_end_offset(fd, number) : index->size();
          off_t here = ::lseek(fd, 0, SEEK_CUR);
          if (end && here >= 0 && *end > static_cast<std::uint64_t>(here)) {
            if (::lseek(fd, static_cast<off_t>(*end), SEEK_SET) < 0) return base::fail(errno_text(errno));
          }
        }
        break;
      }
      if (!need_text) builder.skipped_unfiltered(number);
      pending.clear();
      pending_cut = false;
      in_line = false;
      chunk.remove_prefix(len + 1);
    }
  }
  if (stopped) {
    if (number < index->total_lines()) builder.skipped_unfiltered(number + 1);
    return builder.finish(output_id, index->total_lines());
  }
  if (in_line) {
    if (builder.may_show(number)) {
      builder.line(number, pending, pending_cut);
    } else {
      builder.skipped_unfiltered(number);
    }
  }
  return builder.finish(output_id, number);
}

// Complete lines (`lines` ends with a line feed) numbered after `number`; gives the new number.
// With a prefilter only the lines holding it reach the builder; the others are only counted.
// One search over the buffer passes over lines without it; while lines keep holding it, each
// is looked at by itself instead, as a search started on every line would cost more.
std::uint64_t filter_lines(std::string_view lines, std::uint64_t number, WindowBuilder& builder,
                           const std::optional<std::string>& prefilter) {
  const char* p = lines.data();
  const char* const end = p + lines.size();
  bool dense = false;  // the last line looked at held the prefilter
  auto line_end = [&](const char* from) {
    return static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
  };
  while (p < end) {
    const char* from = p;
    const char* nl = nullptr;
    if (prefilter && dense) {
      nl = line_end(p);
      if (std::string_view(p, static_cast<std::size_t>(nl - p)).find(*prefilter) == std::string_view::npos) {
        ++number;
        p = nl + 1;
        dense = false;
        continue;
      }
    } else if (prefilter) {
      const void* hit = ::memmem(p, static_cast<std::size_t>(end - p), prefilter->data(), prefilter->size());
      if (!hit) return number + count_line_ends(std::string_view(p, static_cast<std::size_t>(end - p)));
      const char* at = static_cast<const char*>(hit);
      if (const void* before = ::memrchr(p, '\n', static_cast<std::size_t>(at - p))) {
        from = static_cast<const char*>(before) + 1;
        number += count_line_ends(std::string_view(p, static_cast<std::size_t>(from - p)));
      }
      nl = line_end(at);
      dense = true;
    } else {
      nl = line_end(p);
    }
    builder.line(++number, std::string_view(from, static_cast<std::size_t>(nl - from)), false, prefilter.has_value());
    p = nl + 1;
  }
  return number;
}

// Every line of the entry open at fd goes through the filter; the buffer holds whole lines, so
// it grows only for a line longer than itself.
base::Result<OutputWindow> read_filtered(std::string_view output_id, int fd, WindowBuilder& builder,
                                         const std::optional<std::string>& prefilter) {
  std::string buffer(kReadBuffer, '\0');
  std::size_t kept = 0;  // bytes of an unfinished line at the front
  std::uint64_t number = 0;
  for (;;) {
    if (kept == buffer.size()) buffer.resize(buffer.size() * 2);
    ssize_t n = read_some(fd, buffer.data() + kept, buffer.size() - kept);
    if (n < 0) return base::fail(errno_text(errno));
    if (n == 0) break;
    const std::size_t filled = kept + static_cast<std::size_t>(n);
    const void* last = ::memrchr(buffer.data() + kept, '\n', static_cast<std::size_t>(n));
    if (!last) {
      kept = filled;
      continue;
    }
    const std::size_t whole = static_cast<std::size_t>(static_cast<const char*>(last) - buffer.data()) + 1;
    number = filter_lines(std::string_view(buffer.data(), whole), number, builder, prefilter);
    std::memmove(buffer.data(), buffer.data() + whole, filled - whole);
    kept = filled - whole;
  }
  if (kept > 0) {
    std::string_view last(buffer.data(), kept);
    ++number;
    if (!prefilter || last.find(*prefilter) != std::string_view::npos) builder.line(number, last, false);
  }
  return builder.finish(output_id, number);
}

// The decoded line holds the text exactly where its raw bytes do (decoding keeps valid
// sequences intact), unless the text is not valid UTF-8 or holds the replacement character.
bool found_in_raw_bytes(std::string_view text) {
  return base::is_valid_utf8(text) && text.find("\xEF\xBF\xBD") == std::string_view::npos &&
         text.find('\n') == std::string_view::npos;
}

}  // namespace

base::Result<OutputWindow> read_window(std::string_view output_id, int fd, std::optional<std::uint64_t> offset,
                                       std::optional<std::uint64_t> limit, const std::optional<std::string>& grep,
                                       const internal::LineIndex* index) {
  std::uint64_t start = std::max<std::uint64_t>(offset.value_or(1), 1);
  std::uint64_t lim = !limit ? kDefaultWindow : *limit == 0 ? 1 : std::min(*limit, kLargestWindow);
  std::unique_ptr<RE2> re;
  std::optional<std::string> literal;
  std::optional<std::string> prefilter;
  if (grep && !grep->empty()) {
    if (grep->size() > kLongestPattern) return base::fail("The grep pattern is too long.");
    RE2::Options options;
    options.set_max_mem(kPatternMemory);
    options.set_log_errors(false);
    re = std::make_unique<RE2>(*grep, options);
    if (!re->ok()) return base::fail("Invalid grep pattern: " + re->error());
    if (is_plain_literal(*grep)) {
      literal = *grep;
      if (found_in_raw_bytes(*literal)) prefilter = literal;
    } else {
      prefilter = internal::required_literal(*grep);
    }
  }
  WindowBuilder builder(start, lim, literal ? nullptr : re.get(), literal);
  if (builder.filtered()) return read_filtered(output_id, fd, builder, prefilter);
  if (index) {
    if (start > index->total_lines()) return builder.finish(output_id, index->total_lines());
    std::optional<std::uint64_t> from = 0;
    if (start > 1) {
      from = index->line_end_offset(fd, start - 1);
      if (from) ++*from;
    }
    // An index that disagrees with the file is passed over: the whole entry is read instead.
    if (from) {
      if (::lseek(fd, static_cast<off_t>(*from), SEEK_SET) < 0) return base::fail(errno_text(errno));
      return read_unfiltered(output_id, fd, builder, index, start - 1);
    }
  }
  return read_unfiltered(output_id, fd, builder, nullptr, 0);
}

base::Result<OutputWindow> read_output(const fs::path& base, workspace_core::Scope scope,
                                       const std::vector<std::string>& conversation_ids, std::string_view output_id,
                                       std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit,
                                       const std::optional<std::string>& grep) {
  if (!is_valid_id(output_id)) return base::fail(std::string(kBadId));
  ASSIGN_OR_RETURN(auto found, find_entry(base, scope, conversation_ids, output_id, "log"));
  if (!found) {
    return base::fail(fmt::format(
        "No saved output with outputId {} in this conversation (deleted with the conversation or older than 7 days).",
        output_id));
  }
  base::UniqueFd fd(::open(found->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(errno_text(errno));
  // Only an unfiltered window can use the line index; a filter reads every line anyway.
  std::optional<internal::LineIndex> index;
  if (!grep || grep->empty()) index = internal::load_index(internal::index_path(*found, output_id), fd.get());
  return read_window(output_id, fd.get(), offset, limit, grep, index ? &*index : nullptr);
}

base::Status delete_conversations(const fs::path& base, const std::vector<std::string>& conversation_ids) {
  for (const auto& id : conversation_ids) {
    if (!is_valid_id(id)) continue;
    for (auto scope : workspace_core::kScopes) {
      std::error_code ec;
      fs::remove_all(base / std::string(workspace_core::wire_name(scope)) / id, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) return base::fail(errno_text(ec.value()));
    }
  }
  return {};
}

std::size_t sweep_in(const fs::path& base, std::chrono::system_clock::time_point now, std::chrono::seconds max_age) {
  std::size_t removed = 0;
  for (auto scope : workspace_core::kScopes) {
    std::error_code ec;
    fs::directory_iterator scope_dir(base / std::string(workspace_core::wire_name(scope)), ec);
    if (ec) continue;
    for (const auto& conversation : scope_dir) {
      std::error_code e2;
      if (!conversation.is_directory(e2) || conversation.is_symlink(e2)) continue;
      fs::directory_iterator files(conversation.path(), e2);
      if (e2) continue;
      for (const auto& file : files) {
        struct stat st;
        if (::lstat(file.path().c_str(), &st) != 0) continue;
        auto mtime =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (mtime > now) continue;
        if (now - mtime > max_age && ::unlink(file.path().c_str()) == 0) ++removed;
      }
      ::rmdir(conversation.path().c_str());  // only when empty
    }
  }
  return removed;
}

namespace {
struct SweeperTag {};
}  // namespace

void init(framework::App& app) {
  auto base = base_dir(app);
  if (!base) return;
  framework::start_app_sweeper<SweeperTag>(app, "ToolOutputSweeper", kSweepPeriod,
                                           [base = *base] { sweep_in(base, base::clock().system_now(), kRetention); });
}

base::Result<std::string> tool_output_conversation_dir(const framework::App& app, workspace_core::Scope scope,
                                                       std::string_view conversation_id) {
  ASSIGN_OR_RETURN(auto base, base_dir(app));
  ASSIGN_OR_RETURN(auto dir, conversation_dir(base, scope, conversation_id));
  return base::utf8_lossy(dir.native());
}

}  // namespace tool_output
