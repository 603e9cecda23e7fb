// The BIFF workbook reader on a Workbook or Book stream as given (the compound file around it has its
// own target): every sheet reads or fails with a message, never a crash.
#include <string>

#include "extraction/internal/workbook_internal.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state = extraction::workbook::parse_biff(std::string(fuzz::as_text(data, size)), std::uint64_t{64} << 20);
  if (!state) {
    fuzz::check(!state.error().text.empty(), "an empty error");
    return 0;
  }
  for (std::size_t i = 0; i < (*state)->sheet_names.size(); ++i) {
    auto cells = (*state)->read(i);
    if (!cells) {
      fuzz::check(!cells.error().text.empty(), "an empty sheet error");
      continue;
    }
    for (const auto& cell : *cells) {
      fuzz::check(cell.row < 65'536 && cell.col < 65'536, "a cell outside BIFF8's range");
      (void)extraction::workbook::display(cell.value);
    }
  }
  return 0;
}
