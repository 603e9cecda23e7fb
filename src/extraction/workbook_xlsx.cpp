// Excel workbooks of Office Open XML: the workbook part, its relationships, shared strings, styles
// (which cells show dates) and the worksheets' stored values.
#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/utf8.h"
#include "base/xml_pull.h"
#include "extraction/text_limits.h"
#include "extraction/internal/workbook_internal.h"
#include "office_formats/package_parts.h"

namespace extraction::workbook {
namespace {

// Both bounds are counts and so also the highest 1-based numbers a sheet can have. Stored indexes
// are zero-based and end one lower, which leaves kMaxRows itself free: read_cells uses it as the
// row of a cell to be dropped.
constexpr std::uint32_t kMaxRows = 1'048'576;
// The last column is XFD: 24 * 676 + 6 * 26 + 4 = 16,384.
constexpr std::uint32_t kMaxCols = 16'384;

// Calls `on` for every event; a malformed part is an error with the tokenizer's position.
template <class F>
base::Status each_event(std::string_view xml, F&& on) {
  // The handler returns nothing to this loop, so it cannot stop the walk or report a failure of
  // its own. A caller that needs this sets a flag in its handler and tests it after the walk, as
  // read_cells does with over_budget.
  base::XmlPull pull(xml);
  while (true) {
    auto event = pull.next();
    if (!event) return base::fail(event.error().text());
    if (!*event) return {};
    on(**event);
  }
}

// Resolved references; bytes that are no UTF-8 become U+FFFD.
std::string resolved(std::string_view raw) {
  // Text whose references cannot be resolved is kept as it stands, so a stray "&" does not fail
  // the whole part.
  std::string text = base::xml_unescape(raw).value_or(std::string(raw));
  return base::is_valid_utf8(text) ? text : base::utf8_lossy(text);
}

std::string text_of(const base::XmlEvent& event) {
  // References have no meaning inside CDATA: "&amp;" there is five literal characters and must not
  // pass through resolved().
  if (event.kind == base::XmlKind::CData) {
    return base::is_valid_utf8(event.content) ? std::string(event.content) : base::utf8_lossy(event.content);
  }
  return resolved(event.content);
}

std::string attribute(const base::XmlEvent& event, std::string_view local) {
  // A missing attribute and an empty one give the same empty string. Callers that parse a number
  // get nullopt for both.
  const auto raw = base::xml_attribute(event, local);
  return raw ? resolved(*raw) : std::string();
}

// An element written as <c/> arrives as one Empty event. This test suits elements read for their
// attributes alone; code that counts open elements tests for Start, as only that is paired with an
// End.
bool is_start(const base::XmlEvent& e) { return e.kind == base::XmlKind::Start || e.kind == base::XmlKind::Empty; }

// The whole text must be digits. Empty text, "12a", " 5", "+5", "-1" and the overflowing
// "4294967296" all give nullopt, so callers need no range check of their own against wrap-around.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "B3" → row 2, column 1.
std::optional<std::pair<std::uint32_t, std::uint32_t>> cell_ref(std::string_view ref) {
  std::uint32_t col = 0;
  std::size_t at = 0;
  while (at < ref.size() && ref[at] >= 'A' && ref[at] <= 'Z') {
    // The letters are digits from 1 to 26 with no zero. For "AB", A gives 1, then B gives 1 * 26 +
    // 2 = 28, which is returned as index 27.
    col = col * 26 + static_cast<std::uint32_t>(ref[at] - 'A' + 1);
    // Testing after each letter also keeps a long run of letters from overflowing `col`. "XFD"
    // gives 16,384 and passes, "XFE" gives 16,385 and is refused.
    if (col > kMaxCols) return std::nullopt;
    ++at;
  }
  const auto row = parse_u32(ref.substr(at));
  // At least one letter and a row of 1 or more are needed, or the subtractions below would wrap.
  // "B", "3", "B0", "b3" and "$B$3" are all refused.
  if (at == 0 || !row || *row == 0 || *row > kMaxRows) return std::nullopt;
  return std::pair{*row - 1, col - 1};
}

// `target` of a relationship of a part in folder `base` ("xl/"), as a package entry name.
std::string resolve(std::string_view base, std::string_view target) {
  // A leading slash means the package root, so `base` is left out. With base "xl/",
  // "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml", while "/xl/styles.xml" becomes
  // "xl/styles.xml".
  std::string path = target.starts_with('/') ? std::string(target.substr(1)) : std::string(base) + std::string(target);
  std::vector<std::string> parts;
  std::size_t at = 0;
  // The last segment ends at path.size(), which sets `at` to size + 1 and ends the loop. A path
  // with a trailing slash gets one more round with an empty segment, which is ignored.
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string part = path.substr(at, slash - at);
    if (part == "..") {
      // A ".." beyond the root is dropped, so the result has no ".." left in it: "xl/../../a.xml"
      // becomes "a.xml".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
  return out;
}

// The trailing slash is kept so that callers can append a name directly: "xl/workbook.xml" gives
// "xl/", and a part at the root gives an empty string.
std::string folder_of(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

struct Relationship {
  std::string type;
  std::string target;  // resolved
};

// The match is exact and case-sensitive. "#VALUE!" has no line of its own because it shares the
// fallback with codes not listed here.
CellError error_named(std::string_view code) {
  if (code == "#NULL!") return CellError::Null;
  if (code == "#DIV/0!") return CellError::Div0;
  if (code == "#REF!") return CellError::Ref;
  if (code == "#NAME?") return CellError::Name;
  if (code == "#NUM!") return CellError::Num;
  if (code == "#N/A") return CellError::NA;
  if (code == "#GETTING_DATA" || code == "#DATA!") return CellError::GettingData;
  return CellError::Value;
}

// open_xlsx_state fills the sheet parts, shared strings and formats once; each later sheet read
// depends on them. Part reads and cell texts are charged to the same budget, so reading a sheet
// also uses up what is left for the next one.
struct XlsxState final : Workbook::State {
  XlsxState(office_formats::ZipArchive archive, const office_formats::TextLimits& limits)
      : zip(std::move(archive)),
        budget(limits.inflate_budget),
        budget_total(limits.inflate_budget),
        part_cap(limits.part_cap) {}

  // A part is parsed whole or not at all: the start of a longer one would be malformed XML.
  Read<std::string> part(const std::string& name) {
    auto bytes = zip.read_capped(name, part_cap, budget);
    // A spent budget is told apart from other read errors, so that the caller gets the TooLarge
    // kind instead of a general failure that names the entry.
    if (!bytes && bytes.error().budget_spent)
      return std::unexpected(Failure(Failure::Kind::TooLarge, extraction::inflate_budget_spent(name, budget_total)));
    if (!bytes) return base::fail(name + ": " + bytes.error().message);
    // A part cut at the cap comes back as a successful read with `cut` set, so it needs this test
    // of its own. The message names the lower of the two caps.
    if (bytes->cut)
      return std::unexpected(Failure(
          Failure::Kind::TooLarge,
          extraction::part_too_large(name, bytes->declared_size, std::min(part_cap, office_formats::kMaxPartBytes))));
    return std::move(bytes->bytes);
  }
  Read<std::vector<Cell>> read(std::size_t index) override { return read_cells(index, nullptr); }
  Read<std::vector<Cell>> read_with_formulas(std::size_t index, std::vector<Formula>& formulas) override {
    return read_cells(index, &formulas);
  }
  Read<std::vector<Cell>> read_cells(std::size_t index, std::vector<Formula>* formulas);

  office_formats::ZipArchive zip;
  office_formats::InflateBudget budget;
  // Kept beside the budget for the error message, which states the full amount.
  std::uint64_t budget_total;
  std::size_t part_cap;
  // Runs parallel to sheet_names: the same index means the same sheet. The entry is empty for a
  // sheet whose relationship id was not found.
  std::vector<std::string> sheet_parts;
  // Cells name these by position, so no item may be skipped or reordered.
  std::vector<std::string> strings;
  // One entry for each cell format, in file order; a cell's `s` attribute is the index.
  std::vector<DateFormat> formats;
};

Read<std::unordered_map<std::string, Relationship>> relationships(XlsxState& state, const std::string& part) {
  std::unordered_map<std::string, Relationship> out;
  // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". An empty part name stands for the
  // package itself and gives "_rels/.rels".
  const std::string rels = folder_of(part) + "_rels/" + part.substr(folder_of(part).size()) + ".rels";
  // A part without a relationships entry has no relationships; that is an empty map, not an error.
  if (!state.zip.has_entry(rels)) return out;
  ASSIGN_OR_RETURN(const std::string xml, state.part(rels));
  TRY(each_event(xml, [&](const base::XmlEvent& e) {
    if (!is_start(e) || base::xml_local_name(e.name) != "Relationship") return;
    const std::string target = attribute(e, "Target");
    const bool external = attribute(e, "TargetMode") == "External";
    // An external target is no package entry and keeps its text unchanged. If an Id occurs twice,
    // the later one replaces the earlier.
    out[attribute(e, "Id")] = {attribute(e, "Type"), external ? target : resolve(folder_of(part), target)};
  }));
  return out;
}

// Only the end of the type is compared, because the Transitional and Strict forms of the format
// use different URI prefixes before the same last segment. The leading slash in the suffix makes
// it match a whole segment.
std::optional<std::string> target_of_type(const std::unordered_map<std::string, Relationship>& rels,
                                          std::string_view type_suffix) {
  for (const auto& [id, rel] : rels) {
    if (rel.type.ends_with(type_suffix)) return rel.target;
  }
  return std::nullopt;
}

// Each <si> becomes one entry, whether its text is plain or split into formatted runs:
// <r><t>Ab</t></r><r><t>c</t></r> gives "Abc". Text outside <t>, such as line breaks between runs,
// is ignored, and so are the phonetic readings in <rPh>.
Read<void> read_shared_strings(XlsxState& state, const std::string& part) {
  ASSIGN_OR_RETURN(const std::string xml, state.part(part));
  std::string current;
  bool in_item = false;
  int in_text = 0;
  int in_phonetic = 0;
  return each_event(xml, [&](const base::XmlEvent& e) {
    const std::string_view name = base::xml_local_name(e.name);
    if (e.kind == base::XmlKind::Start) {
      if (name == "si") {
        in_item = true;
        current.clear();
      } else if (name == "t") {
        ++in_text;
      } else if (name == "rPh") {
        ++in_phonetic;
      }
    } else if (e.kind == base::XmlKind::Empty && name == "si") {
      // An empty item still takes its place; without it, each later index would name the wrong
      // string.
      state.strings.emplace_back();
    } else if (e.kind == base::XmlKind::End) {
      if (name == "si" && in_item) {
        state.strings.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before reuse.
        current.clear();
        in_item = false;
      } else if (name == "t" && in_text > 0) {
        --in_text;
      } else if (name == "rPh" && in_phonetic > 0) {
        --in_phonetic;
      }
    } else if ((e.kind == base::XmlKind::Text || e.kind == base::XmlKind::CData) && in_item && in_text > 0 &&
               in_phonetic == 0) {
      current += text_of(e);
    }
  });
}

Read<void> read_styles(XlsxState& state, const std::string& part) {
  ASSIGN_OR_RETURN(const std::string xml, state.part(part));
  FormatTable table;
  bool in_cell_xfs = false;
  TRY(each_event(xml, [&](const base::XmlEvent& e) {
    const std::string_view name = base::xml_local_name(e.name);
    if (is_start(e) && name == "numFmt") {
      // A custom format without a valid id is left out, as no cell format could name it.
      if (auto id = parse_u32(attribute(e, "numFmtId"))) table.custom.emplace_back(*id, attribute(e, "formatCode"));
    } else if (e.kind == base::XmlKind::Start && name == "cellXfs") {
      in_cell_xfs = true;
    } else if (e.kind == base::XmlKind::End && name == "cellXfs") {
      // <xf> elements also occur in cellStyleXfs, which cells do not index directly. Only those
      // inside cellXfs may be added to the list.
      in_cell_xfs = false;
    } else if (is_start(e) && name == "xf" && in_cell_xfs) {
      // An <xf> without a valid id still adds a 0, so that the positions of later ones hold.
      table.xf_formats.push_back(parse_u32(attribute(e, "numFmtId")).value_or(0));
    }
  }));
  // Worked out after the walk, when the custom formats and the cell formats are both complete.
  state.formats = table.date_formats();
  return {};
}

// `index` must be below sheet_parts.size(); it is not tested here. The start of a <c> fills
// `cell`, text events add to its fields, and its end passes it to finish(), which pushes a cell or
// leaves it out. With `formulas` null, formula text is skipped.
Read<std::vector<Cell>> XlsxState::read_cells(std::size_t index, std::vector<Formula>* formulas) {
  ASSIGN_OR_RETURN(const std::string xml, part(sheet_parts[index]));
  std::vector<Cell> cells;
  std::uint32_t row = 0;
  std::uint32_t next_col = 0;
  // Tells the first row, which gets index 0 when it has no number, from later ones, which follow
  // the row before.
  bool any_row = false;
  struct Pending {
    std::uint32_t row = 0;
    std::uint32_t col = 0;
    std::string type;
    std::size_t style = 0;
    std::string value;
    std::string inline_text;
    std::string formula;
    // Separate from the text because an opened <v> with nothing in it is a stored empty value,
    // while a cell without <v> has none.
    bool has_value = false;
    bool has_inline = false;
  };
  std::optional<Pending> cell;
  // finish() runs inside the event handler and cannot return an error through it, so the failure
  // is noted here and tested after the walk.
  bool over_budget = false;
  int in_value = 0;
  int in_inline = 0;
  int in_text = 0;
  int in_phonetic = 0;
  int in_formula = 0;
  auto finish = [&](Pending& c) {
    // Formulas come before the value, because the returns below would otherwise lose the formula
    // of a cell that has no stored value.
    if (formulas != nullptr && !c.formula.empty()) {
      if (!budget.take(c.formula.size())) {
        over_budget = true;
        return;
      }
      formulas->push_back({c.row, c.col, std::move(c.formula)});
    }
    Value value;
    if (c.type == "inlineStr") {
      if (!c.has_inline && !c.has_value) return;
      value = c.has_inline ? std::move(c.inline_text) : std::move(c.value);
    } else {
      // A cell that only carries formatting has no value and yields nothing.
      if (!c.has_value) return;
      if (c.type == "s") {
        const auto i = parse_u32(c.value);
        // An index that is malformed or past the table leaves the cell out without failing the
        // sheet: with 3 strings, "2" is the last one accepted.
        if (!i || *i >= strings.size()) return;
        // Each cell holds its own copy: charged to the job's budget, so a long string named by
        // every cell cannot multiply into more memory than the job may use.
        if (!budget.take(strings[*i].size())) {
          over_budget = true;
          return;
        }
        value = strings[*i];
      } else if (c.type == "str") {
        value = std::move(c.value);
      } else if (c.type == "b") {
        value = c.value == "1" || c.value == "true";
      } else if (c.type == "e") {
        value = error_named(c.value);
      } else if (c.type == "d") {
        // ISO 8601 durations begin with P, as in "PT1H30M"; dates and times begin with a digit.
        // This must be tested before c.value is moved from on the next line.
        const bool duration = c.value.starts_with('P') || c.value.starts_with("-P");
        value = IsoText{std::move(c.value), duration};
      } else {
        double number = 0;
        const char* begin = c.value.data();
        const char* end = begin + c.value.size();
        const auto [stop, error] = std::from_chars(begin, end, number);
        // Numbers, cells without a type and unknown types end here. The whole text must parse:
        // "1.5E3" gives 1500, while "12 " or an out-of-range "1e999" is kept as text.
        if (error != std::errc() || stop != end) {
          value = std::move(c.value);
        } else {
          value = number_value(number, formats, c.style);
        }
      }
    }
    cells.push_back({c.row, c.col, std::move(value)});
  };
  TRY(each_event(xml, [&](const base::XmlEvent& e) {
    const std::string_view name = base::xml_local_name(e.name);
    if (is_start(e)) {
      if (name == "row") {
        const auto r = parse_u32(attribute(e, "r"));
        // A missing or invalid row number continues from the row before: after r="5" (index 4), a
        // row without a number gets index 5.
        row = r && *r >= 1 && *r <= kMaxRows ? *r - 1 : (any_row ? row + 1 : 0);
        any_row = true;
        next_col = 0;
      } else if (name == "c") {
        Pending c;
        const std::string ref = attribute(e, "r");
        // A cell's own reference decides its row and column, whatever the enclosing <row> says.
        if (const auto at = ref.empty() ? std::nullopt : cell_ref(ref)) {
          c.row = at->first;
          c.col = at->second;
        } else if (!ref.empty() || next_col >= kMaxCols) {
          // A reference outside the sheet: the cell is not read.
          c.row = kMaxRows;
        } else {
          // Without a reference the cell takes the place after the one before it: following C3 in
          // row 3, it is D3.
          c.row = row;
          c.col = next_col;
        }
        next_col = c.col + 1;
        c.type = attribute(e, "t");
        c.style = parse_u32(attribute(e, "s")).value_or(0);
        // An empty <c/> has advanced next_col but holds nothing to collect. With `cell` unset, the
        // children of a dropped cell are ignored too. The row test also drops unnumbered rows that
        // run past the last one.
        if (e.kind == base::XmlKind::Start && c.row < kMaxRows) cell = std::move(c);
      } else if (cell && e.kind == base::XmlKind::Start) {
        if (name == "v") {
          ++in_value;
          cell->has_value = true;
        } else if (name == "is") {
          ++in_inline;
          cell->has_inline = true;
        } else if (name == "t" && in_inline > 0) {
          ++in_text;
        } else if (name == "rPh") {
          ++in_phonetic;
        } else if (name == "f" && formulas != nullptr) {
          ++in_formula;
        }
      }
    } else if (e.kind == base::XmlKind::End) {
      if (name == "c" && cell) {
        finish(*cell);
        cell.reset();
        // Clears all counters so that nothing left open in one cell can send the next cell's text
        // to the wrong field.
        in_value = in_inline = in_text = in_phonetic = in_formula = 0;
      } else if (name == "v" && in_value > 0) {
        --in_value;
      } else if (name == "is" && in_inline > 0) {
        --in_inline;
      } else if (name == "t" && in_text > 0) {
        --in_text;
      } else if (name == "rPh" && in_phonetic > 0) {
        --in_phonetic;
      } else if (name == "f" && in_formula > 0) {
        --in_formula;
      }
    } else if (cell && (e.kind == base::XmlKind::Text || e.kind == base::XmlKind::CData)) {
      if (in_formula > 0) {
        cell->formula += text_of(e);
      } else if (in_value > 0) {
        cell->value += text_of(e);
      } else if (in_text > 0 && in_phonetic == 0) {
        cell->inline_text += text_of(e);
      }
    }
  }));
  // The cells gathered so far are discarded, while `formulas` keeps what was already added to it.
  if (over_budget) return base::fail("the cells' texts pass the job's memory budget");
  return cells;
}

}  // namespace

// The order matters: the package relationships lead to the workbook part, its own relationships
// turn sheet ids into part names, and strings and styles must be loaded before any sheet is read.
// Sheets themselves are not parsed here.
Read<std::unique_ptr<Workbook::State>> open_xlsx_state(std::string_view bytes,
                                                       const office_formats::TextLimits& limits) {
  ASSIGN_OR_RETURN(office_formats::ZipArchive zip, office_formats::ZipArchive::open(bytes));
  auto state = std::make_unique<XlsxState>(std::move(zip), limits);

  std::string workbook_part = "xl/workbook.xml";
  ASSIGN_OR_RETURN(const auto package_rels, relationships(*state, ""));
  if (auto target = target_of_type(package_rels, "/officeDocument")) workbook_part = *target;
  if (!state->zip.has_entry(workbook_part)) return base::fail("no workbook part " + workbook_part);
  ASSIGN_OR_RETURN(const std::string workbook_xml, state->part(workbook_part));
  ASSIGN_OR_RETURN(const auto rels, relationships(*state, workbook_part));

  // Filled together with sheet_names, so that both have one entry per <sheet> in workbook order.
  std::vector<std::string> ids;
  TRY(each_event(workbook_xml, [&](const base::XmlEvent& e) {
    if (!is_start(e)) return;
    const std::string_view name = base::xml_local_name(e.name);
    if (name == "workbookPr") {
      const std::string value = attribute(e, "date1904");
      state->date1904 = value == "1" || value == "true";
    } else if (name == "sheet") {
      state->sheet_names.push_back(attribute(e, "name"));
      // The name is matched without its prefix, so this finds "r:id"; "sheetId" is a different
      // name.
      ids.push_back(attribute(e, "id"));
    }
  }));
  for (const std::string& id : ids) {
    const auto rel = rels.find(id);
    // An unknown id must still add an entry, or each later sheet would be read from its
    // neighbour's part.
    state->sheet_parts.push_back(rel != rels.end() ? rel->second.target : std::string());
  }

  const std::string folder = folder_of(workbook_part);
  const std::string strings = target_of_type(rels, "/sharedStrings").value_or(folder + "sharedStrings.xml");
  // Both parts are optional. Without shared strings the table stays empty, and cells of type "s"
  // are left out.
  if (state->zip.has_entry(strings)) TRY(read_shared_strings(*state, strings));
  const std::string styles = target_of_type(rels, "/styles").value_or(folder + "styles.xml");
  if (state->zip.has_entry(styles)) TRY(read_styles(*state, styles));
  return std::unique_ptr<Workbook::State>(std::move(state));
}

}  // namespace extraction::workbook
