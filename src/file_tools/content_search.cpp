#include "file_tools/content_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/uset.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.h"
#include "base/clock.h"
#include "base/glob.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "file_tools/file_info.h"
#include "workspace_access/path_resolution.h"

namespace file_tools {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kSyntax = "RE2 syntax";
constexpr int kNestingLimit = 250;
// The compiled program may use 10 MiB; the lazy automaton's cache 2 MiB on top.
constexpr std::int64_t kProgramBudget = 10'485'760;
constexpr std::int64_t kCacheBudget = 2'097'152;
// A file named directly is searched whatever its size, up to this much memory.
constexpr std::uint64_t kNamedFileCap = 1'073'741'824;

MatcherFailure invalid(std::string_view engine_message) {
  return {"Invalid regular expression (" + std::string(kSyntax) + "): " + std::string(engine_message) +
              ". Escape special characters, or pass the query as a literal. A pattern spanning lines needs "
              "multiline: true.",
          false};
}

MatcherFailure too_large(std::string_view engine_message) {
  return {"The regular expression is valid but too large once compiled (" + std::string(engine_message) +
              "). Use a simpler pattern, e.g. smaller repetition counts like {n} or fewer alternatives.",
          true};
}

// What the pattern says about itself, read without the engine: its literal letters (for smart
// case), whether it spells out a line break, how deep its groups nest, and a piece of text every
// match holds.
struct PatternScan {
  bool has_literal = false;
  bool has_upper = false;
  bool line_break = false;
  int depth = 0;
  // The longest run of literal characters outside groups and classes that no quantifier can drop;
  // empty when there is none, or when an alternation outside groups or a case flag makes any
  // run uncertain.
  std::string required;
  // While scanning: whether the next character stands outside groups and classes, the run read so
  // far there, where its last character begins (npos: the last atom was no literal), and whether
  // a run can be trusted at all.
  bool top = true;
  std::string run;
  std::size_t last_char = std::string::npos;
  bool unsure = false;
};

void end_run(PatternScan& scan) {
  if (scan.run.size() > scan.required.size()) scan.required = scan.run;
  scan.run.clear();
  scan.last_char = std::string::npos;
}

// A quantifier that follows a literal character and may repeat it (`at_least_one`) or drop it:
// a dropped one leaves the run; either way the run cannot go on past it.
void quantified(PatternScan& scan, bool at_least_one) {
  if (!at_least_one && scan.last_char != std::string::npos) scan.run.resize(scan.last_char);
  end_run(scan);
}

bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
unsigned hex_value(char c) { return c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10); }

void note_literal(PatternScan& scan, std::string_view p, std::size_t& i) {
  const base::Utf8Step step = base::decode_utf8_step(p, i);
  const std::size_t len = step.length == 0 ? 1 : step.length;
  if (step.scalar) {
    scan.has_literal = true;
    if (*step.scalar == U'\n') scan.line_break = true;
    if (u_isUUppercase(static_cast<UChar32>(*step.scalar))) scan.has_upper = true;
    if (scan.top) {
      scan.last_char = scan.run.size();
      scan.run.append(p.substr(i, len));
    }
  } else {
    end_run(scan);
  }
  i += len;
}

