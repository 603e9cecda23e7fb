/*
 * Brings files into a session's uploads folder from bytes in memory, from an https address or from
 * workspace paths. The three routes share one course: the content goes into a temporary inside
 * uploads and is hashed, the temporary is closed, and store_upload gives it a final name or drops
 * it in favour of an identical file. Until that hand-over PendingTemp removes the temporary on an
 * early return; afterwards store_upload is responsible for it. import_files collects failures per
 * path, so one bad file does not stop the others.
 */
#include "doc_runtime/sessions/imports.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "base/io_error.h"
#include "base/json_string.h"
#include "base/sha256.h"
#include "base/hex.h"
#include "base/url.h"
#include "base/utf8.h"
#include "doc_runtime/sessions/internal/file_helpers.h"
#include "doc_runtime/sessions/file_text.h"
#include "doc_runtime/internal/test_switch.h"
#include "file_tools/file_info.h"
#include "file_tools/tool_frame.h"
#include "framework/plugins/http_client.h"
#include "workspace_access/path_resolution.h"

namespace doc_runtime::files {
namespace fs = std::filesystem;
using session::Session;

namespace {

DocRuntimeError too_large_announced() {
  return err(DocErrorCode::FileTooLarge, fmt::format("Die Datei ist größer als {} MB.", kImportLimit / 1'048'576));
}
DocRuntimeError download_failed(std::string_view why) {
  return err(DocErrorCode::DownloadFailed, fmt::format("Der Download ist fehlgeschlagen: {}", why));
}
DocRuntimeError not_writable(const base::IoError& e) { return DocRuntimeError::io("Datei nicht schreibbar", e); }

// `path` is left empty because only the caller knows it: import_bytes and import_url fill in the
// stored name, import_files the path it was asked for.
ImportedFile imported(const Session& s, const fs::path& host, std::uint64_t size) {
  return ImportedFile{"", base::utf8_lossy(host.filename().string()), s.runtime_path(host), size};
}

DocResult<safe_fs::Dir> open_uploads(const Session& s) {
  auto dir = safe_fs::Dir::open(s.uploads, s.uploads, safe_fs::Create::No);
  if (!dir) return std::unexpected(fs_err(s.runtime_path(s.uploads), "Uploadordner nicht lesbar", dir.error()));
  return std::move(*dir);
}

// A failed fstat also gives 0, so 0 does not prove that the file is empty.
std::uint64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A temporary being filled: removed unless it was handed on.
struct PendingTemp {
  const safe_fs::Dir& dir;
  std::string name;
  base::UniqueFd fd;
  bool kept = false;
  ~PendingTemp() {
    // The descriptor is closed first, then the name is removed.
    fd.reset();
    if (!kept) dir.remove(name);
  }
};

}  // namespace

std::string ImportedFile::json() const {
  std::string out = "{\"path\":";
  base::append_json_string(out, path);
  out += ",\"name\":";
  base::append_json_string(out, name);
  out += ",\"runtimePath\":";
  base::append_json_string(out, runtime_path);
  return out + ",\"size\":" + std::to_string(size) + "}";
}

std::string ImportResult::json() const {
  std::string out = "{\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) out += (i ? "," : "") + files[i].json();
  out += "]";
  // The "errors" key appears only when something failed, so a reader must treat its absence as an
  // empty list.
  if (!errors.empty()) {
    out += ",\"errors\":[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i) out += ',';
      out += "{\"path\":";
      base::append_json_string(out, errors[i].path);
      out += ",\"error\":";
      base::append_json_string(out, errors[i].error);
      out += fmt::format(",\"code\":\"{}\"}}", error::code_string(errors[i].code));
    }
    out += "]";
  }
  return out + "}";
}

