// The xlsx workbook reader: the input is a worksheet part, then optionally "\n----\n" and the
// shared strings part, then "\n----\n" and the styles part, packed into a workbook. The text is
// valid UTF-8 and never longer than the cap allows.
#include <string>
#include <vector>

#include "base/utf8.h"
#include "extraction/internal/sheet_text.h"
#include "fuzz_check.h"
#include "support/office_formats/zip_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  std::vector<std::string> parts;
  while (parts.size() < 2) {
    const std::size_t cut = input.find("\n----\n");
    if (cut == std::string_view::npos) break;
    parts.emplace_back(input.substr(0, cut));
    input.remove_prefix(cut + 6);
  }
  parts.emplace_back(input);
  using office_formats::testing::ZipMember;
  std::vector<ZipMember> members = {
      {.name = "xl/workbook.xml",
       .data = R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)",
       .deflate = false},
      {.name = "xl/_rels/workbook.xml.rels",
       .data = R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/>)"
               R"(</Relationships>)",
       .deflate = false},
      {.name = "xl/worksheets/sheet1.xml", .data = parts[0], .deflate = false},
  };
  if (parts.size() > 1) members.push_back({.name = "xl/sharedStrings.xml", .data = parts[1], .deflate = false});
  if (parts.size() > 2) members.push_back({.name = "xl/styles.xml", .data = parts[2], .deflate = false});
  const std::string zip = office_formats::testing::make_zip(members);
  office_formats::TextLimits limits;
  limits.max_chars = 4096;
  auto text = extraction::xlsx_text(zip, std::nullopt, limits);
  if (!text) {
    fuzz::check(!text.error().empty(), "an empty error");
    return 0;
  }
  fuzz::check(base::is_valid_utf8(*text), "text that is no UTF-8");
  fuzz::check(base::utf8_scalar_count(*text) <= limits.max_chars + 1, "text past the cap");
  return 0;
}
