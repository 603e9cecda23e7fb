/*
 * Converts scopes and file-system errors to the text forms used outside the program and back, with
 * parse_fs_error splitting what fs_error_string builds.
 */
#include "workspace_core/scope.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/json_arguments.h"
#include "framework/args.h"

namespace workspace_core {
namespace {

// Must hold just the names scope_from_wire knows, because scope_from_json dereferences its answer
// without a test.
constexpr std::string_view kWireNames[] = {"code", "zorivu"};

}  // namespace

std::string_view wire_name(Scope scope) { return scope == Scope::Code ? "code" : "zorivu"; }

std::string_view display_name(Scope scope) { return scope == Scope::Code ? "Code" : "Didazo"; }

std::optional<Scope> scope_from_wire(std::string_view name) {
  if (name == "code") return Scope::Code;
  if (name == "zorivu") return Scope::Didazo;
  return std::nullopt;
}

base::Result<Scope> scope_from_json(const nlohmann::json& value) {
  auto name = base::to_variant(value, kWireNames);
  if (!name) return std::unexpected(name.error());
  return *scope_from_wire(*name);
}

base::Result<Scope> read_scope_argument(const framework::ArgReader& args) {
  return args.with<Scope>("scope", [](const nlohmann::json& v) { return scope_from_json(v); });
}

std::string fs_error_string(std::string_view kind, std::string_view message) {
  std::string out(kFsErrorMarker);
  out += ':';
  out += kind;
  out += ':';
  out += message;
  return out;
}

std::optional<FsErrorParts> parse_fs_error(std::string_view text) {
  std::string_view prefix = kFsErrorMarker;
  // The size test has to come before the index: a text that is the bare marker has no character
  // after it.
  if (!text.starts_with(prefix) || text.size() == prefix.size() || text[prefix.size()] != ':') return std::nullopt;
  std::string_view rest = text.substr(prefix.size() + 1);
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Further colons stay in the message: "ZORV_FS_ERROR:accessDenied:a:b" gives the kind
  // "accessDenied" and the message "a:b".
  return FsErrorParts{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

std::string fs_error(const base::IoError& error) {
  if (error.os_code && (*error.os_code == EBUSY || *error.os_code == ETXTBSY))
    return fs_error_string("fileInUse", error.text());
  if (error.kind == base::IoErrorKind::PermissionDenied) return fs_error_string("accessDenied", error.text());
  // No marker is added here, so the front end gets no kind to react to.
  return error.text();
}

}  // namespace workspace_core
