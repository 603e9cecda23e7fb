#include "doc_runtime/install/internal/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app_config/settings.h"
#include "base/ascii.h"
#include "base/clock.h"
#include "base/hex.h"
#include "base/io_error.h"
#include "base/json_arguments.h"
#include "base/json_string.h"
#include "base/log.h"
#include "base/net_address.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "doc_runtime/internal/test_switch.h"
#include "framework/plugins/http_client.h"

namespace doc_runtime::install::download {

namespace {

namespace fs = std::filesystem;
namespace net = framework::net;
using namespace std::chrono_literals;

constexpr std::size_t kBuffer = 256 * 1024;
constexpr std::uint64_t kSaveEvery = 8 * 1024 * 1024;
constexpr std::string_view kStopped = "stopped by the installer";

// Bytes 32..126 and the tab only.
bool printable(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::optional<std::string_view> header(const net::ResponseHead& head, std::string_view name) {
  for (const auto& [n, v] : head.headers)
    if (base::ascii_iequals(n, name)) return v;
  return std::nullopt;
}

DocRuntimeError file_error(const std::string& reason) {
  return DocRuntimeError{DocErrorCode::IoError, "Die Download-Datei konnte nicht geschrieben werden: " + reason};
}

DocRuntimeError checksum(const FileEntry& entry) {
  return DocRuntimeError{DocErrorCode::ChecksumMismatch,
                         "Die Prüfsumme von " + entry.name + " stimmt nicht. Die Datei wurde verworfen."};
}

net::Request request_for(const Client& client, const std::string& url) {
  net::Request r;
  r.url = url;
  r.max_redirections = 0;
  r.connect_timeout = 30s;
  r.stall_limit = 60s;
  r.protocols = net::Protocols::HttpsOnly;
  r.ca_file = client.ca_file;
  // The test store is on loopback: no proxy may stand between.
  if (client.ca_file) r.proxy = "";
  return r;
}

// What one download attempt came to.
struct Outcome {
  enum class Kind { Done, Retry, Fail, Discard };
  Kind kind = Kind::Done;
  DocRuntimeError error;
};
Outcome done() { return {Outcome::Kind::Done, {}}; }
Outcome retry(DocRuntimeError e) { return {Outcome::Kind::Retry, std::move(e)}; }
Outcome fail(DocRuntimeError e) { return {Outcome::Kind::Fail, std::move(e)}; }
Outcome discard(DocRuntimeError e) { return {Outcome::Kind::Discard, std::move(e)}; }

int write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t w = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    bytes = bytes.subspan(static_cast<std::size_t>(w));
    offset += static_cast<std::uint64_t>(w);
  }
  return 0;
}

Outcome finish(base::Sha256& hash, const FileEntry& entry) {
  const auto digest = hash.finish();
  if (!base::ascii_iequals(base::hex_lower(digest), entry.sha256)) return discard(checksum(entry));
  return done();
}

Outcome attempt(const Client& client, const std::string& url, const fs::path& partial, Sidecar& record,
                const FileEntry& entry, const CancelFlag& cancel, const Progress& progress) {
  const fs::path side = sidecar_path(partial);
  base::UniqueFd fd(::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return fail(file_error(base::IoError::last().text()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(file_error(base::IoError::last().text()));
  std::uint64_t have = static_cast<std::uint64_t>(st.st_size);
  if (entry.size < have) {
    if (::ftruncate(fd.get(), 0) != 0) return fail(file_error(base::IoError::last().text()));
    have = 0;
  }
  base::Sha256 hash;
  if (have > 0) {
    std::vector<std::uint8_t> buffer(kBuffer);
    for (std::uint64_t at = 0; at < have;) {
      if (cancel.load()) return fail(cancelled());
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, have - at));
      const ssize_t r = ::pread(fd.get(), buffer.data(), want, static_cast<off_t>(at));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(file_error(base::IoError::last().text()));
      if (r == 0) return fail(file_error("die Datei wurde beim Lesen kürzer"));
      hash.update(std::span(buffer.data(), static_cast<std::size_t>(r)));
      at += static_cast<std::uint64_t>(r);
    }
  }
  if (have == entry.size) return finish(hash, entry);

  net::Request request = request_for(client, url);
  if (have > 0) {
    request.headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
    if (record.etag) request.headers.emplace_back("If-Range", *record.etag);
  }
  std::optional<Outcome> stopped;  // set where accept or the sink ended the transfer
  std::uint64_t written = have;
  std::uint64_t since_save = 0;
  // The part cannot be continued: emptied, its record reset, and another try from 0.
  auto start_over = [&](std::string_view why) -> base::Status {
    if (::ftruncate(fd.get(), 0) != 0) {
      stopped = fail(file_error(base::IoError::last().text()));
    } else {
      record.etag.reset();
      record.bytes_done = 0;
      save_sidecar(side, record);
      stopped = retry(download_failed(why));
    }
    return base::fail(std::string(kStopped));
  };
  auto accept = [&](const net::ResponseHead& head) -> base::Status {
    const long status = head.status;
    if (status == 200) {
      if (written > 0) {
        if (::ftruncate(fd.get(), 0) != 0) {
          stopped = fail(file_error(base::IoError::last().text()));
          return base::fail(std::string(kStopped));
        }
        hash = base::Sha256();
        written = 0;
      }
    } else if (status == 206 && written > 0) {
      const auto range = header(head, "Content-Range");
      const std::string expected = "bytes " + std::to_string(written) + "-";
      if (!range || !printable(*range) || !range->starts_with(expected))
        return start_over("unerwarteter Content-Range");
    } else if (status == 416) {
      return start_over("Bereich nicht verfügbar");
    } else {
      auto judged = status_failure(status, head);
      stopped = judged.final ? fail(std::move(judged.error)) : retry(std::move(judged.error));
      return base::fail(std::string(kStopped));
    }
    if (auto tag = header(head, "ETag"); tag && printable(*tag)) record.etag = std::string(*tag);
    record.bytes_done = written;
    save_sidecar(side, record);
    return {};
  };
  auto sink = [&](std::span<const std::uint8_t> chunk) -> base::Status {
    if (cancel.load()) {
      record.bytes_done = written;
      save_sidecar(side, record);
      stopped = fail(cancelled());
      return base::fail(std::string(kStopped));
    }
    if (written + chunk.size() > entry.size) {
      stopped = discard(checksum(entry));
      return base::fail(std::string(kStopped));
    }
    if (int e = write_at(fd.get(), chunk, written); e != 0) {
      stopped = fail(file_error(base::os_error_text(e)));
      return base::fail(std::string(kStopped));
    }
    hash.update(chunk);
    written += chunk.size();
    since_save += chunk.size();
    if (progress) progress(written);
    if (since_save >= kSaveEvery) {
      since_save = 0;
      record.bytes_done = written;
      save_sidecar(side, record);
    }
    return {};
  };
  auto got = net::fetch_into_steps(std::move(request), accept, sink);
  if (stopped) return *stopped;
  if (!got) {
    if (got.error().step == net::FetchStep::Body) {
      record.bytes_done = written;
      save_sidecar(side, record);
    }
    return retry(download_failed(got.error().text));
  }
  if (::fdatasync(fd.get()) != 0) return fail(file_error(base::IoError::last().text()));
  record.bytes_done = written;
  save_sidecar(side, record);
  if (written < entry.size) return retry(download_failed("Verbindung vorzeitig beendet"));
  return finish(hash, entry);
}

}  // namespace

bool is_loopback_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view authority = url.substr(kScheme.size());
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  const auto close = authority.find(']');
  if (const auto colon = authority.find(':', close == std::string_view::npos ? 0 : close);
      colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !base::ascii_all(port, base::ascii_is_digit)) return false;
  }
  // An address literal only: a name could be resolved anywhere.
  const base::HostClass found = base::classify_host(host);
  return found.form == base::HostClass::Form::Literal && found.is_loopback();
}

