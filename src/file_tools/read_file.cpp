#include "file_tools/read_file.h"

#include <algorithm>
#include <cstring>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "base/utf8.h"
#include "extraction/extract.h"
#include "file_tools/file_info.h"
#include "file_tools/internal/edit_engine.h"
#include "workspace_access/path_resolution.h"

namespace file_tools {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kLongestCut = kWindowCost - kLineCost;  // characters of a lone cut line

struct TextSource {
  std::string owned;      // decoded or extracted text; empty when `text` views the raw bytes
  std::string_view text;  // what is read line by line
  std::optional<std::string> encoding;
  std::optional<std::string> kind;
  bool truncated = false;
  bool ocr = false;
};

std::string_view prefix_chars(std::string_view s, std::size_t chars) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < chars && at < s.size(); ++n) {
    auto step = base::decode_utf8_step(s, at);
    at += step.length == 0 ? s.size() - at : step.length;
  }
  return s.substr(0, at);
}

std::string join(const std::vector<std::string_view>& lines, std::size_t count) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += lines[i].size() + 1;
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::uint64_t count_lf(std::string_view text) {
  // The texts read here are UTF-8 (raw bytes that passed the check, or decoded), which the
  // word-wise count serves; anything else is counted line feed by line feed.
  if (auto n = base::utf8_line_feeds(text)) return *n;
  std::uint64_t n = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
    ++n;
    p = static_cast<const char*>(hit) + 1;
  }
  return n;
}

// A line ends at LF; a CR before it belongs to the ending; an empty rest after the last LF is no line.
std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  return count_lf(text) + (text.back() == '\n' ? 0 : 1);
}

// Skips `skip` lines, then takes up to `take`, each without its ending.
std::vector<std::string_view> take_lines(std::string_view text, std::uint64_t skip, std::uint64_t take) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < skip && at < text.size(); ++i) {
    const void* hit = std::memchr(text.data() + at, '\n', text.size() - at);
    at = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) + 1 : text.size();
  }
  while (out.size() < take && at < text.size()) {
    const void* hit = std::memchr(text.data() + at, '\n', text.size() - at);
    std::size_t stop = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    std::string_view line = text.substr(at, stop - at);
    if (hit && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    at = hit ? stop + 1 : text.size();
  }
  return out;
}

void put_opt(Json& j, const char* key, const std::optional<std::uint64_t>& v) { j[key] = v ? Json(*v) : Json(nullptr); }

// What a text read answers, whichever way the text was taken.
struct TextAnswer {
  std::string content;
  std::uint64_t total = 0;
  std::uint64_t start = 1;
  std::uint64_t shown = 0;
  bool truncated = false;
  std::optional<std::uint64_t> token_estimate;  // set exactly when token-capped
  bool unchanged = false;
};

