// The file route of the preview file server: a granted file with its media type, byte ranges
// and security headers; HTML pages read whole to take the page scripts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/ascii.h"
#include "base/io_error.h"
#include "base/trim.h"
#include "base/url.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/plugins/http_server.h"
#include "preview_inspect/fileserver.h"
#include "preview_inspect/internal/script_injection.h"
#include "workspace_access/access_state.h"
#include "workspace_access/confined_open.h"
#include "workspace_access/path_resolution.h"

namespace preview_inspect {
namespace net = framework::net;

namespace {

// The refusal text in respond_with_file names this limit as 32 MB, so the two must change
// together.
constexpr std::uint64_t kHtmlPageLimit = 32 * 1024 * 1024;
constexpr std::size_t kRangeValueLimit = 256;
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPageCsp =
    "default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob:; connect-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' data: blob:; font-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'";

struct TypeRow {
  std::string_view extension;
  std::string_view type;
};
// Extensions must be in lower case and two to five characters long, or content_type_for never
// matches them.
constexpr TypeRow kTypes[] = {
    {"html", kHtml},
    {"htm", kHtml},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"pdf", "application/pdf"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
};

void reply_text(net::Exchange& exchange, unsigned status, std::string body, net::Headers extra = {}) {
  net::Headers headers{{"Content-Type", "text/plain; charset=UTF-8"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  (void)exchange.respond(net::ServerResponse{status, std::move(headers), std::move(body)});
}

void add_content_headers(net::Headers& headers, std::string_view type) {
  headers.emplace_back("Content-Type", std::string(type));
  headers.emplace_back("Cache-Control", "no-cache");
  // Holds the browser to the declared type, so a file of unknown kind stays plain text even if its
  // content looks like HTML.
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  headers.emplace_back("Referrer-Policy", "no-referrer");
  if (type.starts_with("text/html")) headers.emplace_back("Content-Security-Policy", std::string(kPageCsp));
}

std::string read_failed(const std::string& why) { return "Datei konnte nicht gelesen werden: " + why; }

}  // namespace

// Looks only at what follows the last dot, ignoring case: "Photo.JPG" gives image/jpeg.
// "Makefile", ".html" with its leading dot, and "a.tar.gz", whose "gz" is not in the table, all
// give plain text.
std::string_view content_type_for(std::string_view file_name) {
  constexpr std::string_view kPlainFile = "text/plain; charset=utf-8";
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kPlainFile;
  const std::string_view extension = file_name.substr(dot + 1);
  if (extension.size() < 2 || extension.size() > 5 || !base::is_valid_utf8(extension)) return kPlainFile;
  const std::string lowered = base::ascii_lower(extension);
  for (const auto& row : kTypes) {
    if (row.extension == lowered) return row.type;
  }
  return kPlainFile;
}

// Accepts digits only: a sign, an inner space or an empty text gives no value.
std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never wraps. At 1844674407370955161 a further 5 just
    // fits and gives UINT64_MAX, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A header that is absent, malformed or in another unit leads to the whole file, not to an error.
// Only a well-formed range that selects no byte of the file is unsatisfiable.
RangeOutcome range_outcome(std::optional<std::string_view> range, std::uint64_t size) {
  using Kind = RangeOutcome::Kind;
  const RangeOutcome full{Kind::full, 0, size};
  const RangeOutcome unsatisfiable{Kind::unsatisfiable, 0, 0};
  if (!range || range->size() > kRangeValueLimit) return full;
  const std::string_view value = base::trim_ascii_space(*range);
  const auto eq = value.find('=');
  if (eq == std::string_view::npos || !base::ascii_iequals(base::trim_ascii_space(value.substr(0, eq)), "bytes")) {
    return full;
  }
  std::string_view spec;
  int pieces = 0;
  std::string_view list = value.substr(eq + 1);
  for (;;) {
    const auto comma = list.find(',');
    const auto piece = base::trim_ascii_space(list.substr(0, comma));
    // Empty list items are not counted, so "bytes=,0-4" is still one range. Two or more lead to
    // the whole file, as the result can describe only one stretch.
    if (!piece.empty() && ++pieces == 1) spec = piece;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (pieces != 1) return full;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return full;
  const auto first_text = base::trim_ascii_space(spec.substr(0, dash));
  const auto last_text = base::trim_ascii_space(spec.substr(dash + 1));
  if (!first_text.empty()) {
    const auto first = parse_digits(first_text);
    if (!first) return full;
    std::optional<std::uint64_t> last;
    if (!last_text.empty()) {
      last = parse_digits(last_text);
      // An end before the start, as in "5-2", makes the range malformed, not unsatisfiable.
      if (!last || *last < *first) return full;
    }
    // Also catches every start in an empty file, so size - 1 below cannot wrap.
    if (*first >= size) return unsatisfiable;
    // The end is inclusive and cut to the file. For 10 bytes, "2-5" gives first 2 and length 4,
    // "4-99" gives 4 and 6, and "7-" gives 7 and 3.
    const std::uint64_t end = !last || *last >= size ? size - 1 : *last;
    return {Kind::partial, *first, end - *first + 1};
  }
  // Without a start the number counts bytes from the end: for a file of 10, "-3" gives first 7 and
  // length 3, and "-50" is cut to all 10, still as a partial answer. A lone "-" has no number and
  // yields the whole file.
  const auto suffix = parse_digits(last_text);
  if (!suffix) return full;
  if (size == 0 || *suffix == 0) return unsatisfiable;
  const std::uint64_t length = std::min(*suffix, size);
  return {Kind::partial, size - length, length};
}

// The steps build on each other: the token selects the scope, the path is resolved within that
// scope, and the opened descriptor is checked before its content is used. Each failure answers the
// exchange and returns, so a request gets one response.
void respond_with_file(framework::App& app, net::Exchange exchange, const ServingMap& serving) {
  const auto& request = exchange.request();
  std::optional<std::string> range;
  // A Range sent with If-Range is ignored and the whole file goes out: the responses here carry
  // neither ETag nor Last-Modified, so there is no validator the condition could match.
  if (!request.header("If-Range")) {
    if (auto value = request.header("Range")) range = std::string(*value);
  }
  // path is a view into this copy, which must therefore outlive it.
  const std::string target = request.target;
  const std::string_view path = std::string_view(target).substr(0, target.find('?'));
  const auto split = split_scope_token(path, serving);
  if (!split) return reply_text(exchange, 403, "Zugriff verweigert.");
  // Decoded only after the token is split off, so an escaped slash in the rest cannot shift that
  // boundary.
  const std::string decoded = base::utf8_lossy(base::percent_decode(split->rest));

  auto* access = app.state<workspace_access::ZorivuState>();
  if (!access) return reply_text(exchange, 500, read_failed("state not managed: ZorivuState"));
  auto resolved =
      workspace_access::resolve_path_in_root(access->scoped(split->scope), decoded, workspace_access::Reach::Strict);
  if (!resolved) return reply_text(exchange, 403, resolved.error());

  // Opened beneath the folder that admitted it: a link swapped in since the resolution fails here
  // instead of leading outside; a FIFO opens at once and is refused below.
  auto opened = workspace_access::open_confined_io(*resolved, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0,
                                                   workspace_access::MissingFolders::Refuse);
  if (!opened) {
    // The listed codes mean that the path leads to no usable file within the root, and they are
    // answered like a missing file. Others, such as EACCES, or an error without a system code,
    // give 500.
    const int code = opened.error().os_code.value_or(0);
    if (code == ENOENT || code == ENOTDIR || code == ELOOP || code == EXDEV || code == ENXIO) {
      return reply_text(exchange, 404, "Datei nicht gefunden.");
    }
    return reply_text(exchange, 500, read_failed(opened.error().text()));
  }
  base::UniqueFd file = *std::move(opened);
  struct stat st {};
  // Asks the descriptor, not the path, so type and size belong to the very file that is sent, even
  // if the name is replaced meanwhile.
  if (::fstat(file.get(), &st) != 0) return reply_text(exchange, 500, read_failed(base::IoError::last().text()));
  if (!S_ISREG(st.st_mode)) return reply_text(exchange, 404, "Datei nicht gefunden.");
  // Reads of a regular file block as usual from here on.
  (void)::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string_view type = content_type_for(resolved->path.filename().native());

  // Larger HTML files skip this branch and are streamed below without scripts, with ranges
  // allowed. The limit is passed to the read as well because the file can grow after fstat.
  if (type.starts_with("text/html") && size <= kHtmlPageLimit) {
    auto page = base::read_file(file.get(), kHtmlPageLimit);
    file.reset();
    if (!page) {
      if (page.error().os_code == EFBIG) {
        return reply_text(exchange, 500, "Die HTML-Datei ist zu groß für die Vorschau (höchstens 32 MB).");
      }
      return reply_text(exchange, 500, read_failed(page.error().text()));
    }
    auto* state = app.state<FileServerState>();
    // Without a FileServerState, the key falls back to "default", so the page still gets an
    // endpoint under its own token.
    const std::string key = state ? state->preview_key_for_page(target, split->token) : std::string("default");
    const std::string endpoint = "/" + std::string(split->token) + "/__zorv-preview-console/" + key;
    // The injected scripts shift the page's bytes, so offsets in the file would not fit the
    // response. A Range header is therefore ignored for these pages, and the answer is always the
    // whole page.
    net::Headers headers{{"Accept-Ranges", "none"}};
    add_content_headers(headers, kHtml);
    (void)exchange.respond(
        net::ServerResponse{200, std::move(headers),
                            inject_preview_scripts(std::move(*page), endpoint, /*restrict_host_origins=*/true,
                                                   /*network_shims=*/false)});
    return;
  }

  const auto outcome = range_outcome(range, size);
  if (outcome.kind == RangeOutcome::Kind::unsatisfiable) {
    // The star form of Content-Range tells the client the real size, from which it can ask for a
    // valid range.
    return reply_text(exchange, 416, "Der angeforderte Bereich liegt außerhalb der Datei.",
                      {{"Content-Range", "bytes */" + std::to_string(size)}, {"Accept-Ranges", "bytes"}});
  }
  // For a full response first is 0, so one path serves both kinds.
  if (::lseek(file.get(), static_cast<off_t>(outcome.first), SEEK_SET) < 0) {
    return reply_text(exchange, 500, read_failed(base::IoError::last().text()));
  }
  net::Headers headers{{"Accept-Ranges", "bytes"}};
  unsigned status = 200;
  // Content-Range names the last byte, not the length: first 2 and length 4 of a 10-byte file give
  // "bytes 2-5/10".
  if (outcome.kind == RangeOutcome::Kind::partial) {
    status = 206;
    headers.emplace_back("Content-Range", "bytes " + std::to_string(outcome.first) + "-" +
                                              std::to_string(outcome.first + outcome.length - 1) + "/" +
                                              std::to_string(size));
  }
  add_content_headers(headers, type);
  // Exactly the announced length goes out; a file that shrank meanwhile ends the connection
  // early, and one that grew is cut.
  net::StreamedResponse response{status, std::move(headers), outcome.length, {}};
  // Only the raw descriptor is handed over; file still owns it and closes it on return, so it must
  // stay in scope across respond.
  response.body_file = file.get();
  (void)exchange.respond(std::move(response));
}

}  // namespace preview_inspect
