/*
 * Reduces texts, URLs, breadcrumbs and stack traces to parts that carry no user content, mostly by
 * matching them against fixed PCRE2 patterns. redact_paths is the base: it swaps file paths for a
 * token, and content_free_message runs it before comparing a text with the list of known messages.
 * The breadcrumb function combines the message, code-name, URL and method checks. Patterns are
 * compiled on first use, shared by all threads and kept until the process ends. patterns and
 * matches_of expose the same table by index, so both must list it in the same order.
 */
#include "update_and_reporting/internal/report_scrub.h"

// Must stand before the include: it makes the pcre2_ names mean the 8-bit library, so all lengths
// and offsets here are bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"

namespace update_and_reporting {
namespace {

// A half-open byte range, end not included, counted from the start of the searched text.
struct Span {
  std::size_t begin = 0, end = 0;
};

struct Match {
  Span whole;
  Span group1;  // empty when the pattern has no group 1 or it did not take part
  bool has_group1 = false;
};

// One compiled pattern, shared by all threads. Unicode classes as the patterns mean them; any
// bytes are accepted (invalid UTF-8 never matches a character).
class Pattern {
 public:
  // `expression` must be valid: a pattern that does not compile prints `name` and aborts the
  // process, since scrubbing cannot go on without it. The text is kept for patterns().
  Pattern(std::string_view expression, const char* name) : expression_(expression) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code_) {
      std::fprintf(stderr, "%s\n", name);
      std::abort();
    }
    (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // without JIT the interpreter serves
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Searches from byte `from` but hands over the whole text, so "^" and "\b" still see what stands
  // before that point; passing a cut-off tail would let "^" match in the middle. Offsets in the
  // result count from the start of `text`.
  std::optional<Match> find(std::string_view text, std::size_t from = 0) const {
    pcre2_match_data* md = thread_match_data();
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, md, nullptr);
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Match m;
    m.whole = {ov[0], ov[1]};
    // rc is one more than the highest group that took part, so above 1 means slot 2 and 3 were
    // filled in. A group skipped in favour of a later one is marked PCRE2_UNSET.
    if (rc > 1 && ov[2] != PCRE2_UNSET) {
      m.group1 = {ov[2], ov[3]};
      m.has_group1 = true;
    }
    return m;
  }
  bool found_in(std::string_view text) const { return find(text).has_value(); }
  const std::string& expression() const { return expression_; }

 private:
  // Every match writes into this block, so threads cannot share one. The next find on the same
  // thread overwrites it, which is why find copies the offsets into a Match. Four pairs leave room
  // for the whole match and three groups; the patterns here use at most one.
  static pcre2_match_data* thread_match_data() {
    struct Data {
      pcre2_match_data* md = pcre2_match_data_create(4, nullptr);
      ~Data() { pcre2_match_data_free(md); }
    };
    thread_local Data data;
    return data.md;
  }

  std::string expression_;
  pcre2_code* code_ = nullptr;  // never freed: reports may be scrubbed while the process exits
};

// Escapes every ASCII punctuation character so the text matches itself.
std::string literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Letters and digits must stay bare, since a backslash would give them a meaning ("\d"). Bytes
    // from 0x80 up belong to UTF-8 characters and are left whole.
    if (u < 0x80 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) out += '\\';
    out += c;
  }
  return out;
}

// The Linux homes join the path starts: /root, /var/home, and $HOME wherever it lies.
std::string path_expression() {
  std::string starts = R"re(/(?:Users|home|root|var/home|Volumes|private|tmp|mnt|media|run/media|var/folders)/)re";
  // Trailing slashes go first, so "/srv/u1/" adds the start "/srv/u1/" with exactly one slash. A
  // home of "/" is left out: it would turn every absolute path into a home path. A relative or
  // unset HOME adds nothing.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    std::string_view h(home);
    while (h.size() > 1 && h.back() == '/') h.remove_suffix(1);
    if (h.size() > 1) starts += "|" + literal(h) + "/";
  }
  return R"re((^|[^\w./\\~-])(?:file://(?:/?[A-Za-z]:)?|\\{2,}[^\\/\s"'`<>|:]+[\\/]|[A-Za-z]:[\\/]|~[\\/]|)re" +
         starts + R"re()[^\n\r\t"'`<>|:]*)re";
}