std::string text_answer_json(const std::string& path, std::uint64_t size, const TextSource& source, TextAnswer answer) {
  Json j = Json::object();
  j["path"] = path;
  j["content"] = std::move(answer.content);
  j["truncated"] = answer.truncated;
  j["binary"] = false;
  j["size"] = size;
  put_opt(j, "totalLines", answer.total);
  put_opt(j, "startLine", answer.start);
  put_opt(j, "lineCount", answer.shown);
  j["extracted"] = source.kind.has_value();
  if (source.kind) j["kind"] = *source.kind;
  j["ocr"] = source.ocr;
  if (source.encoding) j["encoding"] = *source.encoding;
  if (answer.token_estimate) {
    j["tokenCapped"] = true;
    j["tokenEstimate"] = *answer.token_estimate;
  }
  if (answer.unchanged) j["unchangedSinceRead"] = true;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

constexpr std::size_t kStreamChunk = 262'144;

enum class Digest { No, Yes };

// A streamed window and what the ledger needs of it: the window's complete lines and, when asked
// for, the digest of every byte read, with the bytes themselves while they fit a snapshot.
struct StreamedRead {
  TextAnswer answer;
  std::uint64_t complete = 0;
  base::Sha256Digest sha256{};
  std::optional<std::string> small;
};

// A windowed read needs only the window's lines and counts over the rest, so plain UTF-8 text is
// streamed through a small buffer instead of held whole, and hashed on the way when the ledger
// records the read. Nothing when the file needs the whole-file path: a byte-order mark or other
// document, a zero byte in the probe, or bytes that are not UTF-8.
std::optional<StreamedRead> stream_window(const OpenedFile& file, const std::filesystem::path& path,
                                          std::uint64_t start, std::uint64_t limit, Digest digest) {
  std::string buf(kStreamChunk + 4, '\0');
  std::size_t carry = 0;  // bytes of an unfinished UTF-8 sequence kept at the front
  std::uint64_t offset = 0;
  std::optional<base::Sha256> hash;
  StreamedRead out;
  if (digest == Digest::Yes) {
    hash.emplace();
    out.small.emplace();
  }
  const std::uint64_t first = start - 1;
  const std::uint64_t stop = limit > UINT64_MAX - first ? UINT64_MAX : first + limit;
  std::string region;  // the window's lines as they stand in the file
  bool collecting = true;
  std::uint64_t line = 0;  // index of the current line
  std::uint64_t line_bytes = 0, line_chars = 0;
  bool last_cr = false;
  std::uint64_t taken = 0, cost_sum = 0;
  auto in_range = [&] { return line >= first && line < stop; };
  auto finish_line = [&](bool ended_by_lf) {
    if (in_range()) {
      cost_sum += line_chars - (ended_by_lf && last_cr ? 1 : 0) + kLineCost;
      ++taken;
    }
    ++line;
    line_bytes = line_chars = 0;
    last_cr = false;
  };
  bool head = true;
  while (true) {
    ssize_t n = ::pread(file.fd.get(), buf.data() + carry, kStreamChunk, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    offset += static_cast<std::uint64_t>(n);
    const std::size_t filled = carry + static_cast<std::size_t>(n);
    std::string_view chunk(buf.data(), filled);
    if (head) {
      head = false;
      // Binary content, text behind a byte-order mark and documents are read whole.
      if (std::memchr(chunk.data(), '\0', std::min(chunk.size(), kBinaryProbe))) return std::nullopt;
      if (extraction::decode_bom_utf(chunk)) return std::nullopt;
      if (extraction::detect_kind(path, chunk) != extraction::DocKind::Binary) return std::nullopt;
    }
    if (hash) {
      const std::string_view fresh = chunk.substr(carry);
      hash->update(fresh);
      if (out.small && offset <= file_history::kMaxSnapshotBytes)
        out.small->append(fresh);
      else
        out.small.reset();
    }
    // Keep an unfinished last sequence for the next chunk.
    std::size_t usable = filled;
    if (n > 0) {
      for (std::size_t back = 1; back <= 3 && back <= filled; ++back) {
        const auto b = static_cast<unsigned char>(chunk[filled - back]);
        if ((b & 0xC0) == 0x80) continue;
        if (b >= 0x80 && base::decode_utf8_step(chunk, filled - back).length == 0) usable = filled - back;
        break;
      }
    }
    const std::string_view part = chunk.substr(0, usable);
    // The check and the count of the whole chunk in one pass: most chunks lie before or after
    // the window and need nothing else.
    const std::optional<std::uint64_t> chunk_lfs = base::utf8_line_feeds(part);
    if (!chunk_lfs) return std::nullopt;
    std::size_t pos = 0;
    bool counted_ahead = false;  // a run before the window was tried once in this chunk
    while (pos < part.size()) {
      if (line >= stop || (line < first && !counted_ahead)) {
        counted_ahead = true;
        // Lines after the window, or a run that ends before it, are only counted.
        const std::string_view rest = part.substr(pos);
        const std::uint64_t lfs = pos == 0 ? *chunk_lfs : count_lf(rest);
        if (line >= stop || line + lfs < first) {
          line += lfs;
          line_bytes = lfs ? rest.size() - rest.rfind('\n') - 1 : line_bytes + rest.size();
          break;
        }
      }
      const void* hit = std::memchr(part.data() + pos, '\n', part.size() - pos);
      const std::size_t end = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - part.data()) : part.size();
      if (in_range()) {
        const std::string_view seg = part.substr(pos, end - pos);
        for (char c : seg) line_chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (!seg.empty()) last_cr = seg.back() == '\r';
        if (collecting) {
          region.append(seg);
          if (hit) region.push_back('\n');
        }
      }
      line_bytes += end - pos;
      if (!hit) break;
      finish_line(true);
      if (collecting && region.size() > kWindowBytes + 1) collecting = false;
      pos = end + 1;
    }
    if (n == 0) {
      if (usable != filled) return std::nullopt;  // the file ends inside a sequence
      break;
    }
    std::memmove(buf.data(), buf.data() + usable, filled - usable);
    carry = filled - usable;
  }
  if (line_bytes > 0) finish_line(false);
  const std::uint64_t total = line;
  const auto lines = take_lines(region, 0, UINT64_MAX);
  ReadWindow w = fit_read_window(lines);
  TextAnswer& a = out.answer;
  a.content = std::move(w.content);
  a.total = total;
  a.start = start;
  a.shown = w.shown_lines;
  a.truncated = start > 1 || w.left_out || first + taken < total;
  if (w.token_capped) a.token_estimate = cost_sum * 2 / 7;
  out.complete = w.complete_lines;
  if (hash) out.sha256 = hash->finish();
  return out;
}

// What the ledger records of a text read, whichever way the text was taken.
file_history::ReadInfo read_info(const file_history::FileMeta& meta, std::uint64_t start, std::uint64_t complete,
                                 std::uint64_t total, bool whole, bool text_truncated) {
  file_history::ReadInfo info;
  info.modified_ms = meta.modified_ms;
  info.size = meta.size;
  if (complete >= 1) info.lines = file_history::LineRange{start, start - 1 + complete};
  info.total_lines = total;
  if (complete >= 1 && !whole) info.window = std::pair{start, complete};
  info.text_truncated = text_truncated;
  return info;
}
}  // namespace