// The escape at `i` (on the backslash); moves `i` past it.
void scan_escape(PatternScan& scan, std::string_view p, std::size_t& i) {
  if (i + 1 >= p.size()) {
    ++i;
    return;
  }
  const char d = p[i + 1];
  const bool quoted = d == 'Q' || !((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || (d >= '0' && d <= '9'));
  if (!quoted) end_run(scan);
  if (d == 'n') {
    scan.line_break = true;
    i += 2;
  } else if (d == 'x') {
    i += 2;
    unsigned value = 0;
    if (i < p.size() && p[i] == '{') {
      std::size_t close = p.find('}', i);
      if (close == std::string_view::npos) close = p.size();
      for (std::size_t k = i + 1; k < close; ++k)
        if (hex_digit(p[k])) value = value * 16 + hex_value(p[k]);
      i = std::min(close + 1, p.size());
    } else {
      for (int k = 0; k < 2 && i < p.size() && hex_digit(p[i]); ++k, ++i) value = value * 16 + hex_value(p[i]);
    }
    if (value == 0x0A) scan.line_break = true;
  } else if (d == 'p' || d == 'P') {
    i += 2;
    if (i < p.size() && p[i] == '{') {
      const std::size_t close = p.find('}', i);
      i = close == std::string_view::npos ? p.size() : close + 1;
    } else if (i < p.size()) {
      ++i;
    }
  } else if (d == 'Q') {
    // \Q…\E quotes everything up to \E.
    i += 2;
    const std::size_t end = p.find("\\E", i);
    const std::size_t stop = end == std::string_view::npos ? p.size() : end;
    while (i < stop) note_literal(scan, p.substr(0, stop), i);
    i = end == std::string_view::npos ? p.size() : end + 2;
  } else if ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || (d >= '0' && d <= '9')) {
    i += 2;  // a class, an assertion or a control character: no literal letter
  } else {
    ++i;
    note_literal(scan, p, i);
  }
}

PatternScan scan_pattern(std::string_view p) {
  PatternScan scan;
  int depth = 0;
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    scan.top = depth == 0;
    if (c == '\\') {
      scan_escape(scan, p, i);
    } else if (c == '[') {
      end_run(scan);
      scan.top = false;
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      bool first = true;
      while (i < p.size() && (first || p[i] != ']')) {
        first = false;
        if (p[i] == '\\') {
          scan_escape(scan, p, i);
        } else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
          const std::size_t close = p.find(":]", i + 2);
          i = close == std::string_view::npos ? p.size() : close + 2;
        } else if (p[i] == '-') {
          ++i;
        } else {
          note_literal(scan, p, i);
        }
      }
      if (i < p.size()) ++i;
    } else if (c == '(') {
      end_run(scan);
      scan.depth = std::max(scan.depth, ++depth);
      ++i;
      if (i < p.size() && p[i] == '?') {
        // Group flags and names are syntax, not text.
        std::size_t end = i + 1;
        if (end < p.size() && (p[end] == 'P' || p[end] == '<')) {
          const std::size_t close = p.find('>', end);
          end = close == std::string_view::npos ? p.size() : close + 1;
        } else {
          while (end < p.size() && p[end] != ')' && p[end] != ':') ++end;
          if (end < p.size()) ++end;
          if (end > 0 && p[end - 1] == ')') {
            --depth;
            // Case flags set for the rest of the pattern change what its literals match.
            if (p.substr(i, end - i).find('i') != std::string_view::npos) scan.unsure = true;
          }
        }
        i = end;
      }
    } else if (c == ')') {
      --depth;
      ++i;
    } else if (c == '{') {
      std::size_t end = i + 1;
      while (end < p.size() && (std::isdigit(static_cast<unsigned char>(p[end])) || p[end] == ',')) ++end;
      if (end < p.size() && p[end] == '}' && end > i + 1) {
        // {n}, {n,} and {n,m} keep the character when n is at least one.
        const std::string_view least = p.substr(i + 1, std::min(p.find(',', i + 1), end) - i - 1);
        quantified(scan, least.find_first_not_of('0') != std::string_view::npos);
        i = end + 1;
      } else {
        note_literal(scan, p, i);
      }
    } else if (c == '*' || c == '?') {
      quantified(scan, false);
      ++i;
    } else if (c == '+') {
      quantified(scan, true);
      ++i;
    } else if (c == '|') {
      if (depth == 0) scan.unsure = true;
      ++i;
    } else if (c == '.' || c == '^' || c == '$') {
      end_run(scan);
      ++i;
    } else {
      note_literal(scan, p, i);
    }
  }
  end_run(scan);
  if (scan.unsure) scan.required.clear();
  return scan;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& type_table() {
  static const auto* table = new std::map<std::string, std::vector<std::string>, std::less<>>{
#include "file_tools/internal/file_types.inc"
  };
  return *table;
}

