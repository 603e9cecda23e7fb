/*
 * Keeps the output of tool runs as private files, grouped by scope and conversation, and hands it
 * back as windows of numbered lines. A new entry comes from store_in, which writes the content in
 * one go, or from EntryWriter, which takes pieces through append until finish keeps or discards
 * the file; both start in open_new_entry. Reading runs from read_output through find_entry to
 * read_window, which streams the file and feeds its lines in order to WindowBuilder. Entries leave
 * through delete_conversations, or by age through the background thread that init starts.
 */
#include "agent_hooks/tool_output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/clock.h"
#include "base/io_error.h"
#include "base/panic_barrier.h"
#include "base/utf8.h"

namespace tool_output {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDefaultWindow = 2000;
constexpr std::uint64_t kLargestWindow = 5000;
constexpr std::size_t kContentBudget = 30'000;
constexpr std::size_t kLineClip = 2000;
constexpr std::size_t kLongestPattern = 1000;
constexpr std::int64_t kPatternMemory = 1 << 20;
// Line ends in `bytes`, eight bytes at a time: a byte equal to '\n' becomes zero after the
// xor, and each zero byte leaves exactly one high bit set below.
std::uint64_t count_line_ends(std::string_view bytes) {
  constexpr std::uint64_t kNewlines = 0x0A0A0A0A0A0A0A0AULL;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    std::uint64_t x = word ^ kNewlines;
    // Adding 0x7F to the low seven bits cannot carry into the next byte, as 0x7F + 0x7F is 0xFE. A
    // matched byte 0x00 gives 0x7F and inverts to 0x80, one set bit; 0x01 gives 0x80 | 0x01 | 0x7F
    // = 0xFF and inverts to 0.
    std::uint64_t zero_bytes = ~(((x & kLow7) + kLow7) | x | kLow7);
    count += static_cast<std::uint64_t>(__builtin_popcountll(zero_bytes));
  }
  for (; i < bytes.size(); ++i) count += bytes[i] == '\n';
  return count;
}

constexpr std::size_t kReadBuffer = 65536;
// Without a filter a line is shown at most clipped: this many bytes always hold more than
// kLineClip characters, so the rest of a long line never needs to be kept.
constexpr std::size_t kKeptLineBytes = 4 * kLineClip + 8;

std::string errno_text(int e) { return base::os_error_text(e); }

// Creates the missing levels 0700 and then sets the conversation folder itself to 0700.
base::Status make_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Climbs from the wanted folder to the nearest level that exists, so the list runs deepest first
  // and has to be created in reverse.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return base::fail(errno_text(errno));
  }
  if (::chmod(dir.c_str(), 0700) != 0) return base::fail(errno_text(errno));
  return {};
}

// A new private entry: exclusive, never through a link.
base::Result<int> create_entry_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(errno_text(errno));
  return fd;
}

// Carries a raw descriptor that closes nothing by itself: store_in closes it, and
// EntryWriter::create passes it to a writer that does.
struct NewEntry {
  fs::path path;
  std::string id;
  int fd;
};

base::Result<NewEntry> open_new_entry(const fs::path& base, zorivu::Scope scope, std::string_view conversation_id) {
  ASSIGN_OR_RETURN(auto dir, conversation_dir(base, scope, conversation_id));
  TRY(make_private_dirs(dir));
  std::string id = new_entry_id();
  fs::path path = dir / (id + ".log");
  ASSIGN_OR_RETURN(int fd, create_entry_file(path));
  return NewEntry{std::move(path), std::move(id), fd};
}

}  // namespace

std::string new_entry_id() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // Sets the version 4 and variant bits of a random UUID: 0xff in byte 6 becomes 0x4f, and 0xff in
  // byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : b) {
    id.push_back(kHex[c >> 4]);
    id.push_back(kHex[c & 15]);
  }
  return id;
}

