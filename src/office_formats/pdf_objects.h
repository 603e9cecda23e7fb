#pragma once
// PDF objects through qpdf, for the readers of this folder and of the text extraction: a document
// loaded from a copy of the bytes, and stream data decoded under the part cap and the job's inflate
// budget (qpdf itself would inflate any stream whole). qpdf's exceptions stop at these calls.
//
// Thread-safety: a LoadedPdf belongs to one thread.

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "office_formats/text_limits.h"

namespace office_formats {

struct LoadedPdf {
  std::string bytes;  // qpdf reads from this copy for the document's lifetime
  QPDF qpdf;
};

// Failure: qpdf's description of what is wrong.
[[nodiscard]] base::Result<std::unique_ptr<LoadedPdf>> load_pdf(std::string_view bytes);

// A stream's data with its general filters applied (Flate, LZW, ASCIIHex, ASCII85, RunLength),
// counted as it comes: nothing when it would pass `cap` bytes or the budget, when a filter fails
// or the object is no stream.
[[nodiscard]] std::optional<std::string> pdf_stream_data(QPDFObjectHandle stream, std::size_t cap,
                                                         extract::InflateBudget& budget);

// A name object's text without its "/"; empty for anything else.
[[nodiscard]] std::string pdf_name(QPDFObjectHandle object);

}  // namespace office_formats
