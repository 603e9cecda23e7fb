// The commands that move whole documents in and out: a download from a web address into a granted
// folder, and the unchanged bytes of a file handed to the front end, as Base64 inside JSON or as a
// raw body.
//
// The download checks the address and the target before any request, the status and the announced
// length before any body byte, and streams the body into the temporary beside the target, stopping
// one byte past the limit; the network never waits on more than the sink's small backlog.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <span>
#include <utility>

#include "base/base64.h"
#include "base/io_error.h"
#include "base/json_string.h"
#include "base/net_address.h"
#include "base/url.h"
#include "documents/document_write.h"
#include "documents/save_local_file.h"
#include "file_history/file_history.h"
#include "file_tools/file_info.h"
#include "file_tools/tool_frame.h"
#include "framework/managed_state.h"
#include "framework/plugins/http_client.h"
#include "framework/pool_answer.h"
#include "framework/run_blocking.h"
#include "ipc/documents.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"
#include "workspace_core/scope.h"

namespace ipc {
namespace {

namespace net = framework::net;

constexpr std::uint64_t kTransferLimit = 67'108'864;
constexpr std::string_view kDownloadTool = "saveSandboxFile";

std::string download_too_large() {
  return fmt::format("Die Datei ist zu groß; das Limit liegt bei {} Bytes (64 MB).", kTransferLimit);
}

// https, or plain http to this machine only.
base::Status check_download_address(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url) return base::fail(std::string("Ungültige Download-Adresse."));
  const bool local = url->host && base::is_loopback_host(*url->host);
  if (url->scheme == "https" || (url->scheme == "http" && local)) return {};
  return base::fail(std::string("Die Download-Adresse muss https verwenden."));
}

struct DownloadRequest {
  std::string url;
  std::string path;
  bool overwrite = false;
};

}  // namespace

base::Result<std::string> download_document_inner(const workspace_access::ScopedRoots& roots,
                                                  const workspace_access::FileWriteLocks& locks,
                                                  const file_history::Store& history, const DownloadRequest& request) {
  TRY(check_download_address(request.url));
  ASSIGN_OR_RETURN(const workspace_access::ResolvedPath resolved,
                   documents::check_document_target(roots, request.path, request.overwrite));
  TRY(documents::check_download_extension(resolved.path));

  net::Request get;
  get.url = request.url;
  get.max_redirections = 0;
  get.timeout = std::chrono::seconds(180);
  get.check_url = [](std::string_view url) { return check_download_address(url); };

  std::optional<documents::DocumentFileWriter> writer;
  std::uint64_t received = 0;
  auto accept = [&](const net::ResponseHead& head) -> base::Status {
    if (head.status < 200 || head.status > 299)
      return base::fail(fmt::format("Der Download ist fehlgeschlagen (HTTP {}).", head.status));
    if (head.content_length && *head.content_length > kTransferLimit) return base::fail(download_too_large());
    ASSIGN_OR_RETURN(documents::DocumentFileWriter opened,
                     documents::DocumentFileWriter::open(resolved, "download", request.overwrite));
    writer.emplace(std::move(opened));
    return {};
  };
  auto sink = [&](std::span<const std::uint8_t> piece) -> base::Status {
    // What passes the limit is not written: one byte more is enough to refuse.
    received += piece.size();
    if (received > kTransferLimit) return base::fail(download_too_large());
    const std::string_view bytes(reinterpret_cast<const char*>(piece.data()), piece.size());
    if (auto w = writer->write(bytes); !w) return base::fail("Der Download ist abgebrochen: " + w.error().text());
    return {};
  };
  auto fetched = net::fetch_into_steps(std::move(get), accept, sink);
  if (!fetched) {
    writer.reset();  // takes its temporary along
    const net::FetchFailure& f = fetched.error();
    switch (f.step) {
      case net::FetchStep::Start: return base::fail("Der Download konnte nicht starten: " + f.text);
      case net::FetchStep::Head: return base::fail("Der Download ist fehlgeschlagen: " + f.text);
      case net::FetchStep::Caller: return base::fail(f.text);
      case net::FetchStep::Body: return base::fail("Der Download ist abgebrochen: " + f.text);
    }
  }
  if (!writer || received == 0) return base::fail(std::string("Die heruntergeladene Datei ist leer."));
  // Only the backup and the rename wait for other writes of the file, never the network; without
  // overwrite the rename still refuses a file that appeared meanwhile.
  const workspace_access::internal::FileLock lock = locks.acquire(resolved.path);
  ASSIGN_OR_RETURN(const struct stat after, writer->commit(roots, &history, kDownloadTool));
  fs_records::ZorivuFileInfo info = fs_records::file_info_of(resolved.path, after);
  return fs_records::file_info_json(info);
}

