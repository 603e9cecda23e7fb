// The content model's JSON form, the edit records and the id pieces.
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "documents/document_content.h"

namespace documents {
namespace {

using Json = nlohmann::ordered_json;

// An absent value is written as null and its key is kept, because content_from_json reads with
// at(), which throws on a missing key.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json optional_number(const std::optional<std::uint64_t>& number) { return number ? Json(*number) : Json(nullptr); }

// Whatever is not a string counts as absent, so a number in a label or note is dropped and not
// reported as malformed.
std::optional<std::string> text_or_null(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}
// The parser stores non-negative integers as unsigned, so 0 and 1200 are kept while -1, 1.5 and
// null become none.
std::optional<std::uint64_t> number_or_null(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::string unknown_piece(std::string_view piece) { return "Unbekannte Textstelle '" + std::string(piece) + "'."; }

// The order in these arrays is the index order of text_members: t[0] is the first name listed.
// Reordering one means changing its reader below, or texts land in the wrong member without a
// compile error.
constexpr auto kBlockEditMembers = std::to_array<std::string_view>({"id", "text"});
constexpr auto kCellEditMembers = std::to_array<std::string_view>({"sheet", "cell", "value"});
constexpr auto kFieldEditMembers = std::to_array<std::string_view>({"id", "value"});
constexpr auto kDocumentFieldEditMembers = std::to_array<std::string_view>({"name", "value"});

}  // namespace

// The result has exactly the keys that content_from_json demands, so a key added, renamed or
// dropped here must change there as well. The keys come out in the order they are listed because
// Json is the ordered variant.
std::string content_json(const DocumentContent& content) {
  Json fields = Json::array();
  for (const ContentField& f : content.fields)
    fields.push_back(Json{{"id", f.id},
                          {"name", f.name},
                          {"label", optional_text(f.label)},
                          {"kind", f.kind},
                          {"value", f.value},
                          {"options", f.options},
                          {"editable", f.editable}});
  Json sheets = Json::array();
  for (const ContentSheet& s : content.sheets)
    sheets.push_back(Json{{"name", s.name}, {"rows", s.rows}, {"truncated", s.truncated}});
  Json groups = Json::array();
  for (const ContentGroup& g : content.groups) {
    Json blocks = Json::array();
    for (const ContentBlock& b : g.blocks)
      blocks.push_back(Json{{"id", b.id}, {"text", b.text}, {"style", b.style}, {"editable", b.editable}});
    groups.push_back(Json{{"label", optional_text(g.label)}, {"blocks", std::move(blocks)}});
  }
  const Json out{{"kind", documents::kind_name(content.kind)},
                 {"fields", std::move(fields)},
                 {"editable", content.editable},
                 {"note", optional_text(content.note)},
                 {"sheets", std::move(sheets)},
                 {"groups", std::move(groups)},
                 {"truncated", content.truncated},
                 {"sourceModifiedMs", optional_number(content.source_modified_ms)},
                 {"sourceSize", optional_number(content.source_size)}};
  return out.dump();
}

base::Result<DocumentContent> content_from_json(std::string_view json) {
  // Unparsable text gives a discarded value and not an exception; it is no object, so the next
  // line catches it.
  const nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_object()) return base::fail("the content record is not a JSON object");
  DocumentContent content;
  // at() throws on a missing key and get() on a wrong type. The handler below turns both into a
  // failure, and the half-filled content is not returned.
  try {
    const auto kind = documents::kind_from_name(value.at("kind").get<std::string>());
    if (!kind) return base::fail("the content record names no kind");
    content.kind = *kind;
    // These braces fill ContentField by position: id, name, label, kind, value, options, editable.
    // Several neighbours are strings, so a swap would still compile and only mix up the values.
    // The sheets and blocks below are filled the same way.
    for (const auto& f : value.at("fields"))
      content.fields.push_back({f.at("id").get<std::string>(), f.at("name").get<std::string>(),
                                text_or_null(f.at("label")), f.at("kind").get<std::string>(),
                                f.at("value").get<std::string>(), f.at("options").get<std::vector<std::string>>(),
                                f.at("editable").get<bool>()});
    content.editable = value.at("editable").get<bool>();
    content.note = text_or_null(value.at("note"));
    for (const auto& s : value.at("sheets"))
      content.sheets.push_back({s.at("name").get<std::string>(),
                                s.at("rows").get<std::vector<std::vector<std::string>>>(),
                                s.at("truncated").get<bool>()});
    for (const auto& g : value.at("groups")) {
      ContentGroup group{text_or_null(g.at("label")), {}};
      for (const auto& b : g.at("blocks"))
        group.blocks.push_back({b.at("id").get<std::string>(), b.at("text").get<std::string>(),
                                b.at("style").get<std::string>(), b.at("editable").get<bool>()});
      content.groups.push_back(std::move(group));
    }
    content.truncated = value.at("truncated").get<bool>();
    content.source_modified_ms = number_or_null(value.at("sourceModifiedMs"));
    content.source_size = number_or_null(value.at("sourceSize"));
  } catch (const nlohmann::json::exception& e) {
    return base::fail(std::string("the content record is malformed: ") + e.what());
  }
  return content;
}

namespace {

// The text members of a record, in the shape's order.
template <std::size_t N>
base::Result<std::array<std::string, N>> text_members(const nlohmann::json& value,
                                                      const documents::RecordShape& shape) {
  // The shape must name at least N members, as the loop asks for indices 0 to N-1. The first
  // member that cannot be read ends the call with the record layer's error, and no partial array
  // is returned.
  ASSIGN_OR_RETURN(const auto record, documents::RecordReader::open(value, shape));
  std::array<std::string, N> texts;
  for (std::size_t i = 0; i < N; ++i) {
    ASSIGN_OR_RETURN(texts[i], record.text(i));
  }
  return texts;
}

}  // namespace

base::Result<ContentBlockEdit> read_content_block_edit(const nlohmann::json& value) {
  ASSIGN_OR_RETURN(auto t, text_members<2>(value, {"ContentBlockEdit", kBlockEditMembers}));
  return ContentBlockEdit{std::move(t[0]), std::move(t[1])};
}

base::Result<ContentCellEdit> read_content_cell_edit(const nlohmann::json& value) {
  // For example, {"sheet":"Tabelle1","cell":"B2","value":"7"} gives the three texts in that order.
  // The 7 stays text here; whether it becomes a number is decided when the workbook is written.
  ASSIGN_OR_RETURN(auto t, text_members<3>(value, {"ContentCellEdit", kCellEditMembers}));
  return ContentCellEdit{std::move(t[0]), std::move(t[1]), std::move(t[2])};
}

base::Result<ContentFieldEdit> read_content_field_edit(const nlohmann::json& value) {
  ASSIGN_OR_RETURN(auto t, text_members<2>(value, {"ContentFieldEdit", kFieldEditMembers}));
  return ContentFieldEdit{std::move(t[0]), std::move(t[1])};
}

base::Result<DocumentFieldEdit> read_document_field_edit(const nlohmann::json& value) {
  ASSIGN_OR_RETURN(auto t, text_members<2>(value, {"DocumentFieldEdit", kDocumentFieldEditMembers}));
  return DocumentFieldEdit{std::move(t[0]), std::move(t[1])};
}

base::Result<std::uint64_t> parse_address(std::string_view piece, char prefix) {
  // The shortest valid piece has three characters, such as "p:0". The size test comes first, so
  // the two index reads stay in range.
  if (piece.size() < 3 || piece[0] != prefix || piece[1] != ':') return base::fail(unknown_piece(piece));
  std::string_view digits = piece.substr(2);
  // std::from_chars accepts no plus sign, so one is removed by hand: "p:+7" gives 7. "p:+" leaves
  // no digits and "p:++7" a second sign; both are refused.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.starts_with('+') || digits.starts_with('-')) return base::fail(unknown_piece(piece));
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both tests are needed. The error covers a missing number and values beyond 64 bits, while the
  // end pointer catches trailing text: "p:1/t:2" would otherwise read as 1. Leading zeros pass, so
  // "p:007" and "p:7" name the same place and ids should not be compared as strings to find
  // duplicates.
  if (error != std::errc{} || end != digits.data() + digits.size()) return base::fail(unknown_piece(piece));
  return value;
}

}  // namespace documents