// The static is set up once, even with several threads calling, so HOME is read at the first use
// and later changes have no effect. The object is never deleted and thus outlives static
// destructors; the accessors below do the same.
const Pattern& path_pattern() {
  static const Pattern* p = new Pattern(path_expression(), "static path pattern");
  return *p;
}
const Pattern& extension_pattern() {
  static const Pattern* p = new Pattern(R"re(\.([A-Za-z0-9]{1,8})\b)re", "static extension pattern");
  return *p;
}
// At most 40 characters, beginning with a lower-case letter.
const Pattern& console_tag_pattern() {
  static const Pattern* p = new Pattern(R"re(^[a-z][a-z0-9:_-]{0,39}$)re", "static console-tag pattern");
  return *p;
}
// Four digits in a row anywhere; is_console_tag uses it to refuse tags that may hold an
// identifier.
const Pattern& id_like_pattern() {
  static const Pattern* p = new Pattern(R"re(\d{4})re", "static id-like pattern");
  return *p;
}
const Pattern& code_name_pattern() {
  static const Pattern* p = new Pattern(R"re(^[A-Za-z0-9_$.:<>-]{1,128}$)re", "static code-name pattern");
  return *p;
}
const Pattern& method_pattern() {
  static const Pattern* p = new Pattern(R"re(^[A-Z]{3,7}$)re", "static method pattern");
  return *p;
}
// Has no dot, space or percent sign, so file names and escaped text in a URL do not pass as a
// plain segment.
const Pattern& segment_pattern() {
  static const Pattern* p = new Pattern(R"re(^[A-Za-z0-9_-]{1,64}$)re", "static path-segment pattern");
  return *p;
}

// Texts with no user content, in the order they are tried. 10 to 14 are the C++ runtime's own
// texts for an empty optional or expected, an index or position past the end, and a size
// beyond what a container can hold.
constexpr std::array<std::string_view, 20> kSafeMessages = {
    R"re(^Cannot (?:read|set) properties of (?:undefined|null) \((?:reading|setting) '[A-Za-z0-9_$]{1,64}'\)$)re",
    R"re(^(?:undefined|null) is not an object \(evaluating '[A-Za-z0-9_$.\[\]()]{1,128}'\)$)re",
    R"re(^[A-Za-z0-9_$.\[\]()]{1,128} is not (?:a function|a constructor|iterable|defined)$)re",
    R"re(^Can't find variable: [A-Za-z0-9_$]{1,64}$)re",
    R"re(^(?:Failed to fetch|Load failed|NetworkError when attempting to fetch resource\.|The operation was aborted\.|signal is aborted without reason|The user aborted a request\.|Maximum call stack size exceeded\.?)$)re",
    R"re(^ResizeObserver loop (?:limit exceeded|completed with undelivered notifications\.)$)re",
    R"re(^Non-Error promise rejection captured with value:)re",
    R"re(^Object captured as (?:promise rejection|exception) with keys:)re",
    R"re(^Unhandled rejection: [a-z]{1,32} event from (?:<[a-z0-9-]{1,32}(?: [A-Za-z0-9:/._-]{1,256})?>|unknown target)$)re",
    R"re(^(?:bad optional access|bad access to std::expected without expected value))re",
    R"re(^(?:[a-z_]{1,32}::_M_range_check|basic_string::at|array::at|bitset::_M_check|bitset::set|bitset::reset|bitset::flip|bitset::test): __n \(which is \d+\) >= (?:this->size\(\)|_Nm|_Nb) \(which is \d+\)$)re",
    R"re(^basic_string(?:_view)?::substr: __pos \(which is \d+\) > (?:this->size\(\)|__size) \(which is \d+\)$)re",
    R"re(^(?:basic_string::_M_create|basic_string::_M_replace_aux|basic_string::_M_replace|basic_string::append|basic_string::_M_check_length|vector::_M_realloc_insert|vector::_M_realloc_append|vector::_M_fill_insert|vector::_M_default_append|vector::reserve|cannot create std::vector larger than max_size\(\)|cannot create std::deque larger than max_size\(\))$)re",
    R"re(^basic_string(?:_view)?::[a-z_]{1,32}: __pos \(which is \d+\) > (?:this->size\(\)|__size) \(which is \d+\))re",
    R"re(^panic at [A-Za-z0-9_\[\]/\\.-]{1,256}:\d+:\d+$)re",
    R"re(^panic caught in '[A-Za-z0-9_:. -]{1,64}'$)re",
    R"re(^[A-Za-z0-9_:-]{1,64} caught a panic in [A-Za-z0-9_:. -]{1,64} at [A-Za-z0-9_\[\]/\\.-]{1,256}:\d+:\d+)re",
    R"re(^\[[a-z0-9][a-z0-9:._-]{0,63}\])re",
    R"re(^[a-z][a-z0-9]*(?:_[a-z0-9]+)+(?::|$))re",
    R"re(^[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+(?::|$))re",
};

