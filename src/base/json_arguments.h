// Texts of the argument errors the front end sees ("invalid type: integer `5`, expected a string"),
// and the typed readers of JSON arguments that produce them. Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

// What was found, as the error texts name it: "string \"x\"", "integer `5`", "map", ...
[[nodiscard]] std::string describe_unexpected(const nlohmann::json& v);

// Shortest round-trip decimal, never in exponent form, always with a decimal point when finite.
[[nodiscard]] std::string shortest_decimal(double v);

[[nodiscard]] std::string invalid_type(const nlohmann::json& found, std::string_view wanted);
[[nodiscard]] std::string invalid_value(const nlohmann::json& found, std::string_view wanted);
// `value` is inserted as is, not quoted-and-escaped.
[[nodiscard]] std::string unknown_variant(std::string_view value, std::span<const std::string_view> allowed);
[[nodiscard]] std::string missing_field(std::string_view key);
[[nodiscard]] std::string duplicate_field(std::string_view key);
// "invalid length 2, expected struct X with 1 element"; `wanted` is inserted as is.
[[nodiscard]] std::string invalid_length(std::size_t found, std::string_view wanted);

[[nodiscard]] Result<std::string> to_string(const nlohmann::json& v);
[[nodiscard]] Result<bool> to_bool(const nlohmann::json& v);
[[nodiscard]] Result<std::uint8_t> to_u8(const nlohmann::json& v);
[[nodiscard]] Result<std::uint16_t> to_u16(const nlohmann::json& v);
[[nodiscard]] Result<std::uint32_t> to_u32(const nlohmann::json& v);
[[nodiscard]] Result<std::uint64_t> to_u64(const nlohmann::json& v);
[[nodiscard]] Result<std::int64_t> to_i64(const nlohmann::json& v);
[[nodiscard]] Result<double> to_f64(const nlohmann::json& v);
[[nodiscard]] Result<std::vector<std::string>> to_string_list(const nlohmann::json& v);

// An enumeration of unit variants: either "name" or {"name": null}. Yields the variant name.
[[nodiscard]] Result<std::string> to_variant(const nlohmann::json& v, std::span<const std::string_view> allowed);

// Where a fault of a stored JSON text lies, as the reader's texts name it: "line L column C" of
// the byte at `offset` (both from 1).
[[nodiscard]] std::string line_column(std::string_view all, std::size_t offset);
// `message` + " at " + the line and column where `part`, a view into `all`, begins.
[[nodiscard]] std::string at_line_column(std::string_view all, std::string_view part, std::string_view message);
// A JSON scan's "… at byte N" (framework/json_index.h) with the byte turned into its line and
// column; a reason without a byte unchanged.
[[nodiscard]] std::string scan_error_text(std::string_view all, std::string_view reason);

}  // namespace base