// Takes over `temp`, a closed file inside `uploads`: each way out has either renamed it or asked
// for its removal. If "a.pdf" exists with other bytes and "a (2).pdf" has the same digest, the
// temporary goes and "a (2).pdf" is returned. Only names met while counting up are compared, so
// the same bytes under an unrelated name are not found.
DocResult<ImportedFile> store_upload(const Session& s, const safe_fs::Dir& uploads, const std::string& temp,
                                     const std::string& name, std::string_view digest, std::uint64_t size) {
  bool looked_again = false;
  for (std::uint32_t n = 1; n <= kMaxNumberedNames; ++n) {
    const std::string candidate = numbered_name(name, n);
    auto st = safe_fs::sys::stat_at(uploads, candidate);
    // A name that cannot be examined is treated as taken and the next number is tried, as is one
    // held by something other than a regular file.
    if (!st) continue;
    if (*st) {
      if ((*st)->kind != safe_fs::StatKind::File) continue;
      auto fd = safe_fs::sys::open_at(uploads, candidate, false);
      if (!fd) continue;
      auto existing = sha256_of(fd->get());
      // `digest` must be in the same text form that sha256_of returns, since the two are compared
      // as strings.
      if (existing && *existing == digest) {
        uploads.remove(temp);
        return imported(s, s.uploads / candidate, size_of(fd->get()));
      }
      continue;
    }
    // Reached only when a new name would be added; reuse of an identical file has returned before
    // this and is not held up by the quota.
    if (auto quota = s.check_quota(0); !quota) {
      uploads.remove(temp);
      return std::unexpected(quota.error());
    }
    // Never over a file another import placed since the look above: that name is looked at
    // again (its bytes may be ours), then the numbers go on.
    auto moved = safe_fs::sys::rename_noreplace_at(uploads, temp, candidate);
    if (!moved && moved.error().os_code == EEXIST) {
      // Cancels the loop's increment: at n = 2 this makes it 1, and ++n brings back 2, so the same
      // candidate is examined once more. The flag keeps a name that stays contested from being
      // retried without end.
      if (!looked_again) --n;
      looked_again = !looked_again;
      continue;
    }
    if (!moved) {
      uploads.remove(temp);
      return std::unexpected(DocRuntimeError::io("Datei nicht übernehmbar", moved.error()));
    }
    return imported(s, s.uploads / candidate, size);
  }
  uploads.remove(temp);
  return std::unexpected(err(DocErrorCode::TargetExists, "Kein freier Dateiname mehr in uploads."));
}

// The size is checked before the disk is touched. Empty data is accepted: the loop does not run,
// and an empty file is stored under the digest of no bytes.
DocResult<ImportedFile> import_bytes(const Session& s, std::span<const std::uint8_t> data, std::string_view file_name) {
  if (data.size() > kImportLimit) return std::unexpected(too_large_announced());
  const std::string name = upload_name(file_name);
  ASSIGN_OR_RETURN(auto uploads, open_uploads(s));
  auto created = uploads.create_temp("import");
  if (!created) return std::unexpected(not_writable(created.error()));
  PendingTemp temp{uploads, created->second, std::move(created->first)};
  base::Sha256 hash;
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    // The last piece is the remainder; without the min, subspan would be asked for more than is
    // left.
    const auto piece = data.subspan(at, std::min(kPiece, data.size() - at));
    const std::string_view bytes(reinterpret_cast<const char*>(piece.data()), piece.size());
    hash.update(bytes);
    if (const int e = base::write_all(temp.fd.get(), bytes); e != 0)
      return std::unexpected(not_writable(base::IoError::from_errno(e)));
  }
  const std::uint64_t size = size_of(temp.fd.get());
  // Closing is checked because some file systems report a failed write only then. An error here
  // returns with `kept` still false, so the temporary is removed.
  if (const int e = temp.fd.close(); e != 0) return std::unexpected(not_writable(base::IoError::from_errno(e)));
  temp.kept = true;  // store_upload removes or places it from here on
  ASSIGN_OR_RETURN(auto stored, store_upload(s, uploads, temp.name, name, base::hex_lower(hash.finish()), size));
  // The stored name can differ from the proposed one, by cleaning or by a number such as " (2)".
  stored.path = stored.name;
  return stored;
}