// Keeps the order of kSafeMessages, on which both the first match in content_free_message and the
// numbering in patterns() depend.
const std::vector<const Pattern*>& safe_message_patterns() {
  static const auto* table = [] {
    auto* out = new std::vector<const Pattern*>();
    for (auto expression : kSafeMessages) out->push_back(new Pattern(expression, "static safe-message pattern"));
    return out;
  }();
  return *table;
}

// Entries must be lower case, as path_token lowers the candidate first, and at most 8 characters
// long, the limit of the extension pattern ("appimage" just fits).
constexpr std::array<std::string_view, 75> kKnownExtensions = {
    "pdf",  "doc",  "docx", "dot",     "dotx", "odt",  "rtf",  "txt", "md",  "pages",   "xls", "xlsx", "xlsm",
    "ods",  "csv",  "tsv",  "numbers", "ppt",  "pptx", "odp",  "key", "eml", "msg",     "ics", "vcf",  "png",
    "jpg",  "jpeg", "gif",  "webp",    "heic", "tif",  "tiff", "bmp", "svg", "eps",     "mp3", "m4a",  "wav",
    "ogg",  "webm", "mp4",  "mov",     "zip",  "rar",  "7z",   "tar", "gz",  "json",    "xml", "html", "htm",
    "log",  "yaml", "yml",  "toml",    "js",   "mjs",  "cjs",  "ts",  "tsx", "jsx",     "rs",  "py",   "go",
    "java", "rb",   "php",  "sh",      "dmg",  "exe",  "msi",  "app", "deb", "appimage"};

bool known_extension(std::string_view lowered) {
  for (auto e : kKnownExtensions)
    if (e == lowered) return true;
  return false;
}

// Looks through the whole last component, not just its end, because a matched path may run on over
// spaces into the sentence: "b.pdf missing" still gives "[path].pdf". The last known extension
// wins, so "x.tar.gz" gives "[path].gz" and "x.tar.backup" gives "[path].tar". Without a known one
// the result is "[path]".
std::string path_token(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  const std::string_view leaf = cut == std::string_view::npos ? path : path.substr(cut + 1);
  std::optional<std::string> known;
  std::size_t from = 0;
  while (from <= leaf.size()) {
    auto m = extension_pattern().find(leaf, from);
    if (!m) break;
    if (m->has_group1) {
      auto lowered = base::ascii_lower(leaf.substr(m->group1.begin, m->group1.end - m->group1.begin));
      if (known_extension(lowered)) known = std::move(lowered);
    }
    from = m->whole.end > m->whole.begin ? m->whole.end : m->whole.end + 1;
  }
  return known ? "[path]." + *known : "[path]";
}

}  // namespace