void append_utf16_as_utf8(std::string& out, std::string_view data, bool big_endian) {
  const std::size_t units = data.size() / 2;
  auto unit = [&](std::size_t k) -> char32_t {
    const auto a = static_cast<unsigned char>(data[2 * k]), b = static_cast<unsigned char>(data[2 * k + 1]);
    return big_endian ? char32_t((a << 8) | b) : char32_t((b << 8) | a);
  };
  for (std::size_t k = 0; k < units; ++k) {
    char32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00);
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    base::append_utf8(out, u);
  }
  if (data.size() % 2) base::append_utf8(out, 0xFFFD);
}

// The searchable text of a file into `data` (its memory is reused from file to file): without a
// UTF-8 byte-order mark, UTF-16 decoded, cut at the first NUL. False when unreadable. The walk's descriptor and status
// are used when it opened the file; otherwise the file is opened by its path.
bool read_searchable(const WalkedFile& file, std::string& data) {
  base::UniqueFd own;
  struct stat own_st {};
  int fd = file.fd ? file.fd->get() : -1;
  const struct stat* status = file.status;
  if (fd < 0 || !status) {
    // Beneath the folder the walk listed it in: by its whole path, a folder on the way could have
    // been swapped for a link since.
    own = base::UniqueFd(file.folder_fd >= 0
                             ? ::openat(file.folder_fd, file.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                             : ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!own || ::fstat(own.get(), &own_st) != 0) return false;
    fd = own.get();
    status = &own_st;
  }
  const struct stat& st = *status;
  if (!S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > kNamedFileCap) return false;
  std::size_t got = 0;
  auto grow = [&](std::size_t size) { data.resize_and_overwrite(size, [&](char*, std::size_t n) { return n; }); };
  grow(std::size_t(st.st_size) + 1);  // one more byte tells a file that grew meanwhile
  while (true) {
    if (got == data.size()) grow(data.size() + 65536);
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    const bool short_read = std::size_t(n) < data.size() - got;
    got += std::size_t(n);
    if (got > kNamedFileCap) return false;
    // All the size promised and less than asked for: the end, without a read that says so.
    if (short_read && got >= std::uint64_t(st.st_size)) break;
  }
  data.resize(got);
  // The mark is not text: "^" matches before the first line's first character.
  if (const std::size_t mark = data.size() - file_tools::strip_bom(data).size()) data.erase(0, mark);
  if (data.size() >= 2 && ((data[0] == '\xFF' && data[1] == '\xFE') || (data[0] == '\xFE' && data[1] == '\xFF'))) {
    std::string decoded;
    append_utf16_as_utf8(decoded, std::string_view(data).substr(2), data[0] == '\xFE');
    data = std::move(decoded);
  }
  if (const void* nul = std::memchr(data.data(), 0, data.size()))
    data.resize(std::size_t(static_cast<const char*>(nul) - data.data()));
  return true;
}

// How common a byte is in text and code (lower is more common); a needle is found by scanning for
// its two rarest bytes at once, which passes over far fewer false starts than its first byte.
int byte_commonness(unsigned char c) {
  static constexpr std::string_view kCommonFirst =
      " etaoinsrlcdhupmfgbyw\n_.,();=\t{}/*\"-ETAOINSRLCDHUPMFGBYW0123456789";
  const auto at = kCommonFirst.find(char(c));
  return at == std::string_view::npos ? 1000 : int(at);
}

// Whether every case variant of the ASCII character `c` is ASCII, so that a case-insensitive
// match of it is one of its ASCII forms. ICU's closure is a superset of the engine's folding.
bool folds_within_ascii(unsigned char c) {
  static const auto table = [] {
    std::array<bool, 128> t{};
    for (int ch = 0; ch < 128; ++ch) {
      USet* set = uset_openEmpty();
      uset_add(set, ch);
      uset_closeOver(set, USET_CASE_INSENSITIVE);
      bool ascii = true;
      for (int32_t k = 0, items = uset_getItemCount(set); k < items && ascii; ++k) {
        UChar32 first = 0, last = 0;
        UErrorCode error = U_ZERO_ERROR;
        UChar text[8];
        const int32_t length = uset_getItem(set, k, &first, &last, text, 8, &error);
        ascii = U_SUCCESS(error) && length == 0 && last < 0x80;
      }
      uset_close(set);
      t[std::size_t(ch)] = ascii;
    }
    return t;
  }();
  return c < 0x80 && table[c];
}

bool ascii_letter(char c) { return base::ascii_lower(c) >= 'a' && base::ascii_lower(c) <= 'z'; }

// The first offset at or after `from` where a needle of `n` bytes may start: both probes hold
// there. npos when there is none.
std::size_t scan_probes(std::string_view text, std::size_t from, std::size_t n, Matcher::Probe a, Matcher::Probe b) {
  if (text.size() < n) return std::string_view::npos;
  const std::size_t last = text.size() - n;  // the last possible start
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t s = from;
#if defined(__SSE2__)
  // Both probes' offsets lie within the needle, so every load stays inside the text.
  const __m128i want_a = _mm_set1_epi8(char(a.want)), fold_a = _mm_set1_epi8(char(a.fold));
  const __m128i want_b = _mm_set1_epi8(char(b.want)), fold_b = _mm_set1_epi8(char(b.fold));
  auto block = [&](std::size_t at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + a.at));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + b.at));
    return unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(x, fold_a), want_a),
                                                    _mm_cmpeq_epi8(_mm_or_si128(y, fold_b), want_b))));
  };
  while (s + 32 <= last + 1) {
    const unsigned mask = block(s) | block(s + 16) << 16;
    if (mask) return s + std::size_t(__builtin_ctz(mask));
    s += 32;
  }