// Control passes through two callbacks: `accept` judges the response head and creates the
// temporary, then `sink` hashes and writes each piece. The name comes from `file_name`, not from
// the address.
DocResult<ImportedFile> import_url(const Session& s, std::string_view url, std::string_view file_name) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return std::unexpected(download_failed("ungültige Adresse"));
  if (parsed->scheme != "https") return std::unexpected(download_failed("die Adresse muss https verwenden"));
  const std::string name = upload_name(file_name);

  framework::net::Request req;
  req.url = std::string(url);
  // No redirect is followed, as its target would not have passed the scheme check above. A 302
  // that reaches `accept` becomes the error "HTTP 302".
  req.max_redirections = 0;
  req.connect_timeout = std::chrono::seconds(30);
  req.timeout = std::chrono::seconds(300);
  req.protocols = framework::net::Protocols::HttpsOnly;
  // Judged on the address each socket connects to, so a second lookup cannot answer otherwise.
  req.local_addresses = framework::net::LocalAddresses::Refuse;
  if (const auto& test = test_doc_runtime()) {
    req.ca_file = test->ca_file;
    const std::string host = parsed->host.value_or("");
    // Only under the test switch, and only for these two literal hosts, is a loopback connection
    // allowed, limited to the port of the address or the https default. "localhost" does not
    // match.
    if (host == "127.0.0.1" || host == "[::1]")
      req.connect_to_loopback = parsed->port.value_or(base::default_port("https").value_or(443));
  }

  // These outlive the fetch because the callbacks write to them. `uploads` stands before `temp` so
  // that it is destroyed after it, as the temporary's destructor still uses the folder.
  std::optional<DocRuntimeError> failure;
  std::optional<safe_fs::Dir> uploads;
  std::optional<PendingTemp> temp;
  base::Sha256 hash;
  std::uint64_t total = 0;
  // A callback can only hand back a plain status, so the full error with its code is kept in
  // `failure` and preferred once the fetch has returned.
  const auto stop = [&](DocRuntimeError e) {
    failure = std::move(e);
    return base::fail(failure->message);
  };
  auto accept = [&](const framework::net::ResponseHead& head) -> base::Status {
    if (head.status < 200 || head.status > 299) return stop(download_failed(fmt::format("HTTP {}", head.status)));
    // An announced size over the limit ends the download before a temporary is created. The header
    // may be absent, so `sink` counts as well.
    if (head.content_length && *head.content_length > kImportLimit) return stop(too_large_announced());
    auto dir = open_uploads(s);
    if (!dir) return stop(dir.error());
    uploads.emplace(std::move(*dir));
    auto created = uploads->create_temp("import");
    if (!created) return stop(not_writable(created.error()));
    // Built in place, since PendingTemp holds a reference and has its own destructor and so cannot
    // be moved in.
    temp.emplace(*uploads, created->second, std::move(created->first));
    return {};
  };
  auto sink = [&](std::span<const std::uint8_t> piece) -> base::Status {
    total += piece.size();
    // Checked before the write, so the temporary never grows past the limit even when the
    // announced length was missing or too small.
    if (total > kImportLimit) return stop(err(DocErrorCode::FileTooLarge, "Die Datei ist zu groß."));
    const std::string_view bytes(reinterpret_cast<const char*>(piece.data()), piece.size());
    hash.update(bytes);
    // `temp` is used without a check, which relies on `accept` having succeeded before the first
    // piece arrives.
    if (const int e = base::write_all(temp->fd.get(), bytes); e != 0)
      return stop(not_writable(base::IoError::from_errno(e)));
    return {};
  };
  auto fetched = framework::net::fetch_into_steps(std::move(req), accept, sink);
  if (!fetched) {
    if (failure) return std::unexpected(*failure);
    const auto& f = fetched.error();
    // A break while the body is read is reported as an I/O error; failures at other steps become
    // download errors below.
    if (f.step == framework::net::FetchStep::Body)
      return std::unexpected(DocRuntimeError::io("Datei nicht lesbar", f.text));
    if (f.text.find(framework::net::kLocalAddressRefused) != std::string::npos)
      return std::unexpected(download_failed("lokale Adressen sind nicht erlaubt"));
    return std::unexpected(download_failed(f.text));
  }
  // Covers a fetch that reports success without `accept` having created a temporary.
  if (!temp) return std::unexpected(download_failed("keine Antwort"));
  const std::uint64_t size = size_of(temp->fd.get());
  if (const int e = temp->fd.close(); e != 0) return std::unexpected(not_writable(base::IoError::from_errno(e)));
  temp->kept = true;
  ASSIGN_OR_RETURN(auto stored, store_upload(s, *uploads, temp->name, name, base::hex_lower(hash.finish()), size));
  stored.path = stored.name;
  return stored;
}