// A path runs on to a line break, tab, quote, angle bracket, pipe or colon. "at /home/u/x.rs:12:5"
// therefore becomes "at [path].rs:12:5", with the position kept.
std::string redact_paths(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  while (from <= text.size()) {
    auto m = path_pattern().find(text, from);
    if (!m) break;
    // Group 1 is the character before the path, or empty at the start of the text. It is not part
    // of the path and is copied through.
    const std::size_t path_begin = m->has_group1 ? m->group1.end : m->whole.begin;
    out.append(text.substr(copied, path_begin - copied));
    const std::string_view path = text.substr(path_begin, m->whole.end - path_begin);
    // A path start is never blank, so trimming shortens only the end. That is why the cut-off
    // blanks can be put back with substr(kept.size()) after the token.
    const std::string_view kept = base::trim_unicode_white_space(path);
    out += path_token(kept);
    out.append(path.substr(kept.size()));
    // The delimiter that ended this path may serve as group 1 of the next one, so it is not
    // skipped: "/tmp/a:/tmp/b" becomes "[path]:[path]".
    copied = m->whole.end;
    // A match always holds a path start, so it is never empty.
    from = m->whole.end;
  }
  if (copied == 0 && out.empty()) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string content_free_message(std::string_view text) {
  // Paths must go first: the panic patterns allow square brackets but no spaces in a location, so
  // "panic at /home/u/x.rs:12:5" is recognised as "panic at [path].rs:12:5".
  const std::string redacted = redact_paths(base::trim_unicode_white_space(text));
  if (redacted.empty()) return {};
  for (const Pattern* p : safe_message_patterns()) {
    auto m = p->find(redacted);
    if (!m) continue;
    // The first pattern that matches decides. With nothing after the match the text is returned as
    // it is; otherwise only the matched start stays: "load_failed: my notes" becomes "load_failed:
    // [redacted]".
    std::string_view matched = std::string_view(redacted).substr(m->whole.begin, m->whole.end - m->whole.begin);
    const std::string_view rest = base::trim_unicode_white_space(std::string_view(redacted).substr(m->whole.end));
    if (rest.empty()) return std::string(matched);
    const std::string_view trimmed = base::trim_unicode_white_space(matched);
    // Only the end is trimmed: every pattern starts with a fixed, non-blank character.
    matched = matched.substr(0, static_cast<std::size_t>(trimmed.data() - matched.data()) + trimmed.size());
    return std::string(matched) + " [redacted]";
  }
  // Scrubbing this result again leaves it alone, because "[redacted]" itself fits the pattern for
  // a bracketed tag.
  return "[redacted]";
}

// "job-202" passes and "job-2024" does not, because of the four digits.
bool is_console_tag(std::string_view text) {
  return console_tag_pattern().found_in(text) && !id_like_pattern().found_in(text);
}

std::optional<std::string> content_free_code_name(std::string_view text) {
  if (code_name_pattern().found_in(text)) return std::string(text);
  return std::nullopt;
}

bool is_safe_method(std::string_view text) { return method_pattern().found_in(text); }

std::string content_free_url(std::string_view text) {
  // Query and fragment go before anything else is looked for, so a "://" or "@" inside them cannot
  // be taken for the scheme or the user part. Without either mark npos is capped to the size and
  // the text stays whole.
  text = text.substr(0, std::min(text.find_first_of("?#"), text.size()));
  std::string head;
  std::string_view path = text;
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    const std::string_view after = text.substr(sep + 3);
    const auto slash = after.find('/');
    std::string_view authority = after.substr(0, slash);
    // Cuts after the last "@", so user name and password are dropped and host and port stay.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    head = std::string(text.substr(0, sep + 3)) + std::string(authority);
    path = slash == std::string_view::npos ? std::string_view{} : after.substr(slash);
  }
  std::string out = std::move(head);
  std::size_t start = 0;
  bool first = true;
  // A URL that ends with its host gets no slash added.
  if (path.empty()) return out;
  while (true) {
    const auto slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (!first) out += '/';
    first = false;
    // Empty pieces are kept so that leading and double slashes survive. "/files/42/my
    // plan.pdf?x=1" gives "/files/42/:x".
    if (piece.empty() || segment_pattern().found_in(piece))
      out.append(piece);
    else
      out += ":x";
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Builds a new object from known keys. A type that is no code name becomes "default", whereas such
// a category is left out.
nlohmann::json content_free_breadcrumb(const nlohmann::json& breadcrumb, bool strict) {
  if (!breadcrumb.is_object()) return breadcrumb;
  nlohmann::json out = nlohmann::json::object();
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = breadcrumb.find(key);
    if (it == breadcrumb.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto it = breadcrumb.find("timestamp"); it != breadcrumb.end()) out["timestamp"] = *it;
  auto type = text_of("type");
  auto type_name = type ? content_free_code_name(*type) : std::nullopt;
  out["type"] = type_name.value_or("default");
  auto category = text_of("category");
  auto category_name = category ? content_free_code_name(*category) : std::nullopt;
  if (category_name) out["category"] = *category_name;
  if (auto it = breadcrumb.find("level"); it != breadcrumb.end()) out["level"] = *it;
  // Compares the raw category. Crumbs of these three kinds keep their scrubbed message even in
  // strict mode, where other crumbs lose it.
  const bool panic_category =
      category && (*category == "caught-panic" || *category == "os-callback" || *category == "panic");
  if (!strict || panic_category) {
    if (auto message = text_of("message")) out["message"] = content_free_message(*message);
  }
  if (auto it = breadcrumb.find("data"); it != breadcrumb.end()) {
    // "data" stays an object whenever the crumb had one, empty in strict mode. Each entry needs
    // both a known key and the expected type, so a "status_code" given as text is left out.
    nlohmann::json data = nlohmann::json::object();
    if (!strict && it->is_object()) {
      for (const auto& [key, value] : it->get_ref<const nlohmann::json::object_t&>()) {
        if (key == "status_code" && value.is_number()) {
          data[key] = value;
        } else if ((key == "url" || key == "from" || key == "to") && value.is_string()) {
          data[key] = content_free_url(value.get<std::string>());
        } else if (key == "method" && value.is_string() && is_safe_method(value.get<std::string>())) {
          data[key] = value;
        }
      }
    }
    out["data"] = std::move(data);
  }
  return out;
}

// Works on a copy and empties fields rather than removing them, so the shape stays; only
// "context_line" is erased. Fields that were not there are not added.
nlohmann::json content_free_stacktrace(const nlohmann::json& stacktrace, bool strict) {
  if (!stacktrace.is_object()) return stacktrace;
  nlohmann::json out = stacktrace;
  if (strict && out.contains("registers")) out["registers"] = nlohmann::json::object();
  if (auto frames = out.find("frames"); frames != out.end() && frames->is_array()) {
    for (auto& frame : *frames) {
      if (!frame.is_object()) continue;
      // Variable values go in both modes; the source lines around the frame go only in strict
      // mode.
      if (frame.contains("vars")) frame["vars"] = nlohmann::json::object();
      if (!strict) continue;
      if (frame.contains("pre_context")) frame["pre_context"] = nlohmann::json::array();
      if (frame.contains("post_context")) frame["post_context"] = nlohmann::json::array();
      frame.erase("context_line");
    }
  }
  return out;
}

std::vector<NamedPattern> patterns() {
  std::vector<NamedPattern> out = {{"path", path_pattern().expression()},
                                   {"extension", extension_pattern().expression()},
                                   {"console-tag", console_tag_pattern().expression()},
                                   {"id-like", id_like_pattern().expression()},
                                   {"code-name", code_name_pattern().expression()},
                                   {"method", method_pattern().expression()},
                                   {"path-segment", segment_pattern().expression()}};
  // Names count from 1 while indexes count from 0: "safe-message-1" sits at index 7, after the
  // seven fixed patterns.
  for (std::size_t i = 0; i < safe_message_patterns().size(); ++i)
    out.push_back({"safe-message-" + std::to_string(i + 1), safe_message_patterns()[i]->expression()});
  return out;
}

// `pattern` is an index into the list patterns() returns, so `fixed` must keep the order used
// there. The result holds byte ranges, end not included.
std::vector<std::pair<std::size_t, std::size_t>> matches_of(std::size_t pattern, std::string_view text) {
  static const std::array<const Pattern* (*)(), 7> fixed = {
      [] { return &path_pattern(); },    [] { return &extension_pattern(); }, [] { return &console_tag_pattern(); },
      [] { return &id_like_pattern(); }, [] { return &code_name_pattern(); }, [] { return &method_pattern(); },
      [] { return &segment_pattern(); }};
  // Index 7 is the first safe message. With 20 of them, an index of 27 or more makes at() throw
  // std::out_of_range.
  const Pattern* p = pattern < fixed.size() ? fixed[pattern]() : safe_message_patterns().at(pattern - fixed.size());
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t from = 0;
  // Includes the position at the very end, where an empty match is still possible; the step of at
  // least one byte then ends the loop.
  while (from <= text.size()) {
    auto m = p->find(text, from);
    if (!m) break;
    out.emplace_back(m->whole.begin, m->whole.end);
    if (m->whole.end > m->whole.begin) {
      from = m->whole.end;
    } else {
      // An empty match: step over one whole character.
      from = m->whole.end + std::max<std::size_t>(1, base::decode_utf8_step(text, m->whole.end).length);
    }
  }
  return out;
}

}  // namespace update_and_reporting
