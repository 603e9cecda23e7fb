// The record layer and the readers of the document model and edit records.
#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/json_arguments.h"
#include "documents/document.h"

namespace documents {

base::Result<RecordReader> RecordReader::open(const nlohmann::json& value, const RecordShape& shape) {
  const std::size_t count = shape.members.size();
  if (value.is_object()) return RecordReader(&value, shape);
  if (!value.is_array()) return base::fail(base::invalid_type(value, fmt::format("struct {}", shape.name)));
  const std::size_t found = value.size();
  if (found > count) return base::fail(base::invalid_length(found, "fewer elements in array"));
  if (found < count - shape.defaulted_tail)
    return base::fail(base::invalid_length(
        found, fmt::format("struct {} with {} element{}", shape.name, count, count == 1 ? "" : "s")));
  return RecordReader(&value, shape);
}

const nlohmann::json* RecordReader::get(std::size_t member) const {
  if (value_->is_array()) return member < value_->size() ? &(*value_)[member] : nullptr;
  const auto found = value_->find(shape_.members[member]);
  return found == value_->end() ? nullptr : &*found;
}

base::Result<const nlohmann::json*> RecordReader::required(std::size_t member) const {
  const nlohmann::json* value = get(member);
  if (value == nullptr) return base::fail(base::missing_field(shape_.members[member]));
  return value;
}

const nlohmann::json* RecordReader::optional(std::size_t member) const {
  const nlohmann::json* value = get(member);
  return value == nullptr || value->is_null() ? nullptr : value;
}

base::Result<std::string> RecordReader::text(std::size_t member) const {
  ASSIGN_OR_RETURN(const nlohmann::json* value, required(member));
  return base::to_string(*value);
}

base::Result<std::optional<std::string>> RecordReader::opt_text(std::size_t member) const {
  const nlohmann::json* value = optional(member);
  if (value == nullptr) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string text, base::to_string(*value));
  return std::optional<std::string>(std::move(text));
}

base::Result<bool> RecordReader::flag(std::size_t member, bool fallback) const {
  const nlohmann::json* value = get(member);
  if (value == nullptr) return fallback;
  return base::to_bool(*value);
}

base::Result<std::optional<bool>> RecordReader::opt_flag(std::size_t member) const {
  const nlohmann::json* value = optional(member);
  if (value == nullptr) return std::optional<bool>();
  ASSIGN_OR_RETURN(const bool flag, base::to_bool(*value));
  return std::optional<bool>(flag);
}

base::Result<std::optional<double>> RecordReader::opt_number(std::size_t member) const {
  const nlohmann::json* value = optional(member);
  if (value == nullptr) return std::optional<double>();
  ASSIGN_OR_RETURN(const double number, base::to_f64(*value));
  return std::optional<double>(number);
}

base::Result<std::optional<std::vector<std::string>>> RecordReader::opt_texts(std::size_t member) const {
  const nlohmann::json* value = optional(member);
  if (value == nullptr) return std::optional<std::vector<std::string>>();
  ASSIGN_OR_RETURN(std::vector<std::string> texts, base::to_string_list(*value));
  return std::optional<std::vector<std::string>>(std::move(texts));
}

base::Status check_list(const nlohmann::json& value) {
  if (!value.is_array()) return base::fail(base::invalid_type(value, "a sequence"));
  return {};
}

const nlohmann::json* list_item(const nlohmann::json& list, std::size_t index) {
  return list.is_array() && index < list.size() ? &list[index] : nullptr;
}

