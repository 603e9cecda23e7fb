// base::Url: a URL that parses, written back as its href, parses to the same record, and that
// text is a fixed point.
#include "base/url.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto url = base::Url::parse(text);
  if (!url) {
    fuzz::check(!url.error().empty(), "an empty URL error");
    return 0;
  }
  const std::string href = url->href();
  auto again = base::Url::parse(href);
  fuzz::check(again.has_value(), "the href of a parsed URL does not parse", href);
  fuzz::check(*again == *url, "the href parses to another record", text);
  fuzz::check(again->href() == href, "the href is no fixed point", href);
  if (url->port) fuzz::check(url->port != base::default_port(url->scheme), "a default port kept", text);
  (void)base::percent_decode(text);
  return 0;
}
