// Office packages from outside: every ZIP part read stays under its cap and is charged to the one
// budget, and the text readers built on them keep to the character cap and give valid UTF-8.
#include "base/utf8.h"
#include "extraction/internal/odf_text.h"
#include "extraction/internal/ooxml_text.h"
#include "fuzz_check.h"
#include "office_formats/package_parts.h"

namespace {

void check_text(const base::Result<std::string>& text, const office_formats::TextLimits& limits) {
  if (!text) return fuzz::check(!text.error().empty(), "an empty error");
  fuzz::check(base::is_valid_utf8(*text), "text that is no UTF-8", *text);
  fuzz::check(base::utf8_scalar_count(*text) <= limits.max_chars + 1, "text past the cap");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  office_formats::TextLimits limits;
  limits.max_chars = 5000;
  limits.part_cap = std::size_t{1} << 20;
  limits.inflate_budget = std::uint64_t{4} << 20;
  if (auto archive = office_formats::ZipArchive::open(bytes)) {
    office_formats::InflateBudget budget(limits.inflate_budget);
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
      const std::uint64_t before = budget.left();
      auto part = archive->read_index(i, limits.part_cap, budget);
      fuzz::check(budget.left() <= before, "a read that refilled the budget");
      if (part) {
        fuzz::check(part->size() <= limits.part_cap, "a part past the cap");
        fuzz::check(before - budget.left() == part->size(), "a part not charged byte for byte");
      }
    }
    (void)office_formats::slide_parts(*archive);
  }
  check_text(extraction::docx_text(bytes, limits), limits);
  check_text(extraction::pptx_text(bytes, limits), limits);
  check_text(extraction::odt_text(bytes, limits), limits);
  check_text(extraction::ods_text(bytes, std::nullopt, limits), limits);
  check_text(extraction::odp_text(bytes, extraction::PageRange{1, 3}, limits), limits);
  return 0;
}