ReadWindow fit_read_window(const std::vector<std::string_view>& lines) {
  ReadWindow w;
  std::size_t bytes = 0;
  std::uint64_t cost = 0;
  std::size_t taken = 0;
  for (; taken < lines.size(); ++taken) {
    const std::size_t add = lines[taken].size() + (taken ? 1 : 0);
    const std::uint64_t c = base::utf8_scalar_count(lines[taken]) + kLineCost;
    const bool bytes_ok = bytes + add <= kWindowBytes;
    const bool cost_ok = cost + c <= kWindowCost;
    if (!bytes_ok || !cost_ok) {
      w.token_capped = bytes_ok && !cost_ok;
      break;
    }
    bytes += add;
    cost += c;
  }
  if (taken == lines.size()) {
    w.content = join(lines, taken);
    w.complete_lines = w.shown_lines = taken;
    return w;
  }
  w.left_out = true;
  if (taken > 0) {
    w.content = join(lines, taken);
    w.complete_lines = w.shown_lines = taken;
    return w;
  }
  w.content = std::string(base::utf8_cut_at_boundary(prefix_chars(lines[0], kLongestCut), kWindowBytes));
  w.shown_lines = 1;
  return w;
}

std::uint64_t token_estimate(const std::vector<std::string_view>& lines) {
  std::uint64_t sum = 0;
  for (auto l : lines) sum += base::utf8_scalar_count(l) + kLineCost;
  return sum * 2 / 7;
}

