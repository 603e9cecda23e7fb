/*
 * Lets an output leave a session only when the digest of its bytes is in the QA ledger. Both ways
 * out begin with the same opening step, which confines the source to outputs and yields a
 * descriptor; everything after that reads from the descriptor instead of opening the path again.
 * The export reads the bytes into memory, hashes them and returns that same string. The save
 * copies them into host-tmp while hashing, then passes the staged file to the workspace saving
 * code, whose refusal texts are turned back into error codes.
 */
#include "doc_runtime/sessions/delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/io_error.h"
#include "base/json_string.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "doc_runtime/sessions/internal/file_helpers.h"
#include "doc_runtime/sessions/qa_ledger.h"
#include "documents/save_local_file.h"

namespace doc_runtime::files {
namespace fs = std::filesystem;
using session::Session;

namespace {

constexpr std::string_view kNotPresentedText =
    "Diese Datei wurde nicht (oder nicht in diesem Stand) mit docPresentFiles übergeben.";

struct OpenedOutput {
  base::UniqueFd fd;
  fs::path host;
  std::uint64_t size = 0;
};

// The delivery rule's first steps: under outputs, a regular file, at most 64 MiB.
DocResult<OpenedOutput> open_output(const Session& s, std::string_view source) {
  ASSIGN_OR_RETURN(auto resolved, s.resolve(source));
  if (resolved.area != session::SessionArea::Outputs)
    return std::unexpected(
        err(DocErrorCode::NotPresented, "Nur übergebene Dateien unter outputs lassen sich speichern."));
  ASSIGN_OR_RETURN(auto opened, open_entry(s.outputs, resolved.host, source));
  const struct stat& st = opened.st;
  if (!S_ISREG(st.st_mode))
    return std::unexpected(err(DocErrorCode::NotFound, fmt::format("Nicht gefunden: {}", source)));
  // An early refusal by the size at opening. The file may still grow, so both callers pass
  // kDeliveryLimit again when they read.
  if (static_cast<std::uint64_t>(st.st_size) > kDeliveryLimit)
    return std::unexpected(err(DocErrorCode::FileTooLarge, "Die Datei ist größer als 64 MB."));
  return OpenedOutput{std::move(opened.fd), resolved.host, static_cast<std::uint64_t>(st.st_size)};
}

// Lower-cased and without the dot: "Bericht.PDF" gives "pdf", "a.tar.gz" gives "gz", and a name
// without extension gives an empty text, which matches only another such name.
std::string extension_text(const fs::path& p) {
  std::string ext = base::ascii_lower(base::utf8_lossy(p.extension().string()));
  if (!ext.empty()) ext.erase(0, 1);
  return ext;
}

}  // namespace

std::string SavedFile::json() const {
  std::string out = "{\"path\":";
  base::append_json_string(out, path);
  return out + ",\"bytes\":" + std::to_string(bytes) + "}";
}

// The saving code reports refusals as text, so the case is told by the opening words, or by the
// protectedLocation marker anywhere in the text. These literals must stay in step with those
// messages: a reworded refusal falls through to IoError.
DocErrorCode save_error_code(std::string_view text) {
  if (text.starts_with("Zugriff außerhalb") || text.starts_with("Es ist kein Ordner freigegeben") ||
      text.starts_with("Der Pfad muss absolut") || text.starts_with("Schreibzugriff abgelehnt") ||
      text.find(":protectedLocation:") != std::string_view::npos)
    return DocErrorCode::PathOutsideScope;
  if (text.starts_with("Dieser Dateityp wird nicht gespeichert")) return DocErrorCode::ExtensionNotAllowed;
  if (text.starts_with("Es gibt dort schon eine Datei")) return DocErrorCode::TargetExists;
  if (text.starts_with("Die Datei ist zu groß")) return DocErrorCode::FileTooLarge;
  return DocErrorCode::IoError;
}

DocResult<std::string> presented_output_bytes(const Session& s, std::string_view source) {
  ASSIGN_OR_RETURN(auto out, open_output(s, source));
  auto read = base::read_file(out.fd.get(), kDeliveryLimit);
  // EFBIG is how the capped read reports a file that outgrew the limit after the size check; it
  // gets the same answer as that check.
  if (!read && read.error().os_code == EFBIG)
    return std::unexpected(err(DocErrorCode::FileTooLarge, "Die Datei ist größer als 64 MB."));
  if (!read) return std::unexpected(DocRuntimeError::io("Datei nicht lesbar", std::move(read.error())));
  std::string bytes = *std::move(read);
  if (!qa_ledger::status_of(s.root, base::sha256_hex(bytes)))
    return std::unexpected(err(DocErrorCode::NotPresented, std::string(kNotPresentedText)));
  return bytes;
}

DocResult<SavedFile> save_output(framework::App& app, const workspace_access::ZorivuState& state,
                                 workspace_core::Scope scope, const Session& s, std::string_view source,
                                 std::string_view target, bool overwrite) {
  ASSIGN_OR_RETURN(auto out, open_output(s, source));
  // Compared before anything is staged, ignoring case: "a.PDF" may be saved as "b.pdf", but not as
  // "b.docx".
  if (extension_text(out.host) != extension_text(fs::path(std::string(target))))
    return std::unexpected(
        err(DocErrorCode::ExtensionNotAllowed, "Das Ziel muss dieselbe Dateiendung haben wie die Quelle."));

  // O_NOFOLLOW makes the open fail if host-tmp itself has been replaced by a symbolic link, so the
  // copy is not staged elsewhere.
  base::UniqueFd host_tmp_fd(::open(s.host_tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!host_tmp_fd) return std::unexpected(DocRuntimeError::io("Datei nicht schreibbar", base::IoError::last()));
  const safe_fs::Dir host_tmp(s.host_tmp, std::move(host_tmp_fd));
  auto created = host_tmp.create_temp("save");
  if (!created) return std::unexpected(DocRuntimeError::io("Datei nicht schreibbar", created.error()));
  auto& [temp_fd, temp_name] = *created;
  // Removes the staged file on every return below. It holds references into `host_tmp` and
  // `created`, so it must be declared after both in order to be destroyed before them.
  struct RemoveAtEnd {
    const safe_fs::Dir& dir;
    const std::string& name;
    ~RemoveAtEnd() { dir.remove(name); }
  } remove_at_end{host_tmp, temp_name};

  auto digest = copy_hashed(out.fd.get(), temp_fd.get(), kDeliveryLimit);
  // The close runs whether or not the copy succeeded, and before the file is handed on by path.
  // Its error counts only after a good copy; otherwise the copy's own error is the one reported.
  if (const int e = temp_fd.close(); digest && e != 0)
    return std::unexpected(DocRuntimeError::io("Datei nicht schreibbar", base::IoError::from_errno(e)));
  if (!digest) return std::unexpected(digest.error());
  if (!qa_ledger::status_of(s.root, *digest))
    return std::unexpected(err(DocErrorCode::NotPresented, std::string(kNotPresentedText)));

  // The save reports itself with the workspace event.
  auto saved = documents::save_local_file_into_scope(app, state.scoped(scope), scope, s.host_tmp / temp_name, target,
                                                     overwrite, "docSaveFile");
  if (!saved) return std::unexpected(err(save_error_code(saved.error()), saved.error()));
  return SavedFile{saved->path, saved->size};
}

}  // namespace doc_runtime::files