std::expected<Client, DocRuntimeError> client() {
  if (const auto& t = test_doc_runtime()) {
    if (is_loopback_https(t->base_url)) {
      Client c{t->base_url, t->manifest_key, t->ca_file};
      if (!c.base_url.ends_with('/')) c.base_url += '/';
      return c;
    }
    static const bool logged = [] {
      base::log("doc_runtime", "test switch baseUrl ignored: only https on a loopback address is taken");
      return true;
    }();
    (void)logged;
  }
  return Client{std::string(app_config::settings::kDocRuntimeReleaseBaseUrl),
                std::string(app_config::settings::kDocRuntimeManifestKey), std::nullopt};
}

DocRuntimeError cancelled() { return DocRuntimeError{DocErrorCode::Cancelled, "Die Installation wurde abgebrochen."}; }

DocRuntimeError download_failed(std::string_view reason) {
  return DocRuntimeError{DocErrorCode::DownloadFailed, "Der Download ist fehlgeschlagen: " + std::string(reason)};
}

std::expected<void, DocRuntimeError> retry_pause(int earlier_tries, const CancelFlag& cancel) {
  if (earlier_tries < 1) return {};
  // Counted in sleeps, so a clock jump neither stretches nor skips the pause.
  const int steps = 10 << (earlier_tries - 1);
  auto& clock = base::clock();
  for (int i = 0; i < steps; ++i) {
    if (cancel.load()) return std::unexpected(cancelled());
    (void)clock.sleep_until(clock.steady_now() + 100ms, cancel);
  }
  return {};
}

std::string status_text(long status) {
  const std::string_view phrase = net::reason_phrase(status);
  if (phrase.empty()) return std::to_string(status);
  return std::to_string(status) + " " + std::string(phrase);
}

