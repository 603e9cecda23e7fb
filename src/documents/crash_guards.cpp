// The crash guards of the document readers, writers and builders: their work runs as jobs in the
// guard's helper processes, so a crash there ends only the helper.
#include <fmt/format.h>

#include "documents/document.h"
#include "extraction/guard.h"

namespace documents {
namespace {

base::Result<std::string> run_guarded(const GuardedJob& work, std::string_view site, std::string_view label,
                                      std::string sentence) {
  extraction::JobRequest request;
  request.job = work.job;
  request.input = work.input;
  request.args = work.args;
  request.label = label;
  request.site = site;
  request.crash_sentence = std::move(sentence);
  return extraction::run_job(request);
}

}  // namespace

base::Result<std::string> guard_content(DocumentKind kind, const GuardedJob& work) {
  const std::string_view label = content_label(kind);
  return run_guarded(work, "document_content::guard", label,
                     fmt::format("{} konnte nicht gelesen werden, der Aufbau wird nicht unterstützt.", label));
}

base::Result<std::string> guard_build(DocumentKind kind, const GuardedJob& work) {
  const std::string_view label = kind_name(kind);
  return run_guarded(
      work, "guard_build", label,
      fmt::format("Das Dokument ({}) konnte nicht erzeugt werden — die Eingabe wird nicht unterstützt.", label));
}

base::Result<std::string> guard_edit(std::string_view label, const GuardedJob& work) {
  return run_guarded(
      work, "guard_edit", label,
      fmt::format("Die Datei ({}) konnte nicht bearbeitet werden — der Aufbau wird nicht unterstützt.", label));
}

}  // namespace documents