#endif
  for (; s <= last; ++s)
    if ((p[s + a.at] | a.fold) == a.want && (p[s + b.at] | b.fold) == b.want) return s;
  return std::string_view::npos;
}

std::size_t list_size(const SearchOutcome& o, OutputMode mode) {
  switch (mode) {
    case OutputMode::Content: return o.hits.size();
    case OutputMode::Files: return o.files.size();
    case OutputMode::Count: return o.counts.size();
  }
  return 0;
}

std::uint64_t effective_maximum(std::uint64_t max_results) {
  return std::clamp<std::uint64_t>(max_results, 1, kMaxResultsCap);
}

}  // namespace

std::expected<Matcher, MatcherFailure> build_matcher(const SearchOptions& options) {
  const std::string pattern = options.literal ? RE2::QuoteMeta(options.query) : options.query;
  const PatternScan scan = scan_pattern(pattern);
  if (scan.depth > kNestingLimit)
    return std::unexpected(invalid("the groups nest deeper than " + std::to_string(kNestingLimit) + " levels"));
  if (!options.multiline && scan.line_break)
    return std::unexpected(invalid("the pattern holds a line break, which a search line by line never matches"));
  bool sensitive = true;
  switch (options.case_mode) {
    case CaseMode::Sensitive: sensitive = true; break;
    case CaseMode::Insensitive: sensitive = false; break;
    case CaseMode::Smart: sensitive = !(scan.has_literal && !scan.has_upper); break;
  }
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_case_sensitive(sensitive);
  o.set_never_nl(!options.multiline);
  o.set_dot_nl(options.multiline);
  o.set_max_mem(kProgramBudget + kCacheBudget);
  o.set_log_errors(false);
  Matcher m;
  m.multiline_ = options.multiline;
  auto re = std::make_shared<const RE2>("(?m)" + pattern, o);
  if (!re->ok()) {
    if (re->error_code() == RE2::ErrorPatternTooLarge || re->error_code() == RE2::ErrorRepeatSize)
      return std::unexpected(too_large(re->error()));
    return std::unexpected(invalid(re->error()));
  }
  m.re_ = std::move(re);
  const bool caseless = options.literal && !sensitive && std::ranges::all_of(options.query, [](char c) {
                          return folds_within_ascii(static_cast<unsigned char>(c));
                        });
  if (options.literal && (sensitive || caseless)) {
    m.literal_ = Matcher::needle(options.query, caseless);
    m.use_literal_ = true;
  } else {
    // Every match holds this text; the engine only looks where it stands.
    const std::string_view held = options.literal ? std::string_view(options.query) : std::string_view(scan.required);
    if (sensitive) {
      if (!held.empty()) m.run_ = Matcher::needle(held, false);
    } else {
      // Case-insensitively, a match holds in some ASCII case the longest run of characters whose
      // case variants are all ASCII.
      std::size_t best = 0, best_length = 0;
      for (std::size_t k = 0, start = 0; k <= held.size(); ++k) {
        if (k < held.size() && folds_within_ascii(static_cast<unsigned char>(held[k]))) continue;
        if (k - start > best_length) best = start, best_length = k - start;
        start = k + 1;
      }
      if (best_length > 0) m.run_ = Matcher::needle(held.substr(best, best_length), true);
    }
  }
  return m;
}