base::Result<std::optional<fs::path>> find_entry(const fs::path& base, zorivu::Scope scope,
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

// Content beyond kEntryCap is dropped without a marker, unlike in EntryWriter::append. The
// reported size is read back from the file, so it counts what was stored, not what was passed in.
base::Result<StoredEntry> store_in(const fs::path& base, zorivu::Scope scope, std::string_view conversation_id,
                                   std::string_view content) {
  ASSIGN_OR_RETURN(auto entry, open_new_entry(base, scope, conversation_id));
  int rc = base::write_all(entry.fd, content.substr(0, std::min<std::size_t>(content.size(), kEntryCap)));
  ::close(entry.fd);
  if (rc != 0) return base::fail(errno_text(rc));
  ASSIGN_OR_RETURN(auto path, entry_path(base, scope, conversation_id, entry.id, "log"));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::fail(errno_text(errno));
  return StoredEntry{entry.id, base::utf8_lossy(path.native()), static_cast<std::uint64_t>(st.st_size)};
}

base::Result<std::shared_ptr<EntryWriter>> EntryWriter::create(const fs::path& base, zorivu::Scope scope,
                                                              std::string_view conversation_id) {
  ASSIGN_OR_RETURN(auto entry, open_new_entry(base, scope, conversation_id));
  return std::shared_ptr<EntryWriter>(new EntryWriter(std::move(entry.path), std::move(entry.id), entry.fd));
}

// Closes the descriptor if finish did not, but leaves the file on disk; removing it is finish's
// job.
EntryWriter::~EntryWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes what still fits under kEntryCap. With 10 bytes of room and 25 arriving, 10 are written,
// the marker follows and later calls do nothing. Filling the cap exactly does not stop the writer:
// the next non-empty piece finds no room and brings the marker.
void EntryWriter::append(std::string_view bytes) {
  if (stopped_ || fd_ < 0) return;
  std::uint64_t room = written_ >= kEntryCap ? 0 : kEntryCap - written_;
  std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
  if (take > 0 && base::write_all(fd_, bytes.substr(0, take)) != 0) {
    ::close(fd_);
    // Makes later appends return at once and keeps finish and the destructor from closing the same
    // number again, which could by then belong to another file.
    fd_ = -1;
    return;
  }
  written_ += take;
  if (take < bytes.size()) {
    stopped_ = true;
    (void)base::write_all(fd_, kStopMarker);  // retries interruptions; other failures ignored
  }
}

// Returns the id when the entry is wanted and its file still exists, since a sweep or a
// conversation delete may have removed it meanwhile. In the other cases the file is unlinked, and
// a file that is already gone does no harm there.
std::optional<std::string> EntryWriter::finish(bool keep) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  struct stat st;
  if (keep && ::stat(path_.c_str(), &st) == 0) return id_;
  ::unlink(path_.c_str());
  return std::nullopt;
}

