// The table-analysis command: arguments by key in their order (a failure answers the argument
// error and emits no event), then the analysis in the file tools' frame, which emits the event
// for a refused analysis too.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "base/json_arguments.h"
#include "extraction/table_analysis.h"
#include "extraction/table_compute.h"
#include "file_tools/file_info.h"
#include "file_tools/tool_frame.h"
#include "framework/typed_args.h"
#include "framework/managed_state.h"
#include "ipc/extraction.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"

namespace ipc {
namespace {

using extraction::table_compute::AggregationSpec;
using extraction::table_compute::FilterSpec;
using extraction::table_compute::RequestValue;

// 128 MiB (128 * 1024 * 1024). It serves twice in analyze_table_inner: against the size at opening
// and as the cap while reading.
inline constexpr std::uint64_t kTableFileLimit = 134'217'728;

// Tells three cases apart: a missing key or a JSON null succeeds with an empty optional, text
// succeeds with the text, and a value that base::to_string refuses is an error. {"label": null}
// therefore reads the same as an object without "label".
base::Result<std::optional<std::string>> optional_text(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  ASSIGN_OR_RETURN(auto text, base::to_string(*found));
  return std::optional<std::string>(std::move(text));
}

// A null counts as missing here, so {"op": null} answers the missing-field error for "op", not a
// type error.
base::Result<std::string> required_text(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::unexpected(base::missing_field(key));
  return base::to_string(*found);
}

// Cannot fail: whatever the JSON holds is sorted by its type, and judging whether it suits the
// filter is left to the analysis. nullopt stands for a missing key or null, so a real false, 0 or
// "" remains a value.
std::optional<RequestValue> request_value(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  // The text is filled for each kind, so a number or a bool also carries its written form. Arrays
  // and objects stay Other and have only this text.
  RequestValue value{.kind = RequestValue::Kind::Other, .text = extraction::table_compute::json_text(&*found)};
  if (found->is_boolean()) {
    value.kind = RequestValue::Kind::Bool;
    value.flag = found->get<bool>();
  } else if (found->is_number()) {
    // Integers are turned into double as well; beyond 2^53 such a number may be rounded, which
    // matters when comparing long ids.
    value.kind = RequestValue::Kind::Number;
    value.number = found->get<double>();
  } else if (found->is_string()) {
    value.kind = RequestValue::Kind::String;
  }
  return value;
}

// Reads a JSON array of objects, handing each one to `element`. It is all or nothing: the first
// item that is no object, or whose reader fails, ends the reading with that error. An empty array
// is valid here and gives an empty vector.
template <class T, class F>
base::Result<std::vector<T>> read_list(const nlohmann::json& v, std::string_view what, F&& element) {
  if (!v.is_array()) return std::unexpected(base::invalid_type(v, "a sequence"));
  std::vector<T> out;
  for (const auto& item : v) {
    if (!item.is_object()) return std::unexpected(base::invalid_type(item, what));
    ASSIGN_OR_RETURN(auto read, element(item));
    out.push_back(std::move(read));
  }
  return out;
}

// The members are read in the order op, column, label, and the first bad one decides the error.
// {"op": "sum", "column": "B"} gives a spec with an empty label. Whether the operation is a known
// one is not checked here.
base::Result<std::vector<AggregationSpec>> aggregations_from(const nlohmann::json& v) {
  return read_list<AggregationSpec>(v, "struct AggregationSpec",
                                    [](const nlohmann::json& item) -> base::Result<AggregationSpec> {
                                      AggregationSpec spec;
                                      ASSIGN_OR_RETURN(spec.op, required_text(item, "op"));
                                      ASSIGN_OR_RETURN(spec.column, optional_text(item, "column"));
                                      ASSIGN_OR_RETURN(spec.label, optional_text(item, "label"));
                                      return spec;
                                    });
}

// Only column and op can fail. value and value2 are optional for each operator at this stage, so a
// filter that lacks an operand still passes the argument reading.
base::Result<std::vector<FilterSpec>> filters_from(const nlohmann::json& v) {
  return read_list<FilterSpec>(v, "struct FilterSpec", [](const nlohmann::json& item) -> base::Result<FilterSpec> {
    FilterSpec spec;
    ASSIGN_OR_RETURN(spec.column, required_text(item, "column"));
    ASSIGN_OR_RETURN(spec.op, required_text(item, "op"));
    spec.value = request_value(item, "value");
    spec.value2 = request_value(item, "value2");
    return spec;
  });
}

// JSON has no notation for NaN or infinity, so these become null just like a value that is absent.
// The reader of the answer sees one form for "no number".
nlohmann::ordered_json optional_number(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

// Gives null instead of leaving the key out, so "sheet" and "column" are present in each answer.
nlohmann::ordered_json optional_string(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// Uses ordered_json throughout, which keeps the keys in the order they are inserted; the plain
// json type would sort them by name. Moving a line below therefore changes the text of the answer.
std::string analysis_json(const extraction::table_compute::TableAnalysis& a) {
  nlohmann::ordered_json columns = nlohmann::ordered_json::array();
  // A braced list of pairs that each start with a string becomes a JSON object, so each push adds
  // one object to the array.
  for (const auto& c : a.columns) columns.push_back({{"letter", c.letter}, {"name", c.name}, {"type", c.type}});
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const auto& g : a.groups) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (const auto& v : g.values)
      values.push_back({{"label", v.label},
                        {"op", v.op},
                        {"column", optional_string(v.column)},
                        {"value", optional_number(v.value)},
                        {"display", v.display}});
    groups.push_back({{"key", g.key}, {"rows", g.rows}, {"values", std::move(values)}});
  }
  nlohmann::ordered_json issues = nlohmann::ordered_json::array();
  for (const auto& i : a.issues)
    issues.push_back({{"column", i.column}, {"reason", i.reason}, {"count", i.count}, {"examples", i.examples}});
  nlohmann::ordered_json out;
  out["path"] = a.path;
  out["kind"] = a.kind;
  out["sheet"] = optional_string(a.sheet);
  out["sheets"] = a.sheets;
  out["headerRow"] = a.header_row;
  out["columns"] = std::move(columns);
  out["totalRows"] = a.total_rows;
  out["analyzedRows"] = a.analyzed_rows;
  out["filteredOutRows"] = a.filtered_out_rows;
  out["groupBy"] = a.group_by;
  out["groups"] = std::move(groups);
  out["groupCount"] = a.group_count;
  out["groupsTruncated"] = a.groups_truncated;
  out["issues"] = std::move(issues);
  out["notes"] = a.notes;
  // Compact output. Cell text, sheet names and paths may hold bytes that are not valid UTF-8; with
  // the default handler dump would throw on them, while `replace` writes the replacement character
  // instead.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An exact comparison, so upper and lower case matter in what extension_of returns. A file without
// an extension is no table.
bool is_table_extension(const std::optional<std::string>& extension) {
  if (!extension) return false;
  for (std::string_view known : {"xlsx", "xlsm", "xls", "ods", "csv", "tsv"})
    if (*extension == known) return true;
  return false;
}

// The file is opened once (confined, non-blocking); its size and bytes come from that descriptor.
base::Result<extraction::table_compute::TableAnalysis> analyze_table_inner(
    const workspace_access::ScopedRoots& roots, const extraction::table_compute::AnalyzeRequest& request) {
  // The checks run from cheap to costly: path, opening, size, extension, aggregations. Only then
  // are the bytes read, so a refused request never loads a large file. The order also decides
  // which message a request with several problems gets.
  ASSIGN_OR_RETURN(const workspace_access::ResolvedPath resolved,
                   workspace_access::resolve_path_in_root(roots, request.path, workspace_access::Reach::Extended));
  ASSIGN_OR_RETURN(const file_tools::OpenedFile file, file_tools::open_regular(resolved));
  const auto size = static_cast<std::uint64_t>(file.st.st_size);
  // The limit itself is allowed: 134217728 bytes pass, 134217729 are refused.
  if (size > kTableFileLimit)
    return std::unexpected(
        fmt::format("Die Datei ist zu groß ({} Bytes); das Limit liegt bei {} Bytes.", size, kTableFileLimit));
  const auto extension = file_tools::extension_of(resolved.path);
  // Also covers the missing extension, which is what allows the plain *extension further down.
  if (!is_table_extension(extension))
    return std::unexpected(
        "analyzeTable versteht nur Tabellen: xlsx, xlsm, xls, ods, csv und tsv. Für andere Dateien readFile oder "
        "extractFile verwenden.");
  // An empty list is valid JSON and got through the argument reading. Refused here, inside the
  // tool body, it counts as a failed analysis with its event, not as an argument error.
  if (request.aggregations.empty())
    return std::unexpected(
        "Mindestens eine Aggregation angeben (sum, count, countDistinct, min, max, avg oder median).");
  // The cap is given again because the file may have grown since its size was taken at opening.
  ASSIGN_OR_RETURN(const std::string bytes, file_tools::read_bytes(file, kTableFileLimit));
  // A view into request.sheet, valid because the request outlives this call. The explicit optional
  // type is needed for the two branches to agree.
  const std::optional<std::string_view> sheet =
      request.sheet ? std::optional<std::string_view>(*request.sheet) : std::nullopt;
  ASSIGN_OR_RETURN(auto table, extraction::table_compute::load_table_bytes(bytes, *extension, sheet));
  return extraction::table_compute::analyze_loaded(std::move(table), request, fs_records::path_text(resolved.path));
}

// The aggregations and filters are read from their JSON after the struct, in the order of their keys.
base::Result<extraction::table_compute::AnalyzeRequest> analyze_request(std::string_view command,
                                                                        args::ZorivuAnalyzeTable& args) {
  // Moves the fields out of args as it goes, so the caller must use the request afterwards.
  // args.scope is left alone, as prepare_analyze still reads it.
  extraction::table_compute::AnalyzeRequest request;
  request.path = std::move(args.path);
  request.sheet = std::move(args.sheet);
  request.header_row = args.header_row;
  // Aggregations come before filters: if both are malformed, the error names "aggregations".
  auto aggregations = aggregations_from(args.aggregations.value);
  if (!aggregations) return base::fail(framework::invalid_args(command, "aggregations", aggregations.error()));
  request.aggregations = std::move(*aggregations);
  // No grouping given becomes an empty list, so the analysis has one case less to tell apart.
  request.group_by = std::move(args.group_by).value_or(std::vector<std::string>{});
  if (args.filters) {
    auto filters = filters_from(args.filters->value);
    if (!filters) return base::fail(framework::invalid_args(command, "filters", filters.error()));
    request.filters = std::move(*filters);
  }
  request.sort_by = std::move(args.sort_by);
  request.sort_direction = std::move(args.sort_direction);
  request.limit = args.limit;
  return request;
}

std::optional<file_tools::PreparedTool> prepare_analyze(framework::IpcInvocation& inv, args::ZorivuAnalyzeTable args) {
  // Comes before the state lookup, so malformed arguments are answered as such even where the
  // state is missing. Since no prepared tool is returned, no event follows.
  auto request = analyze_request(inv.name, args);
  if (!request) {
    inv.resolver.reject(request.error());
    return std::nullopt;
  }
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) return std::nullopt;
  const workspace_core::Scope scope = args.scope;
  // Copies the path out of the request before the next statement moves the request into the body.
  fs_records::ToolEvent event{scope, "analyzeTable", false, request->path, std::nullopt};
  auto body = [state = *state, scope, request = std::move(*request)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(const auto analysis, analyze_table_inner(state.scoped(scope), request));
    return analysis_json(analysis);
  };
  return file_tools::PreparedTool{std::move(event), std::move(body)};
}

}  // namespace

// Only joins the parts: run_tool takes the prepare function and runs the body it returns, if there
// is one.
framework::Task zorivu_analyze_table(framework::IpcInvocation inv, args::ZorivuAnalyzeTable args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_analyze);
}

}  // namespace ipc
