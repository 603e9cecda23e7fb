#pragma once
// PDF objects through qpdf, for the readers of this folder, of the text extraction and of the
// document content: a document loaded from a copy of the bytes, stream data and page contents
// decoded under a cap and the job's inflate budget (qpdf itself would inflate any stream whole),
// what a font dictionary tells the font layer, and the keys of a dictionary in the order the file
// writes them (qpdf keeps them sorted). qpdf's exceptions stop at these calls.
//
// Thread-safety: a LoadedPdf belongs to one thread.

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "office_formats/pdf_fonts.h"
#include "office_formats/text_limits.h"

namespace office_formats {

struct LoadedPdf {
  std::string bytes;  // qpdf reads from this copy for the document's lifetime
  QPDF qpdf;
  // What keys_in_file_order reads again and again, filled on first use: the cross-reference table
  // and decoded object streams (all of them together within their own budget).
  std::optional<std::map<QPDFObjGen, QPDFXRefEntry>> xref;
  std::map<int, std::optional<std::string>> object_streams;
  office_formats::InflateBudget object_stream_budget{std::uint64_t{64} << 20};
};

// Failure: qpdf's description of what is wrong.
[[nodiscard]] base::Result<std::unique_ptr<LoadedPdf>> load_pdf(std::string_view bytes);

// A stream's data with its general filters applied (Flate, LZW, ASCIIHex, ASCII85, RunLength),
// counted as it comes: nothing when it would pass `cap` bytes or the budget, when a filter fails
// or the object is no stream.
[[nodiscard]] std::optional<std::string> pdf_stream_data(QPDFObjectHandle stream, std::size_t cap,
                                                         office_formats::InflateBudget& budget);

// The same with the reason when there is no data (German: it ends up after "Seite {} konnte nicht
// gelesen werden: ").
[[nodiscard]] base::Result<std::string> pdf_stream_bytes(QPDFObjectHandle stream, std::size_t cap,
                                                         office_formats::InflateBudget& budget);

// A page's content: its one stream, or its array's streams joined by a line feed (a token never
// runs across two streams), all of it within `cap`; no content at all is the empty text.
[[nodiscard]] base::Result<std::string> pdf_page_content(QPDFObjectHandle page, std::size_t cap,
                                                         office_formats::InflateBudget& budget);

// Whether a font's embedded program is read for the encoding it carries (text that is read), or
// left alone (text that is written back, which relies on the dictionary alone).
enum class FontProgram { Ignore, ReadEncoding };

// What a font dictionary says, its ToUnicode and embedded CMap decoded within `cap`; with
// ReadEncoding also the encoding of an embedded Type 1 or CFF program, where the dictionary names
// no base encoding and has no ToUnicode.
[[nodiscard]] office_formats::FontSpec pdf_font_spec(QPDFObjectHandle font, std::size_t cap,
                                                     office_formats::InflateBudget& budget,
                                                     FontProgram program = FontProgram::Ignore);

// The keys of a dictionary the file holds, in the file's order, each once. `container` is the
// indirect object whose bytes hold the dictionary (the dictionary itself when it is indirect).
// Where the bytes cannot be read the sorted keys stand in; keys only qpdf knows come last.
[[nodiscard]] std::vector<std::string> keys_in_file_order(LoadedPdf& pdf, QPDFObjectHandle dictionary,
                                                          QPDFObjGen container);

// A name object's text without its "/"; empty for anything else.
[[nodiscard]] std::string pdf_name(QPDFObjectHandle object);

}  // namespace office_formats