StatusFailure status_failure(long status, const net::ResponseHead& response) {
  const std::string text = status_text(status);
  if ((status == 403 || status == 404) && header(response, "x-amz-request-id"))
    return {
        DocRuntimeError{DocErrorCode::NotPublished,
                        "Für dieses System ist die Umgebung noch nicht verfügbar (Server antwortet mit " + text + ")."},
        true};
  const bool passing = status == 408 || status == 429 || (status >= 500 && status <= 599);
  return {download_failed("Server antwortet mit " + text), !passing};
}

std::expected<std::vector<std::uint8_t>, DocRuntimeError> fetch_small(const Client& client, const std::string& url,
                                                                      std::size_t limit, const CancelFlag& cancel) {
  std::optional<DocRuntimeError> last;
  for (int tries = 0; tries < kMaxTries; ++tries) {
    if (auto paused = retry_pause(tries, cancel); !paused) return std::unexpected(paused.error());
    if (cancel.load()) return std::unexpected(cancelled());
    auto got = net::fetch_response(request_for(client, url), net::BodyLimit{limit, net::OverLimit::Drop});
    if (!got) {
      last = download_failed(got.error().text);
      continue;
    }
    const long status = got->head.status;
    if (status < 200 || status > 299) {
      auto judged = status_failure(status, got->head);
      if (judged.final) return std::unexpected(std::move(judged.error));
      last = std::move(judged.error);
      continue;
    }
    if (got->body_cut) return std::unexpected(download_failed("Antwort ist zu groß"));
    return std::move(got->body);
  }
  return std::unexpected(last.value_or(download_failed("unbekannter Fehler")));
}

std::string Sidecar::json() const {
  std::string out = "{\"url\":";
  base::append_json_string_lossy(out, url);
  out += ",\"sha256\":";
  base::append_json_string_lossy(out, sha256);
  out += ",\"size\":" + std::to_string(size) + ",\"etag\":";
  if (etag)
    base::append_json_string_lossy(out, *etag);
  else
    out += "null";
  out += ",\"bytesDone\":" + std::to_string(bytes_done) + "}";
  return out;
}

std::optional<Sidecar> Sidecar::parse(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto get = [&](const char* key) -> const nlohmann::json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const auto *url = get("url"), *sha = get("sha256"), *size = get("size"), *done = get("bytesDone"),
             *etag = get("etag");
  if (!url || !sha || !size || !done) return std::nullopt;
  Sidecar s;
  auto u = base::to_string(*url);
  auto h = base::to_string(*sha);
  auto n = base::to_u64(*size);
  auto d = base::to_u64(*done);
  if (!u || !h || !n || !d) return std::nullopt;
  s.url = *u;
  s.sha256 = *h;
  s.size = *n;
  s.bytes_done = *d;
  if (etag && !etag->is_null()) {
    auto e = base::to_string(*etag);
    if (!e) return std::nullopt;
    s.etag = *e;
  }
  return s;
}

fs::path partial_path(const fs::path& root, doc_runtime::protocol::manifest::Component component,
                      std::string_view name) {
  return root / "downloads" /
         (std::string(doc_runtime::protocol::manifest::component_word(component)) + "-" + std::string(name) +
          ".partial");
}

fs::path sidecar_path(const fs::path& partial) {
  fs::path p = partial;
  p += ".json";
  return p;
}

void save_sidecar(const fs::path& path, const Sidecar& sidecar) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return;
  (void)base::write_all(fd.get(), sidecar.json());
}

void discard_partial(const fs::path& partial) {
  std::error_code ec;
  fs::remove(partial, ec);
  fs::remove(sidecar_path(partial), ec);
}

std::expected<void, DocRuntimeError> download_file(const Client& client, const std::string& url,
                                                   const fs::path& partial, const FileEntry& entry,
                                                   const CancelFlag& cancel, const Progress& progress) {
  Sidecar record;
  std::optional<Sidecar> stored;
  if (auto text = base::read_file(sidecar_path(partial), 64 * 1024)) stored = Sidecar::parse(*text);
  if (stored && stored->url == url && base::ascii_iequals(stored->sha256, entry.sha256) && stored->size == entry.size) {
    record = *stored;
  } else {
    // Bytes of another object, or of none we can name: they cannot be continued.
    discard_partial(partial);
    record = Sidecar{url, entry.sha256, entry.size, std::nullopt, 0};
  }
  std::optional<DocRuntimeError> last;
  for (int tries = 0; tries < kMaxTries; ++tries) {
    if (auto paused = retry_pause(tries, cancel); !paused) return std::unexpected(paused.error());
    if (cancel.load()) return std::unexpected(cancelled());
    Outcome outcome = attempt(client, url, partial, record, entry, cancel, progress);
    switch (outcome.kind) {
      case Outcome::Kind::Done: return {};
      case Outcome::Kind::Fail: return std::unexpected(std::move(outcome.error));
      case Outcome::Kind::Discard: discard_partial(partial); return std::unexpected(std::move(outcome.error));
      case Outcome::Kind::Retry: last = std::move(outcome.error); break;
    }
  }
  return std::unexpected(last.value_or(download_failed("unbekannter Fehler")));
}

}  // namespace doc_runtime::install::download
