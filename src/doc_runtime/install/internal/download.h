#pragma once
// The installer's side of the release store: where it is (base URL, manifest key, CA), the HTTP
// requests it makes (no redirects, HTTPS only, no user agent, 30 s to connect, 60 s without a
// byte), the small downloads with their retries, the status rule, and the resumable download of
// one large file into "<downloads>/<component>-<name>.partial" beside its resume record.
//
// Thread-safety: everything blocks the calling thread (the install's, on the blocking pool).
// Retry pauses are 100 ms steps of base::clock().sleep_until, each after a look at the cancel
// flag, which is only read here.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/wake_fd.h"
#include "doc_runtime/internal/error.h"
#include "doc_runtime/protocol/internal/manifest.h"

namespace framework::net {
struct ResponseHead;
}

namespace doc_runtime::install::download {

using doc_runtime::protocol::manifest::FileEntry;
using CancelFlag = base::CancelFlag;
// The bytes of this file so far.
using Progress = std::function<void(std::uint64_t)>;

// The release store an install talks to. From the settings, or from the test switch
// AMBREL_TEST_DOC_RUNTIME when its baseUrl is https on a loopback address (then with its
// manifestKey and caFile); a switch naming anything else is ignored with a log line.
struct Client {
  std::string base_url;      // ends in "/"
  std::string manifest_key;  // minisign public key, one-line or file form
  std::optional<std::string> ca_file;
};
[[nodiscard]] std::expected<Client, DocRuntimeError> client();
// The switch's store address: https, a loopback address literal (127.0.0.0/8, [::1],
// [::ffff:127.x.y.z]) as host, an optional numeric port.
[[nodiscard]] bool is_loopback_https(std::string_view url);

inline constexpr int kMaxTries = 5;

// cancelled, "Die Installation wurde abgebrochen."
[[nodiscard]] DocRuntimeError cancelled();
// download_failed, "Der Download ist fehlgeschlagen: {reason}"
[[nodiscard]] DocRuntimeError download_failed(std::string_view reason);

// The pause before try `earlier_tries` + 1 (1, 2, 4, 8 s for 1..4 earlier tries), counted in
// 100 ms sleeps; cancelled when the flag is seen set before a sleep.
[[nodiscard]] std::expected<void, DocRuntimeError> retry_pause(int earlier_tries, const CancelFlag& cancel);

struct StatusFailure {
  DocRuntimeError error;
  bool final = true;  // no further try
};
// A status outside 200..299: 403/404 with "x-amz-request-id" → final not_published; 408, 429 and
// 5xx → retry; anything else final download_failed "Server antwortet mit {N Reason}".
[[nodiscard]] StatusFailure status_failure(long status, const framework::net::ResponseHead& response);
// "503 Service Unavailable"; a status without a standard phrase is its number alone.
[[nodiscard]] std::string status_text(long status);

// A GET of at most `limit` bytes with up to five tries; a longer body fails at once.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DocRuntimeError> fetch_small(const Client& client,
                                                                                    const std::string& url,
                                                                                    std::size_t limit,
                                                                                    const CancelFlag& cancel);

// The resume record beside a partial file, compact JSON {"url","sha256","size","etag","bytesDone"}.
struct Sidecar {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::string> etag;
  std::uint64_t bytes_done = 0;

  [[nodiscard]] std::string json() const;
  // url, sha256, size and bytesDone required, etag optional, other keys ignored.
  [[nodiscard]] static std::optional<Sidecar> parse(std::string_view text);
  bool operator==(const Sidecar&) const = default;
};

// "<root>/downloads/<component>-<name>.partial"
[[nodiscard]] std::filesystem::path partial_path(const std::filesystem::path& root,
                                                 doc_runtime::protocol::manifest::Component component,
                                                 std::string_view name);
[[nodiscard]] std::filesystem::path sidecar_path(const std::filesystem::path& partial);
// Replaces the record in place; a failed write is ignored (the next try starts afresh).
void save_sidecar(const std::filesystem::path& path, const Sidecar& sidecar);
// The partial file and its record; failures ignored.
void discard_partial(const std::filesystem::path& partial);

// Downloads `url` into `partial` (its folder must exist), resuming what is there when the record
// matches the entry, and checks size and SHA-256 against the entry. Ok leaves the verified file
// and its record for the caller; a checksum fault deletes both; any other failure keeps them.
[[nodiscard]] std::expected<void, DocRuntimeError> download_file(const Client& client, const std::string& url,
                                                                 const std::filesystem::path& partial,
                                                                 const FileEntry& entry, const CancelFlag& cancel,
                                                                 const Progress& progress);

}  // namespace doc_runtime::install::download
