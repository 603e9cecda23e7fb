// OneNote sections. Input: any bytes. A parse either gives a message or a section whose text is
// valid UTF-8, with one payload and one listed entry per object, every entry fetchable or refused.
#include "base/utf8.h"
#include "extraction/onenote.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  auto section = extraction::onenote::parse_section(bytes, "Abschnitt.one");
  if (!section) {
    fuzz::check(base::is_valid_utf8(section.error()), "the message is not UTF-8", bytes);
    return 0;
  }
  fuzz::check(section->payloads.size() == section->objects.size(), "payloads and objects differ", bytes);
  const std::string text = extraction::onenote::render_section(*section, std::nullopt);
  fuzz::check(base::is_valid_utf8(text), "the section text is not UTF-8", bytes);
  const auto entries = extraction::onenote::object_entries(*section);
  fuzz::check(entries.size() == section->objects.size(), "an object is not listed", bytes);
  for (const auto& entry : entries) (void)extraction::onenote::object_bytes(*section, entry.path);
  return 0;
}