Matcher::Needle Matcher::needle(std::string_view text, bool caseless) {
  Needle n;
  n.caseless = caseless;
  n.text = caseless ? base::ascii_lower(text) : std::string(text);
  // Either case of a letter is a hit for a caseless needle: the commoner one counts.
  auto commonness = [&](std::size_t k) {
    const auto c = static_cast<unsigned char>(n.text[k]);
    const int own = byte_commonness(c);
    return caseless && ascii_letter(char(c)) ? std::min(own, byte_commonness(static_cast<unsigned char>(c & ~0x20u)))
                                             : own;
  };
  auto probe = [&](std::size_t k) {
    const auto c = static_cast<unsigned char>(n.text[k]);
    return Probe{k, c, static_cast<unsigned char>(caseless && ascii_letter(char(c)) ? 0x20 : 0)};
  };
  std::size_t first = 0;
  for (std::size_t k = 1; k < n.text.size(); ++k)
    if (commonness(k) > commonness(first)) first = k;
  // The second probe: the rarest of the other bytes, a different one where there is one.
  auto rank = [&](std::size_t k) { return std::pair{n.text[k] != n.text[first], commonness(k)}; };
  std::size_t second = first;
  for (std::size_t k = 0; k < n.text.size(); ++k)
    if (k != first && (second == first || rank(k) > rank(second))) second = k;
  n.a = probe(first);
  n.b = probe(second);
  return n;
}

std::optional<std::size_t> Matcher::Needle::find(std::string_view in, std::size_t from) const {
  while (true) {
    const std::size_t start = scan_probes(in, from, text.size(), a, b);
    if (start == std::string_view::npos) return std::nullopt;
    const std::string_view here = in.substr(start, text.size());
    if (caseless ? base::ascii_iequals(here, text) : here == text) return start;
    from = start + 1;
  }
}

std::optional<std::pair<std::size_t, std::size_t>> Matcher::find(std::string_view text, std::size_t from) const {
  if (use_literal_) {
    const auto start = literal_.find(text, from);
    if (!start) return std::nullopt;
    return std::pair{*start, *start + literal_.text.size()};
  }
  re2::StringPiece m;
  if (!run_.text.empty() && multiline_) {
    // A match may span lines: the run only tells that there is none when it is absent.
    if (!run_.find(text, from)) return std::nullopt;
  } else if (!run_.text.empty()) {
    // The engine looks at the lines holding the run; no match can cross a line feed here.
    for (std::size_t pos = from; pos < text.size();) {
      const auto at = run_.find(text, pos);
      if (!at) return std::nullopt;
      const std::size_t before = *at == 0 ? std::string_view::npos : text.rfind('\n', *at - 1);
      const std::size_t line = std::max(pos, before == std::string_view::npos ? 0 : before + 1);
      const void* feed = std::memchr(text.data() + *at, '\n', text.size() - *at);
      const std::size_t end = feed ? std::size_t(static_cast<const char*>(feed) - text.data()) + 1 : text.size();
      if (re_->Match(text, line, end, RE2::UNANCHORED, &m, 1)) {
        const auto start = std::size_t(m.data() - text.data());
        return std::pair{start, start + m.size()};
      }
      pos = end;
    }
    return std::nullopt;
  }
  if (!re_->Match(text, from, text.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  const auto start = std::size_t(m.data() - text.data());
  return std::pair{start, start + m.size()};
}

std::string clip_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < 500) {
    const base::Utf8Step step = base::decode_utf8_step(text, i);
    i += step.length == 0 ? text.size() - i : step.length;
    ++count;
  }
  std::string out(text.substr(0, i));
  if (i < text.size()) out += "\u2026";
  return out;
}

