// The builders' side in the guard helper: the model read back from its JSON, then the writer.
#include <nlohmann/json.hpp>

#include "documents/internal/build_steps.h"

namespace documents {
namespace {

// An empty cell becomes null rather than being left out, so the cells after it keep their column:
// [1, empty, "x"] is written as [1.0,null,"x"].
nlohmann::json cell_json(const std::optional<CellValue>& cell) {
  if (!cell) return nullptr;
  if (const bool* flag = std::get_if<bool>(&*cell)) return *flag;
  if (const double* number = std::get_if<double>(&*cell)) return *number;
  return std::get<std::string>(*cell);
}

// Leaves the key out when there is no value. Presence decides, not truth: bold set to false is
// still written as false and stays distinct from unset.
template <class T>
void put(nlohmann::json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

nlohmann::json style_json(const CellStyle& style) {
  nlohmann::json out = {{"range", style.range}};
  put(out, "bold", style.bold);
  put(out, "italic", style.italic);
  put(out, "underline", style.underline);
  put(out, "fontSize", style.font_size);
  put(out, "fontName", style.font_name);
  put(out, "color", style.color);
  put(out, "background", style.background);
  put(out, "numberFormat", style.number_format);
  put(out, "align", style.align);
  put(out, "valign", style.valign);
  put(out, "wrap", style.wrap);
  put(out, "border", style.border);
  return out;
}

// Sizes belong to columns or rows by position, so an unset one is written as null to hold its
// place. Both branches are wrapped because the conditional needs one common type.
nlohmann::json sizes_json(const std::vector<std::optional<double>>& sizes) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& size : sizes) out.push_back(size ? nlohmann::json(*size) : nlohmann::json(nullptr));
  return out;
}

// Compact output with non-ASCII text kept as UTF-8. By default dump throws on invalid UTF-8; the
// replace handler puts U+FFFD there, so a stray byte in a cell text can't stop the build.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T>
base::Result<std::vector<T>> read_input(const extraction::JobInput& input, RecordRead<T> read) {
  // The false argument turns parse exceptions off; broken text comes back as a discarded value,
  // which must be tested before the list is read.
  const nlohmann::json list = nlohmann::json::parse(input.bytes, nullptr, false);
  if (list.is_discarded()) return base::fail(std::string("the model did not arrive as JSON"));
  return read_list<T>(list, read);
}

}  // namespace

// The keys must match those read_document_sheet looks up. Record readers ignore unknown keys, so
// an optional member renamed on one side would vanish without a message.
std::string sheets_json(std::span<const DocumentSheet> sheets) {
  nlohmann::json out = nlohmann::json::array();
  for (const DocumentSheet& sheet : sheets) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : sheet.rows) {
      nlohmann::json cells = nlohmann::json::array();
      for (const auto& cell : row) cells.push_back(cell_json(cell));
      rows.push_back(std::move(cells));
    }
    nlohmann::json each = {{"rows", std::move(rows)}, {"headerRow", sheet.header_row}};
    put(each, "name", sheet.name);
    // An absent list leaves the key out, while a present but empty one is written as [], so the
    // two stay distinguishable.
    if (sheet.column_widths) each["columnWidths"] = sizes_json(*sheet.column_widths);
    if (sheet.row_heights) each["rowHeights"] = sizes_json(*sheet.row_heights);
    if (sheet.styles) {
      nlohmann::json styles = nlohmann::json::array();
      for (const CellStyle& style : *sheet.styles) styles.push_back(style_json(style));
      each["styles"] = std::move(styles);
    }
    put(each, "merges", sheet.merges);
    put(each, "freeze", sheet.freeze);
    put(each, "autofilter", sheet.autofilter);
    out.push_back(std::move(each));
  }
  return dump(out);
}

// Counterpart of read_document_block, shared by the docx and pdf jobs. Table cells are plain texts
// here, unlike the typed cells of a sheet.
std::string blocks_json(std::span<const DocumentBlock> blocks) {
  nlohmann::json out = nlohmann::json::array();
  for (const DocumentBlock& block : blocks) {
    nlohmann::json each = {{"type", block.type}};
    put(each, "text", block.text);
    if (block.level) each["level"] = static_cast<unsigned>(*block.level);
    put(each, "rows", block.rows);
    out.push_back(std::move(each));
  }
  return dump(out);
}

std::string slides_json(std::span<const DocumentSlide> slides) {
  nlohmann::json out = nlohmann::json::array();
  for (const DocumentSlide& slide : slides) {
    // Starts as an object on purpose: a default json value is null, and a slide with no member set
    // would then be written as null, which the record reader refuses, instead of {}.
    nlohmann::json each = nlohmann::json::object();
    put(each, "title", slide.title);
    put(each, "bullets", slide.bullets);
    put(each, "body", slide.body);
    out.push_back(std::move(each));
  }
  return dump(out);
}

// Input that can't be read returns its message before the writer starts. The other three jobs
// follow the same pattern with their own reader and writer.
base::Result<std::string> build_xlsx_job(const extraction::JobInput& input) {
  ASSIGN_OR_RETURN(const auto sheets, read_input<DocumentSheet>(input, &read_document_sheet));
  return write_xlsx(sheets);
}
base::Result<std::string> build_docx_job(const extraction::JobInput& input) {
  ASSIGN_OR_RETURN(const auto blocks, read_input<DocumentBlock>(input, &read_document_block));
  return write_docx(blocks);
}
base::Result<std::string> build_pptx_job(const extraction::JobInput& input) {
  ASSIGN_OR_RETURN(const auto slides, read_input<DocumentSlide>(input, &read_document_slide));
  return write_pptx(slides);
}
// Reads the same block model as the docx job, so a change to DocumentBlock or its JSON form
// affects both.
base::Result<std::string> build_pdf_job(const extraction::JobInput& input) {
  ASSIGN_OR_RETURN(const auto blocks, read_input<DocumentBlock>(input, &read_document_block));
  return write_pdf(blocks);
}

}  // namespace documents
