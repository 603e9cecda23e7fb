// base::XmlPull: events come in input order with spans that tile the input (only white space
// outside the root lies between them), a finished document closes every element, an error
// sticks, and resolved references are valid UTF-8.
#include "base/utf8.h"
#include "base/xml_pull.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml = fuzz::as_text(data, size);
  const bool utf8 = base::is_valid_utf8(xml);
  base::XmlPull pull(xml);
  // A byte order mark belongs to no event and is not white space, so the gap checks start after
  // its three bytes.
  std::size_t last_end = xml.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (std::size_t events = 0;; ++events) {
    // Spans are non-empty and do not overlap, so events cannot outnumber bytes; a parser that
    // stops advancing fails here instead of looping forever.
    fuzz::check(events <= size + 1, "more events than bytes");
    // Taken before next(), which moves the depth; the text, start and end checks below compare
    // against it.
    const std::size_t depth_before = pull.depth();
    auto event = pull.next();
    if (!event) {
      fuzz::check(event.error().offset <= size, "an error past the input");
      fuzz::check(!event.error().message.empty(), "an empty error");
      auto again = pull.next();
      fuzz::check(!again && again.error().offset == event.error().offset, "an error that does not stick");
      return 0;
    }
    // The result has two layers: a failed outer one is an error, an empty inner one is the end of
    // the document.
    if (!*event) {
      fuzz::check(pull.depth() == 0, "a finished document with open elements");
      fuzz::check(xml.substr(last_end).find_first_not_of(" \t\r\n") == std::string_view::npos,
                  "bytes after the last event that are not white space");
      return 0;
    }
    const base::XmlEvent& e = **event;
    fuzz::check(e.begin >= last_end && e.begin < e.end && e.end <= size, "an event span out of order");
    fuzz::check(xml.substr(last_end, e.begin - last_end).find_first_not_of(" \t\r\n") == std::string_view::npos,
                "skipped bytes that are not white space");
    const std::string_view bytes = xml.substr(e.begin, e.end - e.begin);
    if (e.kind == base::XmlKind::Text) {
      fuzz::check(bytes == e.content, "a text event whose content is not its bytes");
      fuzz::check(depth_before > 0, "a text event outside the root");
      fuzz::check(bytes.find('<') == std::string_view::npos, "a text event holding markup");
      // References that do not resolve are passed over, and input that was not UTF-8 to begin with
      // proves nothing about the resolver.
      if (auto resolved = base::xml_unescape(e.content); resolved && utf8)
        fuzz::check(base::is_valid_utf8(*resolved), "resolved references that are no UTF-8");
    } else {
      fuzz::check(bytes.front() == '<' && bytes.back() == '>', "markup that is not a tag", bytes);
    }
    // Adding one on the left avoids an unsigned wrap when the depth before was 0.
    if (e.kind == base::XmlKind::End) fuzz::check(pull.depth() + 1 == depth_before, "an end that closes nothing");
    if (e.kind == base::XmlKind::Start) fuzz::check(pull.depth() == depth_before + 1, "a start that opens nothing");
    for (const base::XmlAttribute& a : e.attributes) {
      fuzz::check(!a.name.empty(), "an attribute without a name");
      // Values must be views into the input, not copies; even an empty one has to point within its
      // tag.
      fuzz::check(a.value.data() >= bytes.data() && a.value.data() + a.value.size() <= bytes.data() + bytes.size(),
                  "an attribute outside its tag");
    }
    // For "<a></a>\n" this goes 3, then 7, leaving only the newline for the check at the end.
    last_end = e.end;
  }
}
