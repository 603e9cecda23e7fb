// The builders' program side: input checks, then the building step under the crash guard.
#include "documents/document_build.h"

namespace document {

base::Result<std::string> build_xlsx(std::span<const DocumentSheet>) {
  return base::fail(std::string("Das Dokument (xlsx) kann noch nicht erzeugt werden."));
}
base::Result<std::string> build_docx(std::span<const DocumentBlock>) {
  return base::fail(std::string("Das Dokument (docx) kann noch nicht erzeugt werden."));
}
base::Result<std::string> build_pptx(std::span<const DocumentSlide>) {
  return base::fail(std::string("Das Dokument (pptx) kann noch nicht erzeugt werden."));
}
base::Result<std::string> build_pdf(std::span<const DocumentBlock>) {
  return base::fail(std::string("Das Dokument (pdf) kann noch nicht erzeugt werden."));
}

}  // namespace document