bool CollectSink::matched(std::string_view bytes, std::uint64_t line) {
  switch (mode_) {
    case OutputMode::Files: ++matches_; return false;
    case OutputMode::Count: ++matches_; return base::clock().steady_now() < deadline_;
    case OutputMode::Content: break;
  }
  if (outcome_.hits.size() >= maximum_) return false;
  ++matches_;
  SearchHit hit{path_, line, clip_line(base::utf8_lossy(bytes)), std::nullopt};
  if (!pending_.empty()) hit.context = std::exchange(pending_, {});
  outcome_.hits.push_back(std::move(hit));
  last_hit_ = outcome_.hits.size() - 1;
  return base::clock().steady_now() < deadline_;
}

bool CollectSink::context(std::string_view bytes, ContextKind kind) {
  std::string text = clip_line(base::utf8_lossy(bytes));
  if (kind == ContextKind::Before) {
    pending_.push_back(std::move(text));
  } else if (kind == ContextKind::After && last_hit_) {
    auto& ctx = outcome_.hits[*last_hit_].context;
    if (!ctx) ctx.emplace();
    ctx->push_back(std::move(text));
  }
  return true;
}

void search_bytes(std::string_view data, const Matcher& matcher, unsigned context_lines, CollectSink& sink) {
  // Lines are told by their start offsets; numbers are counted as the search moves on.
  std::size_t counted_to = 0;
  std::uint64_t counted_line = 1;
  auto line_no = [&](std::size_t offset) {
    counted_line += std::uint64_t(std::count(data.begin() + counted_to, data.begin() + offset, '\n'));
    counted_to = offset;
    return counted_line;
  };
  auto line_end = [&](std::size_t start) {
    const auto nl = data.find('\n', start);
    return nl == std::string_view::npos ? data.size() : nl + 1;
  };
  auto line_start = [&](std::size_t offset) {
    if (offset == 0) return std::size_t{0};
    const auto nl = data.rfind('\n', offset - 1);
    return nl == std::string_view::npos ? std::size_t{0} : nl + 1;
  };
  std::size_t emitted_end = 0;  // everything before this offset was reported
  unsigned after_left = 0;
  // After-context up to (not including) `limit`.
  auto emit_after = [&](std::size_t limit) {
    while (after_left > 0 && emitted_end < limit && emitted_end < data.size()) {
      const std::size_t end = line_end(emitted_end);
      sink.context(data.substr(emitted_end, end - emitted_end), ContextKind::After);
      emitted_end = end;
      --after_left;
    }
  };
  std::size_t pos = 0;
  while (pos < data.size()) {
    const auto found = matcher.find(data, pos);
    if (!found || found->first >= data.size()) break;
    const std::size_t first = line_start(found->first);
    // A match that ends right after a line break belongs to the lines before it.
    const std::size_t last_byte = found->second > found->first ? found->second - 1 : found->first;
    const std::size_t end = line_end(std::max(last_byte, first));
    emit_after(first);
    if (context_lines > 0) {
      std::vector<std::size_t> before;
      std::size_t s = first;
      while (before.size() < context_lines && s > emitted_end) {
        s = line_start(s - 1);
        before.push_back(s);
      }
      std::reverse(before.begin(), before.end());
      for (std::size_t b : before) sink.context(data.substr(b, line_end(b) - b), ContextKind::Before);
    }
    const std::uint64_t line = line_no(first);
    const bool go_on = sink.matched(data.substr(first, end - first), line);
    emitted_end = end;
    after_left = context_lines;
    if (!go_on) return;
    pos = end;
  }
  emit_after(data.size());
}