std::string clip_line(std::string_view text) {
  // Count scalar values (bytes that do not continue a sequence) up to the limit.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls on the
    // first byte of character 2001, so no sequence is split and a line of exactly 2000 characters
    // comes back unchanged.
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

// Turns lines fed in ascending order into one window. start_ is compared with line numbers of the
// file, also when a filter is on, whereas limit_ counts the lines shown. finish moves the window
// out, so it is called once, at the end.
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

  // A complete line (or, unfiltered, its kept prefix); `number` counts from 1.
  void line(std::uint64_t number, std::string_view raw, bool cut_short) {
    // Removes the carriage return of a CRLF line before matching, so a pattern like "end$" works
    // there too. A cut prefix does not reach the line's end, so its last byte is left alone.
    if (!cut_short && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (filtered()) {
      if (!matches(raw)) return;
      ++matches_;
    }
    if (number < start_) return;
    // A full window becomes truncated when a further line turns up, so one that ends exactly on
    // the last line is not marked.
    if (full()) {
      window_.truncated = true;
      return;
    }
    std::string formatted = fmt::format("{:>6}→{}\n", number, clip_line(base::utf8_lossy(raw)));
    // Setting cut_ also makes full() true. Without it a later, shorter line could still fit and
    // leave a gap in the window.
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
    // Exactly one of literal_ and re_ is set while filtering, so without a literal re_ can be
    // dereferenced. Valid lines are matched in place; others are decoded into a copy first.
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

// Reads the descriptor to its end even when the window is full, because total_lines and
// total_matches cover the whole file. The caller keeps ownership of fd and closes it.
base::Result<OutputWindow> read_window(std::string_view output_id, int fd, std::optional<std::uint64_t> offset,
                                       std::optional<std::uint64_t> limit, const std::optional<std::string>& grep) {
  std::uint64_t start = std::max<std::uint64_t>(offset.value_or(1), 1);
  std::uint64_t lim = !limit ? kDefaultWindow : *limit == 0 ? 1 : std::min(*limit, kLargestWindow);
  std::unique_ptr<RE2> re;
  std::optional<std::string> literal;
  if (grep && !grep->empty()) {
    if (grep->size() > kLongestPattern) return base::fail("The grep pattern is too long.");
    RE2::Options options;
    options.set_max_mem(kPatternMemory);
    options.set_log_errors(false);
    re = std::make_unique<RE2>(*grep, options);
    if (!re->ok()) return base::fail("Invalid grep pattern: " + re->error());
    if (is_plain_literal(*grep)) literal = *grep;
  }
  WindowBuilder builder(start, lim, literal ? nullptr : re.get(), literal);
  const bool filtered = builder.filtered();

  char buf[kReadBuffer];
  std::string pending;  // the current line's bytes that span reads
  bool pending_cut = false;
  std::uint64_t number = 0;
  bool in_line = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(errno_text(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      // The shortcut waits for a line start: in the middle of a line, the number has been counted
      // already and the line's end would count it twice.
      if (!filtered && !in_line && builder.window_full()) {
        // Past a full window only the count matters.
        number += count_line_ends(chunk);
        // For "a\nb\nc" the two line ends count a and b, and this adds c, whose remaining bytes
        // may come with the next read.
        if (chunk.back() != '\n') {
          ++number;
          in_line = true;
        }
        builder.skipped_unfiltered(number);
        break;
      }
      // A line gets its number with its first byte or its line end, so a final line feed starts no
      // extra line and an empty file has 0 lines.
      if (!in_line) {
        in_line = true;
        ++number;
      }
      const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
      std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data()) : chunk.size();
      bool need_text = filtered || builder.may_show(number);
      if (need_text) {
        std::string_view part = chunk.substr(0, len);
        // Unfiltered text is kept up to 8008 bytes: with 8000 pending and 100 more, 8 are added
        // and the line is marked cut. A filtered line is kept whole, as the match may lie at its
        // end.
        if (!filtered && pending.size() + part.size() > kKeptLineBytes) {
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
      if (!nl) break;
      if (!need_text) builder.skipped_unfiltered(number);
      pending.clear();
      pending_cut = false;
      in_line = false;
      chunk.remove_prefix(len + 1);
    }
  }
  if (in_line) {
    if (filtered || builder.may_show(number)) {
      builder.line(number, pending, pending_cut);
    } else {
      builder.skipped_unfiltered(number);
    }
  }
  return builder.finish(output_id, number);
}

base::Result<OutputWindow> read_output(const fs::path& base, zorivu::Scope scope,
                                       const std::vector<std::string>& conversation_ids, std::string_view output_id,
                                       std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit,
                                       const std::optional<std::string>& grep) {
  // The id is checked before find_entry makes a file name from it.
  if (!is_valid_id(output_id)) return base::fail(std::string(kBadId));
  ASSIGN_OR_RETURN(auto found, find_entry(base, scope, conversation_ids, output_id, "log"));
  if (!found) {
    return base::fail(fmt::format(
        "No saved output with outputId {} in this conversation (deleted with the conversation or older than 7 days).",
        output_id));
  }
  int fd = ::open(found->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(errno_text(errno));
  auto window = read_window(output_id, fd, offset, limit, grep);
  ::close(fd);
  return window;
}

base::Status delete_conversations(const fs::path& base, const std::vector<std::string>& conversation_ids) {
  for (const auto& id : conversation_ids) {
    if (!is_valid_id(id)) continue;
    for (auto scope : zorivu::kScopes) {
      std::error_code ec;
      fs::remove_all(base / std::string(zorivu::wire_name(scope)) / id, ec);
      // A conversation need not have a folder in each scope. Another error stops the loop, and
      // folders removed before it stay removed.
      if (ec && ec != std::errc::no_such_file_or_directory) return base::fail(errno_text(ec.value()));
    }
  }
  return {};
}

std::size_t sweep_in(const fs::path& base, std::chrono::system_clock::time_point now, std::chrono::seconds max_age) {
  std::size_t removed = 0;
  for (auto scope : zorivu::kScopes) {
    std::error_code ec;
    fs::directory_iterator scope_dir(base / std::string(zorivu::wire_name(scope)), ec);
    if (ec) continue;
    for (const auto& conversation : scope_dir) {
      std::error_code e2;
      // is_directory follows links, so the second test is what keeps a linked folder out of the
      // sweep.
      if (!conversation.is_directory(e2) || conversation.is_symlink(e2)) continue;
      fs::directory_iterator files(conversation.path(), e2);
      if (e2) continue;
      for (const auto& file : files) {
        struct stat st;
        if (::lstat(file.path().c_str(), &st) != 0) continue;
        auto mtime = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // Files dated in the future are left alone. The age test is strict: with a max_age of 60
        // seconds a file aged exactly 60 stays and one aged 61 goes.
        if (mtime > now) continue;
        if (now - mtime > max_age && ::unlink(file.path().c_str()) == 0) ++removed;
      }
      ::rmdir(conversation.path().c_str());  // only when empty
    }
  }
  return removed;
}

void init(const framework::App& app) {
  static std::atomic<bool> started{false};
  auto base = base_dir(app);
  // The flag is set only when a base folder was found, so a call that failed for lack of one can
  // be followed by a successful one.
  if (!base || started.exchange(true)) return;
  std::thread([base = *base] {
    for (;;) {
      base::guard_os_callback("tool-output-sweeper",
                              [&] { sweep_in(base, base::clock().system_now(), kRetention); });
      base::clock().sleep_until(base::clock().steady_now() + kSweepPeriod);
    }
  }).detach();
}

base::Result<std::string> tool_output_conversation_dir(const framework::App& app, zorivu::Scope scope,
                                                       std::string_view conversation_id) {
  ASSIGN_OR_RETURN(auto base, base_dir(app));
  ASSIGN_OR_RETURN(auto dir, conversation_dir(base, scope, conversation_id));
  return base::utf8_lossy(dir.native());
}

}  // namespace tool_output
