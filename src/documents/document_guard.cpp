/*
 * Refuses a plain-text write to a document in two stages. The extension is judged first, so a name
 * alone can be refused even when no such file exists. If the name passes and the target is there,
 * head_of reads its first bytes and extraction::detect_kind decides from path and content. The
 * overload without `exists` looks that up itself and hands over, so both share one judgement. An
 * empty status lets the write go ahead.
 */
#include "documents/document_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/read_prefix.h"
#include "base/unique_fd.h"
#include "extraction/extract.h"
#include "workspace_access/path_segments.h"

namespace documents {
namespace {

constexpr std::size_t kSniffBytes = 8192;

// Changes a to z and leaves other bytes alone, so the result doesn't depend on the locale and
// UTF-8 sequences stay whole.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

base::Status document_refusal(std::string_view kind, std::string_view tool) {
  return base::fail("Die Zieldatei ist ein " + upper_ascii(kind) + "-Dokument. " + std::string(tool) +
                    " schreibt reinen Text und würde Formatierung, Bilder und Aufbau unwiederbringlich ersetzen. "
                    "Bitte editDocument verwenden, um Text im Dokument zu ersetzen, oder createDocument (mit "
                    "overwrite), um es neu zu erzeugen.");
}

base::Status onenote_refusal(std::string_view tool) {
  return base::fail("Die Zieldatei ist eine OneNote-Datei. OneNote-Dateien können hier nur gelesen werden; " +
                    std::string(tool) +
                    " würde die Notizen durch reinen Text ersetzen. Für Änderungen die Datei in OneNote öffnen, "
                    "oder die Inhalte in eine neue Datei schreiben.");
}

std::optional<std::string> head_of(const std::filesystem::path& path) {
  // Non-blocking: a FIFO in the path must not hold the worker.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // Nothing means the file could not be opened, and the caller then lets the write pass. An empty
  // string means it opened but gave no bytes, and the kind is still judged with the path.
  if (!fd) return std::nullopt;
  // A folder (or any read that fails) has no head to sniff.
  auto head = base::read_prefix(fd.get(), kSniffBytes);
  return head ? *std::move(head) : std::string();
}

}  // namespace

base::Status reject_document_overwrite(const std::filesystem::path& path, std::string_view tool_label) {
  std::error_code ec;
  // The error code form doesn't throw on a failed lookup but yields false; the extension is still
  // judged, the content is not.
  return reject_document_overwrite(path, tool_label, std::filesystem::exists(path, ec));
}

base::Status reject_document_overwrite(const std::filesystem::path& path, std::string_view tool_label, bool exists) {
  const std::string name = workspace_access::leaf_name(path);
  const auto dot = name.rfind('.');
  // A dot in first place starts a hidden name, not an extension, so ".docx" passes this stage. The
  // last dot counts: "a.txt.docx" is judged as docx.
  if (dot != std::string::npos && dot != 0) {
    const std::string ext = workspace_access::fold_component(std::string_view(name).substr(dot + 1));
    constexpr std::array<std::string_view, 6> kOffice = {"pdf", "docx", "xlsx", "pptx", "xls", "doc"};
    if (std::ranges::find(kOffice, ext) != kOffice.end()) return document_refusal(ext, tool_label);
    if (ext == "one" || ext == "onetoc2") return onenote_refusal(tool_label);
  }
  if (!exists) return {};
  auto head = head_of(path);
  if (!head) return {};
  // Catches a document under a harmless name, such as a PDF stored as "notes.txt".
  const extraction::DocKind kind = extraction::detect_kind(path, *head);
  // Tested before the range below, so OneNote files get their own message wherever their kinds
  // stand in the enum.
  if (kind == extraction::DocKind::OneNote || kind == extraction::DocKind::OneToc2) return onenote_refusal(tool_label);
  // The document kinds (pdf … email) refuse; archives, images and plain files pass.
  if (kind <= extraction::DocKind::Email) return document_refusal(extraction::label(kind), tool_label);
  return {};
}

}  // namespace documents