namespace {

// The files one search read, by their walked path, in walk order.
using SearchedFiles = std::vector<std::string>;

// `skip`: files already searched with the same query and found without a match, so the probe
// over ignored files passes them over unopened. The probe walks the same files in the same order
// with the ignored ones among them, so they are met as a subsequence; a file met otherwise is read.
base::Result<SearchOutcome> search_files(const std::vector<fs::path>& starts, const SearchOptions& options,
                                         const WalkLimits& limits, const SearchedFiles* skip) {
  if (options.query.empty()) return base::fail(std::string("The search query is empty."));
  SearchOutcome outcome;
  auto matcher = build_matcher(options);
  if (!matcher) {
    if (matcher.error().size_failure || !options.literal_fallback || options.literal)
      return base::fail(matcher.error().message);
    SearchOptions literal = options;
    literal.literal = true;
    matcher = build_matcher(literal);
    if (!matcher) return base::fail(matcher.error().message);
    outcome.literal_fallback_used = true;
  }
  std::optional<std::vector<base::Glob>> types;
  if (options.file_type) {
    const std::string_view name = base::trim_unicode_white_space(*options.file_type);
    if (!name.empty()) {
      const auto it = type_table().find(name);
      if (it == type_table().end())
        return base::fail("Unknown fileType '" + std::string(name) +
                          "'. Use a type name of the built-in file-type table, such as ts, py or md.");
      types.emplace();
      for (const auto& g : it->second) {
        auto compiled = base::Glob::compile(g);
        if (compiled) types->push_back(std::move(*compiled));
      }
    }
  }
  const unsigned context = options.output_mode == OutputMode::Content
                               ? unsigned(std::min<std::uint64_t>(options.context_lines, kMaxContextLines))
                               : 0;
  const std::uint64_t maximum = effective_maximum(options.max_results);
  const auto deadline = base::clock().steady_now() + limits.time_limit;
  std::optional<std::string> glob;
  if (options.glob && !base::trim_unicode_white_space(*options.glob).empty()) glob = options.glob;

  std::size_t skip_at = 0;
  auto configure = [&](WalkerSettings& settings, const fs::path&) -> base::Status {
    settings.max_file_size = kMaxSearchedFileSize;
    if (skip)
      settings.pass_over = [&](const std::string& path) {
        if (skip_at == skip->size() || (*skip)[skip_at] != path) return false;
        ++skip_at;
        return true;
      };
    if (glob)
      if (auto added = settings.add_override(*glob); !added)
        return base::fail("Invalid glob '" + *glob + "': " + added.error());
    if (types) settings.name_filter = types;
    return {};
  };
  std::string data;
  SearchedFiles searched;
  const FileVisitor visitor = [&](WalkedFile& file) {
    const std::string& path = file.path;
    if (read_searchable(file, data)) {
      const std::string text = base::utf8_lossy(path);
      CollectSink sink(text, options.output_mode, maximum, deadline, outcome);
      search_bytes(data, *matcher, context, sink);
      // Only a search that ends without a result runs the probe that needs these.
      if (!options.include_ignored && list_size(outcome, options.output_mode) == 0) searched.push_back(path);
      if (sink.matches() > 0) {
        if (options.output_mode == OutputMode::Files) outcome.files.push_back(text);
        if (options.output_mode == OutputMode::Count) outcome.counts.push_back({text, sink.matches()});
      }
    }
    return list_size(outcome, options.output_mode) >= maximum || base::clock().steady_now() >= deadline;
  };
  ASSIGN_OR_RETURN(WalkSummary summary,
                   walk_files(starts, options.include_ignored ? IncludeIgnored::Yes : IncludeIgnored::No, limits,
                              options.exclusion, configure, visitor));
  outcome.hit_limit = list_size(outcome, options.output_mode) >= maximum;
  outcome.timed_out = summary.timed_out || base::clock().steady_now() >= deadline;
  outcome.files_seen = summary.files_seen;
  outcome.file_limit_hit = summary.file_limit_hit;
  if (!options.include_ignored && outcome.hits.empty() && outcome.files.empty() && outcome.counts.empty() &&
      !outcome.timed_out) {
    SearchOptions probe = options;
    probe.include_ignored = true;
    probe.max_results = 1;
    // Every file just searched held no match; only the ignored ones are left to read.
    auto found = search_files(starts, probe, WalkLimits{20'000, std::chrono::seconds(3)}, &searched);
    outcome.ignored_match = found && (!found->hits.empty() || !found->files.empty() || !found->counts.empty());
  }
  return outcome;
}

}  // namespace

base::Result<SearchOutcome> search(const std::vector<fs::path>& starts, const SearchOptions& options,
                                   const WalkLimits& limits) {
  return search_files(starts, options, limits, nullptr);
}

namespace {
Json hit_value(const SearchHit& hit) {
  Json j = Json::object();
  j["path"] = hit.path;
  j["line"] = hit.line;
  j["text"] = hit.text;
  if (hit.context) j["context"] = *hit.context;
  return j;
}
}  // namespace

std::string hit_json(const SearchHit& hit) { return hit_value(hit).dump(); }

}  // namespace file_tools

namespace file_tools {

base::Result<std::string> grep_inner(const workspace_access::ScopedRoots& view, const GrepRequest& request,
                                     const file_tools::WalkLimits& limits) {
  if (base::trim_unicode_white_space(request.query).empty())
    return base::fail(std::string("The search query is empty."));
  ASSIGN_OR_RETURN(auto starts, workspace_access::scan_roots(view, request.path));
  file_tools::SearchOptions o;
  o.query = request.query;
  o.glob = request.glob;
  o.file_type = request.file_type;
  o.context_lines = request.context_lines.value_or(0);
  o.max_results = request.max_results.value_or(50);
  o.exclusion = view.walk_exclusion();
  o.literal = request.regex ? !*request.regex : request.fixed_strings ? *request.fixed_strings : true;
  o.literal_fallback = request.fixed_strings.has_value();
  o.multiline = request.multiline.value_or(false);
  o.include_ignored = request.include_ignored.value_or(false);
  o.case_mode = !request.case_sensitive   ? file_tools::CaseMode::Smart
                : *request.case_sensitive ? file_tools::CaseMode::Sensitive
                                          : file_tools::CaseMode::Insensitive;
  if (request.output_mode == "files" || request.output_mode == "files_with_matches")
    o.output_mode = file_tools::OutputMode::Files;
  else if (request.output_mode == "count")
    o.output_mode = file_tools::OutputMode::Count;
  ASSIGN_OR_RETURN(file_tools::SearchOutcome outcome, file_tools::search(starts, o, limits));
  const std::uint64_t maximum = std::clamp<std::uint64_t>(o.max_results, 1, file_tools::kMaxResultsCap);
  std::optional<std::string> hit_notice;
  if (outcome.hit_limit)
    hit_notice = "Hit limit of " + std::to_string(maximum) +
                 " reached; there may be more matches. Narrow query, glob or path, raise maxResults (at most " +
                 std::to_string(file_tools::kMaxResultsCap) + "), or use outputMode \"files\" or \"count\".";
  file_tools::WalkSummary summary{outcome.files_seen, outcome.file_limit_hit, outcome.timed_out, outcome.ignored_match};
  auto notice = file_tools::join_notices(
      file_tools::incomplete_walk_notice(summary, limits.max_files, limits.time_limit), std::move(hit_notice));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["truncated"] = outcome.hit_limit || outcome.file_limit_hit || outcome.timed_out;
  if (notice) j["notice"] = *notice;
  if (outcome.literal_fallback_used)
    j["note"] = "query is not a valid regular expression (RE2 syntax), so it was searched as literal text.";
  j["hits"] = nlohmann::ordered_json::array();
  if (o.output_mode == file_tools::OutputMode::Content)
    for (const auto& h : outcome.hits) j["hits"].push_back(file_tools::hit_value(h));
  if (o.output_mode == file_tools::OutputMode::Files) j["files"] = outcome.files;
  if (o.output_mode == file_tools::OutputMode::Count) {
    j["counts"] = nlohmann::ordered_json::array();
    for (const auto& c : outcome.counts) {
      nlohmann::ordered_json count = nlohmann::ordered_json::object();
      count["path"] = c.path;
      count["count"] = c.count;
      j["counts"].push_back(std::move(count));
    }
  }
  return j.dump();
}

}  // namespace file_tools
