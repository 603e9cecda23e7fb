#pragma once
// The loaded table as the "table_load" job sends it back: a head (kind, sheet, sheets, notes),
// then the rows, each cell a tag byte and its payload, so an empty position costs one byte.
//
// Thread-safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "extraction/table_compute.h"

namespace extraction::table_compute {

[[nodiscard]] std::string table_job_args(std::string_view reader, std::optional<std::string_view> sheet);
[[nodiscard]] std::string encode_table_head(const LoadedTable& table);
void encode_cell(std::string& out, const Cell& cell);
// Nothing for bytes that are not such a reply.
[[nodiscard]] std::optional<LoadedTable> decode_table(std::string_view bytes);

}  // namespace extraction::table_compute