namespace {

// The file at `path` in the scope, opened for a whole read: no folder, nothing over the limit
// (judged by its status before a byte is read), never a pipe waited on.
base::Result<file_tools::OpenedFile> open_whole_document(const workspace_access::ScopedRoots& roots,
                                                         std::string_view path) {
  ASSIGN_OR_RETURN(const workspace_access::ResolvedPath resolved,
                   workspace_access::resolve_path_in_root(roots, path, workspace_access::Reach::Extended));
  ASSIGN_OR_RETURN(file_tools::OpenedFile file, file_tools::open_regular(resolved));
  const auto size = static_cast<std::uint64_t>(file.st.st_size);
  if (size > kTransferLimit)
    return base::fail(
        fmt::format("Die Datei ist zu groß ({} Bytes); das Limit liegt bei {} Bytes (64 MB).", size, kTransferLimit));
  return file;
}

// Up to `want` bytes from `offset`, fewer only at the end of the file.
std::expected<std::size_t, base::IoError> read_full(int fd, char* out, std::size_t want, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, out + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::IoError::last());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

// The answer is the JSON string itself, encoded piece by piece straight into its place: the file
// is never held whole beside its encoding.
base::Result<std::string> read_document_bytes_inner(const workspace_access::ScopedRoots& roots, std::string_view path) {
  ASSIGN_OR_RETURN(const file_tools::OpenedFile file, open_whole_document(roots, path));
  const auto size = static_cast<std::size_t>(file.st.st_size);
  constexpr std::size_t kPiece = 3 << 20;  // a multiple of 3: only the last piece is padded
  std::string piece(std::min(kPiece, size), '\0');
  std::optional<base::IoError> failed;
  std::string out;
  // Room for the call's answer frame around it, so that framing it moves no byte to a new place.
  out.reserve(base::base64_encoded_size(size) + 2 + 64);
  out.resize_and_overwrite(base::base64_encoded_size(size) + 2, [&](char* text, std::size_t) {
    text[0] = '"';
    std::size_t written = 1;
    for (std::uint64_t offset = 0; offset < size;) {
      auto got = read_full(file.fd.get(), piece.data(), std::min<std::uint64_t>(piece.size(), size - offset), offset);
      if (!got) {
        failed = got.error();
        break;
      }
      if (*got == 0) break;  // shrunk since its status was read
      base::base64_encode_to(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), *got), text + written);
      written += base::base64_encoded_size(*got);
      offset += *got;
      if (*got % 3 != 0) break;
    }
    text[written] = '"';
    return written + 1;
  });
  if (failed) return base::fail(failed->text());
  return out;
}

base::Result<std::vector<std::uint8_t>> read_document_raw_inner(const workspace_access::ScopedRoots& roots,
                                                                std::string_view path) {
  ASSIGN_OR_RETURN(const file_tools::OpenedFile file, open_whole_document(roots, path));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.st.st_size));
  auto got = read_full(file.fd.get(), reinterpret_cast<char*>(bytes.data()), bytes.size(), 0);
  if (!got) return base::fail(workspace_core::fs_error(got.error()));
  bytes.resize(*got);
  return bytes;
}

}  // namespace ipc

namespace ipc {
namespace {

std::optional<file_tools::PreparedTool> prepare_download(framework::IpcInvocation& inv,
                                                         args::ZorivuDownloadDocument args) {
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) return std::nullopt;
  const auto* history = framework::managed_state<file_history::Store>(inv, "history");
  if (!history) return std::nullopt;
  const auto* locks = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
  if (!locks) return std::nullopt;
  ipc::DownloadRequest request{std::move(args.url), std::move(args.path), args.overwrite.value_or(false)};
  const workspace_core::Scope scope = args.scope;
  fs_records::ToolEvent event{scope, ipc::kDownloadTool, true, request.path, std::nullopt};
  auto body = [state = *state, scope, worktree = std::move(args.isolated_worktree), locks = *locks, history,
               request = std::move(request)]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = state.scoped(scope);
    roots.with_isolated_worktree(worktree);
    return ipc::download_document_inner(roots, locks, *history, request);
  };
  return file_tools::PreparedTool{std::move(event), std::move(body)};
}

}  // namespace

framework::Task zorivu_download_document(framework::IpcInvocation inv, args::ZorivuDownloadDocument args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_download);
}

framework::Task zorivu_read_document_bytes(framework::IpcInvocation inv, args::ZorivuReadDocumentBytes args) {
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) co_return;
  framework::PoolBody body = [roots = state->scoped(args.scope),
                              path = std::move(args.path)]() -> base::Result<std::string> {
    return ipc::read_document_bytes_inner(roots, path);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task zorivu_read_document_raw(framework::IpcInvocation inv, args::ZorivuReadDocumentRaw args) {
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) co_return;
  auto body = [roots = state->scoped(args.scope),
               path = std::move(args.path)]() -> base::Result<base::Result<std::vector<std::uint8_t>>> {
    return ipc::read_document_raw_inner(roots, path);
  };
  auto outcome = co_await framework::run_blocking<base::Result<std::vector<std::uint8_t>>>(std::move(body));
  if (!outcome) co_return inv.resolver.reject(outcome.error());
  if (!*outcome) co_return inv.resolver.reject(outcome->error());
  inv.resolver.resolve_bytes(**std::move(outcome));
}

}  // namespace ipc