namespace {

DocResult<ImportedFile> import_one(const Session& s, const workspace_access::ScopedRoots& view,
                                   const std::string& path) {
  auto resolved = workspace_access::resolve_path_in_root(view, path, workspace_access::Reach::Extended);
  if (!resolved) return std::unexpected(err(DocErrorCode::PathOutsideScope, resolved.error()));
  // Opened beneath the folder that admitted it, following no link: a folder swapped for a link
  // after the resolution fails the open instead of leading it out of the granted folders.
  auto source = file_tools::open_regular(*resolved);
  if (!source) {
    if (source.error() == file_tools::kFolderNotFile || source.error() == file_tools::kNotRegularFile)
      return std::unexpected(err(DocErrorCode::NotFound, "Nur Dateien lassen sich übernehmen, keine Ordner."));
    return std::unexpected(DocRuntimeError::io("Datei nicht lesbar", source.error()));
  }
  if (static_cast<std::uint64_t>(source->st.st_size) > kImportLimit) return std::unexpected(too_large_announced());
  std::string name = base::utf8_lossy(resolved->path.filename().string());
  // A name from the workspace is kept as it is on disk apart from invalid UTF-8; it does not pass
  // through upload_name. Hidden files lose their name: ".env" is stored as "datei".
  if (name.empty() || name.front() == '.') name = "datei";
  ASSIGN_OR_RETURN(auto uploads, open_uploads(s));
  auto created = uploads.create_temp("import");
  if (!created) return std::unexpected(not_writable(created.error()));
  PendingTemp temp{uploads, created->second, std::move(created->first)};
  // The limit is passed again because the source may grow after the size check above.
  ASSIGN_OR_RETURN(auto digest, copy_hashed(source->fd.get(), temp.fd.get(), kImportLimit));
  const std::uint64_t size = size_of(temp.fd.get());
  if (const int e = temp.fd.close(); e != 0) return std::unexpected(not_writable(base::IoError::from_errno(e)));
  temp.kept = true;
  return store_upload(s, uploads, temp.name, name, digest, size);
}

}  // namespace

// Only a wrong number of paths fails the whole call; otherwise the result holds one entry per
// path, in `files` or in `errors`. Naming an unchanged file twice gives two entries for one stored
// file, since the second pass finds the same digest.
DocResult<ImportResult> import_files(framework::App& app, const workspace_access::ZorivuState& state,
                                     workspace_core::Scope scope, const Session& s,
                                     const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > kMaxImportPaths)
    return std::unexpected(
        err(DocErrorCode::FileTooLarge, fmt::format("Bitte 1 bis {} Dateien auf einmal übernehmen.", kMaxImportPaths)));
  const workspace_access::ScopedRoots view = state.scoped(scope);
  ImportResult out;
  for (const auto& path : paths) {
    auto one = import_one(s, view, path);
    // Emitted for failures too, with their message, and before `one` is moved from below.
    fs_records::emit_read_event(app, scope, "docImportFiles", path,
                                one ? std::nullopt : std::optional<std::string>(one.error().message));
    if (one) {
      // Replaces the empty path with the one requested, so the caller can match results to its
      // input even when the stored name was numbered.
      one->path = path;
      out.files.push_back(std::move(*one));
    } else {
      out.errors.push_back(ImportError{path, one.error().message, one.error().code});
    }
  }
  return out;
}

}  // namespace doc_runtime::files
