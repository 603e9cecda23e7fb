#pragma once
// The workspace a folder, path or event belongs to, and the structured file-system
// error "ZORV_FS_ERROR:{kind}:{message}" whose kind the front end reacts to.
//
// Thread-safety: pure values and functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/io_error.h"
#include "base/result.h"

namespace framework {
class ArgReader;
}

namespace workspace_core {

enum class Scope : std::uint8_t { Code, Didazo };

inline constexpr Scope kScopes[] = {Scope::Code, Scope::Didazo};

// "code" / "zorivu": the name in JSON, IPC, files and events.
std::string_view wire_name(Scope scope);
// "Code" / "Didazo": the name in diagnostics.
std::string_view display_name(Scope scope);
// Exact, byte for byte.
std::optional<Scope> scope_from_wire(std::string_view name);
// The generic enumeration reading: "code", or {"code":null}; the error is the bare text.
base::Result<Scope> scope_from_json(const nlohmann::json& value);

// The required `scope` argument.
base::Result<Scope> read_scope_argument(const framework::ArgReader& args);

inline constexpr std::string_view kFsErrorMarker = "ZORV_FS_ERROR";

// "ZORV_FS_ERROR:{kind}:{message}".
std::string fs_error_string(std::string_view kind, std::string_view message);

struct FsErrorParts {
  std::string kind;
  std::string message;
};
// Splits at the first two colons; nullopt for a string without the marker.
std::optional<FsErrorParts> parse_fs_error(std::string_view text);

// The text for the front end of a failed file-system call: busy → fileInUse, no
// permission → accessDenied, anything else the plain error text.
std::string fs_error(const base::IoError& error);

}  // namespace workspace_core
