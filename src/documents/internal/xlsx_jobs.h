#pragma once
// The cell patcher's guard job: one sheet's cell edits applied to a workbook in a guard helper.
// Its answer is the content jobs' outcome wire (change lines and count, then the new bytes).
//
// Thread-safety: pure functions.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "documents/document.h"
#include "extraction/guard.h"

namespace documents {

inline constexpr std::string_view kXlsxEditJob = "xlsx_edit";

// args {"sheet": text or null, "cells": [[cell, value], …]}, each value null, {"b": …}, {"n": "…"}
// (the number's exact text) or {"s": …}.
[[nodiscard]] std::string xlsx_edit_args(std::optional<std::string_view> sheet,
                                         std::span<const documents::DocumentCellEdit> cells);
[[nodiscard]] base::Result<std::string> xlsx_edit_job(const extraction::JobInput& input);

}  // namespace documents
