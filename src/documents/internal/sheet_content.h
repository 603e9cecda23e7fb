#pragma once
// One worksheet as rows of cell texts: from A1 to the last row and column holding a value, at
// most 2,000 rows of 100 cells. The workbook is read sparse, so a sheet with cells at A1 and
// XFD1048576 costs two cells, not the rectangle between them.
//
// Thread-safety: pure, on a workbook the caller's thread owns.

#include <string_view>

#include "base/result.h"
#include "documents/document_content.h"
#include "extraction/workbook.h"

namespace documents {

inline constexpr std::size_t kSheetRows = 2000;
inline constexpr std::size_t kSheetColumns = 100;

// Fails with "Tabellenblatt '{sheet}' konnte nicht gelesen werden: {error}".
[[nodiscard]] base::Result<ContentSheet> sheet_content(extraction::workbook::Workbook& book, std::string_view sheet);

}  // namespace documents