namespace {

// An optional member read by `read` when it is there and not null.
template <class T, class F>
base::Result<std::optional<T>> optional_member(const RecordReader& record, std::size_t member, F&& read) {
  const nlohmann::json* value = record.optional(member);
  if (value == nullptr) return std::optional<T>();
  ASSIGN_OR_RETURN(T read_value, read(*value));
  return std::optional<T>(std::move(read_value));
}

// Rows of a list of lists, each item read by `read`.
template <class T, class F>
base::Result<std::vector<std::vector<T>>> read_rows(const nlohmann::json& value, F&& read) {
  TRY(check_list(value));
  std::vector<std::vector<T>> rows;
  rows.reserve(value.size());
  for (const nlohmann::json& row : value) {
    TRY(check_list(row));
    std::vector<T> cells;
    cells.reserve(row.size());
    for (const nlohmann::json& cell : row) {
      ASSIGN_OR_RETURN(T item, read(cell));
      cells.push_back(std::move(item));
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

base::Result<std::optional<double>> optional_number(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<double>();
  ASSIGN_OR_RETURN(const double number, base::to_f64(value));
  return std::optional<double>(number);
}

base::Result<std::vector<std::optional<double>>> optional_numbers(const nlohmann::json& value) {
  TRY(check_list(value));
  std::vector<std::optional<double>> out;
  out.reserve(value.size());
  for (const nlohmann::json& item : value) {
    ASSIGN_OR_RETURN(auto number, optional_number(item));
    out.push_back(number);
  }
  return out;
}

constexpr auto kStyleMembers =
    std::to_array<std::string_view>({"range", "bold", "italic", "underline", "fontSize", "fontName", "color",
                                     "background", "numberFormat", "align", "valign", "wrap", "border"});
constexpr auto kSheetMembers = std::to_array<std::string_view>(
    {"name", "rows", "headerRow", "columnWidths", "rowHeights", "styles", "merges", "freeze", "autofilter"});
constexpr auto kBlockMembers = std::to_array<std::string_view>({"type", "text", "level", "rows"});
constexpr auto kSlideMembers = std::to_array<std::string_view>({"title", "bullets", "body"});
constexpr auto kTextEditMembers = std::to_array<std::string_view>({"find", "replace", "replaceAll"});
constexpr auto kCellEditMembers = std::to_array<std::string_view>({"cell", "value"});

}  // namespace

base::Result<CellValue> read_cell_value(const nlohmann::json& value) {
  if (value.is_boolean()) return CellValue(value.get<bool>());
  if (value.is_number()) return CellValue(value.get<double>());
  if (value.is_string()) return CellValue(value.get<std::string>());
  return base::fail("data did not match any variant of untagged enum CellValue");
}

base::Result<std::optional<CellValue>> read_optional_cell_value(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<CellValue>();
  ASSIGN_OR_RETURN(CellValue cell, read_cell_value(value));
  return std::optional<CellValue>(std::move(cell));
}

base::Result<CellStyle> read_cell_style(const nlohmann::json& value) {
  ASSIGN_OR_RETURN(const RecordReader record, RecordReader::open(value, {"CellStyle", kStyleMembers}));
  CellStyle style;
  ASSIGN_OR_RETURN(style.range, record.text(0));
  ASSIGN_OR_RETURN(style.bold, record.opt_flag(1));
  ASSIGN_OR_RETURN(style.italic, record.opt_flag(2));
  ASSIGN_OR_RETURN(style.underline, record.opt_flag(3));
  ASSIGN_OR_RETURN(style.font_size, record.opt_number(4));
  ASSIGN_OR_RETURN(style.font_name, record.opt_text(5));
  ASSIGN_OR_RETURN(style.color, record.opt_text(6));
  ASSIGN_OR_RETURN(style.background, record.opt_text(7));
  ASSIGN_OR_RETURN(style.number_format, record.opt_text(8));
  ASSIGN_OR_RETURN(style.align, record.opt_text(9));
  ASSIGN_OR_RETURN(style.valign, record.opt_text(10));
  ASSIGN_OR_RETURN(style.wrap, record.opt_flag(11));
  ASSIGN_OR_RETURN(style.border, record.opt_flag(12));
  return style;
}

base::Result<DocumentSheet> read_document_sheet(const nlohmann::json& value) {
  ASSIGN_OR_RETURN(const RecordReader record, RecordReader::open(value, {"DocumentSheet", kSheetMembers}));
  DocumentSheet sheet;
  ASSIGN_OR_RETURN(sheet.name, record.opt_text(0));
  ASSIGN_OR_RETURN(const nlohmann::json* rows, record.required(1));
  ASSIGN_OR_RETURN(sheet.rows, read_rows<std::optional<CellValue>>(*rows, read_optional_cell_value));
  ASSIGN_OR_RETURN(sheet.header_row, record.flag(2, false));
  ASSIGN_OR_RETURN(sheet.column_widths,
                   optional_member<std::vector<std::optional<double>>>(record, 3, optional_numbers));
  ASSIGN_OR_RETURN(sheet.row_heights, optional_member<std::vector<std::optional<double>>>(record, 4, optional_numbers));
  ASSIGN_OR_RETURN(sheet.styles, optional_member<std::vector<CellStyle>>(record, 5, [](const nlohmann::json& list) {
                     return read_list<CellStyle>(list, &read_cell_style);
                   }));
  ASSIGN_OR_RETURN(sheet.merges, record.opt_texts(6));
  ASSIGN_OR_RETURN(sheet.freeze, record.opt_text(7));
  ASSIGN_OR_RETURN(sheet.autofilter, record.opt_text(8));
  return sheet;
}

base::Result<DocumentBlock> read_document_block(const nlohmann::json& value) {
  ASSIGN_OR_RETURN(const RecordReader record, RecordReader::open(value, {"DocumentBlock", kBlockMembers}));
  DocumentBlock block;
  ASSIGN_OR_RETURN(block.type, record.text(0));
  ASSIGN_OR_RETURN(block.text, record.opt_text(1));
  ASSIGN_OR_RETURN(block.level, optional_member<std::uint8_t>(record, 2, base::to_u8));
  ASSIGN_OR_RETURN(block.rows,
                   optional_member<std::vector<std::vector<std::string>>>(record, 3, [](const nlohmann::json& rows) {
                     return read_rows<std::string>(rows, base::to_string);
                   }));
  return block;
}

base::Result<DocumentSlide> read_document_slide(const nlohmann::json& value) {
  ASSIGN_OR_RETURN(const RecordReader record, RecordReader::open(value, {"DocumentSlide", kSlideMembers}));
  DocumentSlide slide;
  ASSIGN_OR_RETURN(slide.title, record.opt_text(0));
  ASSIGN_OR_RETURN(slide.bullets, record.opt_texts(1));
  ASSIGN_OR_RETURN(slide.body, record.opt_texts(2));
  return slide;
}

}  // namespace documents

namespace documents {

base::Result<DocumentTextEdit> read_document_text_edit(const nlohmann::json& value) {
  ASSIGN_OR_RETURN(const documents::RecordReader record,
                   documents::RecordReader::open(value, {"DocumentTextEdit", documents::kTextEditMembers, 1}));
  DocumentTextEdit edit;
  ASSIGN_OR_RETURN(edit.find, record.text(0));
  ASSIGN_OR_RETURN(edit.replace, record.text(1));
  ASSIGN_OR_RETURN(edit.replace_all, record.flag(2, false));
  return edit;
}

base::Result<DocumentCellEdit> read_document_cell_edit(const nlohmann::json& value) {
  ASSIGN_OR_RETURN(const documents::RecordReader record,
                   documents::RecordReader::open(value, {"DocumentCellEdit", documents::kCellEditMembers}));
  DocumentCellEdit edit;
  ASSIGN_OR_RETURN(edit.cell, record.text(0));
  if (const nlohmann::json* cell = record.optional(1)) {
    ASSIGN_OR_RETURN(edit.value, documents::read_optional_cell_value(*cell));
  }
  return edit;
}

}  // namespace documents