base::Result<std::string> read_file_inner(const workspace_access::ScopedRoots& roots, const ReadRequest& request,
                                          const std::optional<file_history::LedgerScope>& ledger) {
  ASSIGN_OR_RETURN(workspace_access::ResolvedPath resolved,
                   workspace_access::resolve_path_in_root(roots, request.path, workspace_access::Reach::Extended));
  ASSIGN_OR_RETURN(OpenedFile file, open_regular(resolved));
  const auto size = static_cast<std::uint64_t>(file.st.st_size);
  if (request.whole) {
    TRY(ensure_within_whole_read_limit(size));
  } else {
    TRY(ensure_within_read_limit(size));
  }
  const std::uint64_t start = std::max<std::uint64_t>(request.offset.value_or(1), 1);
  const file_history::FileMeta meta = file_history::FileMeta::from_stat(file.st);
  if (!request.whole) {
    if (auto streamed = stream_window(file, resolved.path, start, request.limit.value_or(kDefaultLines),
                                      ledger ? Digest::Yes : Digest::No)) {
      TextAnswer& answer = streamed->answer;
      if (ledger) {
        file_history::ReadInfo info = read_info(meta, start, streamed->complete, answer.total, false, false);
        info.streamed = file_history::StreamedContent{streamed->sha256, streamed->small};
        answer.unchanged = ledger->ledger.record_read(ledger->key, resolved.path, info);
      }
      return text_answer_json(fs_records::path_text(resolved.path), size, TextSource{}, std::move(answer));
    }
  }
  ASSIGN_OR_RETURN(std::string bytes, read_bytes(file, request.whole ? kWholeReadLimit : kReadLimit));
  const std::string path_str = fs_records::path_text(resolved.path);

  TextSource source;
  bool binary = false;
  bool raw_is_text = false;
  auto doc = extraction::read_document(resolved.path, bytes);
  if (auto* d = std::get_if<extraction::ExtractedDocument>(&doc)) {
    source.owned = std::move(d->text);
    source.kind = d->kind;
    source.truncated = d->truncated;
    source.ocr = d->ocr;
  } else if (auto* b = std::get_if<extraction::BomText>(&doc)) {
    source.owned = std::move(b->text);
    source.encoding = b->encoding;
  } else if (std::memchr(bytes.data(), '\0', std::min(bytes.size(), kBinaryProbe))) {
    binary = true;
  } else if (base::is_valid_utf8(bytes)) {
    raw_is_text = true;
  } else {
    auto decoded = extraction::decode_text(bytes);
    source.owned = std::move(decoded.text);
    source.encoding = std::move(decoded.encoding);
  }
  source.text = raw_is_text ? std::string_view(bytes) : std::string_view(source.owned);

  Json j = Json::object();
  j["path"] = path_str;
  if (binary) {
    if (ledger) ledger->record_seen(resolved.path, meta);
    j["content"] = "";
    j["truncated"] = false;
    j["binary"] = true;
    j["size"] = size;
    j["totalLines"] = nullptr;
    j["startLine"] = nullptr;
    j["lineCount"] = nullptr;
    j["extracted"] = false;
    j["ocr"] = false;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  const std::uint64_t total = count_lines(source.text);
  const std::uint64_t limit = request.limit.value_or(request.whole ? UINT64_MAX : kDefaultLines);
  const auto taken = take_lines(source.text, start - 1, limit);

  std::string content;
  std::uint64_t complete = taken.size();
  std::uint64_t shown = taken.size();
  bool left_out = false;
  bool capped = false;
  if (!request.whole) {
    ReadWindow w = fit_read_window(taken);
    content = std::move(w.content);
    complete = w.complete_lines;
    shown = w.shown_lines;
    left_out = w.left_out;
    capped = w.token_capped;
  } else if (start == 1 && !request.limit) {
    content = std::string(source.text);
  } else {
    content = join(taken, taken.size());
  }
  const bool truncated = start > 1 || left_out || start - 1 + taken.size() < total || source.truncated;

  bool unchanged = false;
  if (ledger) {
    file_history::ReadInfo info = read_info(meta, start, complete, total, request.whole, source.truncated);
    info.bytes = bytes;
    unchanged = ledger->ledger.record_read(ledger->key, resolved.path, info);
  }

  TextAnswer answer{std::move(content), total, start, shown, truncated, std::nullopt, unchanged};
  if (capped) answer.token_estimate = token_estimate(taken);
  return text_answer_json(path_str, size, source, std::move(answer));
}

}  // namespace file_tools
