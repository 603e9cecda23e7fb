/*
 * Reads XML one event at a time from a single buffer and lets a writer rebuild that buffer with
 * chosen parts replaced. next() handles text and hands anything starting with '<' to markup(),
 * which recognizes comments, declarations and end tags and leaves start tags to tag(). The three
 * share the position at_, the stack open_ of unclosed elements and the flags for the root element.
 * Each event carries its byte range in the source, and XmlWriter copies by those ranges, so it
 * must be given the same text and see the events in order. Names, text and attribute values are
 * raw source slices; xml_unescape() decodes references when a caller wants them.
 */
#include "base/xml_pull.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "base/utf8.h"

namespace base {
namespace {

// XML's own four blanks, independent of the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters that end a name or can never stand in one.
bool ends_name(char c) {
  return is_space(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' || c == '\'' || c == '&';
}

// The characters XML 1.0 permits, which leaves out NUL, most controls, surrogates, U+FFFE and
// U+FFFF. xml_unescape() relies on it to hand append_utf8() nothing but scalars that have a UTF-8
// form.
bool allowed_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Attributes of a tag's inside, passing over what is broken (a name without "=", a value without quotes).
void read_attributes(std::string_view region, std::vector<XmlAttribute>& out) {
  // For ` a="1" b c='2'` this yields a and c: b has no "=" and is dropped without disturbing its
  // neighbours. Duplicate names are all kept, in source order.
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < region.size() && is_space(region[i])) ++i;
  };
  while (true) {
    skip_space();
    if (i >= region.size()) return;
    const std::size_t name_start = i;
    while (i < region.size() && !is_space(region[i]) && region[i] != '=') {
      // A quote here is part of nothing sensible; pass over the quoted run so it cannot look like a value.
      if (region[i] == '"' || region[i] == '\'') {
        const std::size_t close = region.find(region[i], i + 1);
        i = close == std::string_view::npos ? region.size() : close + 1;
        continue;
      }
      ++i;
    }
    const std::string_view name = region.substr(name_start, i - name_start);
    skip_space();
    // i already stands at the next name, so the loop goes on from there. The round cannot stall:
    // an empty name means region[i] is '=', which does not take this branch.
    if (i >= region.size() || region[i] != '=') continue;
    ++i;
    skip_space();
    if (i >= region.size()) return;
    // An unquoted value is passed over up to the next blank, so `a=1 b="2"` yields only b.
    if (region[i] != '"' && region[i] != '\'') {
      while (i < region.size() && !is_space(region[i])) ++i;
      continue;
    }
    const char quote = region[i];
    const std::size_t close = region.find(quote, i + 1);
    if (close == std::string_view::npos) return;
    const std::string_view value = region.substr(i + 1, close - i - 1);
    i = close + 1;
    // The value is consumed before the name is judged, so a bad name such as `a"x"` loses its own
    // attribute and reading resumes after it.
    const bool sane_name = !name.empty() && std::ranges::none_of(name, ends_name);
    if (sane_name) out.push_back({name, value});
  }
}

}  // namespace

std::string XmlError::text() const {
  return message + " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
}

XmlPull::XmlPull(std::string_view xml) : xml_(xml) {
  // Offsets still count from the start of the buffer, byte order mark included, so the ranges of
  // events fit the source the writer copies from.
  if (xml_.starts_with("\xEF\xBB\xBF")) at_ = 3;
}

// Line and column start at 1 and the column counts bytes, not characters. In "<a>\n <b" offset 5
// has one line feed before it, at 3, so the line is 2 and the column 1 + 5 - 4 = 2. The error is
// kept in error_ as well, which makes every later next() return it again.
std::unexpected<XmlError> XmlPull::fail(std::size_t offset, std::string message) {
  XmlError error;
  error.offset = offset;
  const std::string_view before = xml_.substr(0, offset);
  error.line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
  const std::size_t line_start = before.rfind('\n');
  error.column = 1 + offset - (line_start == std::string_view::npos ? 0 : line_start + 1);
  error.message = std::move(message);
  error_ = error;
  return std::unexpected(std::move(error));
}

std::expected<std::optional<XmlEvent>, XmlError> XmlPull::next() {
  if (error_) return std::unexpected(*error_);
  attributes_.clear();
  while (true) {
    if (at_ >= xml_.size()) {
      // The end is good only when every element is closed and a root was seen; input of blanks and
      // comments alone is an error. at_ stays put, so calling again after a good end gives nullopt
      // again.
      if (!open_.empty()) return fail(at_, "unexpected end of input inside <" + std::string(open_.back()) + ">");
      if (!root_seen_) return fail(at_, "no root element");
      return std::nullopt;
    }
    if (xml_[at_] == '<') return markup();
    const std::size_t begin = at_;
    const std::size_t stop = std::min(xml_.find('<', at_), xml_.size());
    at_ = stop;
    const std::string_view text = xml_.substr(begin, stop - begin);
    // Inside an element even a run of blanks is an event. Outside the root, blanks are skipped
    // without one and anything else is an error.
    if (!open_.empty()) return XmlEvent{XmlKind::Text, {}, text, begin, stop, {}};
    const auto stray = std::ranges::find_if_not(text, is_space);
    if (stray != text.end())
      return fail(begin + static_cast<std::size_t>(stray - text.begin()), "text outside the root element");
  }
}

std::expected<std::optional<XmlEvent>, XmlError> XmlPull::markup() {
  const std::size_t begin = at_;
  const std::string_view rest = xml_.substr(at_);
  if (rest.starts_with("<!--")) {
    // The search starts past the opener, so its dashes cannot serve as the close too: "<!-->" is
    // still open.
    const std::size_t close = xml_.find("-->", begin + 4);
    if (close == std::string_view::npos) return fail(begin, "unclosed comment");
    at_ = close + 3;
    return XmlEvent{XmlKind::Comment, {}, xml_.substr(begin + 4, close - begin - 4), begin, at_, {}};
  }
  if (rest.starts_with("<![CDATA[")) {
    if (open_.empty()) return fail(begin, "CDATA section outside the root element");
    const std::size_t close = xml_.find("]]>", begin + 9);
    if (close == std::string_view::npos) return fail(begin, "unclosed CDATA section");
    at_ = close + 3;
    return XmlEvent{XmlKind::CData, {}, xml_.substr(begin + 9, close - begin - 9), begin, at_, {}};
  }
  if (rest.starts_with("<!DOCTYPE")) {
    if (root_seen_) return fail(begin, "DOCTYPE after the root element");
    // Skipped whole: quoted literals and comments may hold '>' or brackets that end nothing.
    std::size_t i = begin + 9;
    // In `<!DOCTYPE a [<!ELEMENT a ANY>]>` the first '>' is met at depth 1 and ends nothing; the
    // ']' brings the depth back to 0 and the last '>' ends the declaration.
    int brackets = 0;
    while (i < xml_.size()) {
      const char c = xml_[i];
      if (c == '"' || c == '\'') {
        const std::size_t close = xml_.find(c, i + 1);
        if (close == std::string_view::npos) break;
        i = close + 1;
      } else if (xml_.substr(i).starts_with("<!--")) {
        const std::size_t close = xml_.find("-->", i + 4);
        if (close == std::string_view::npos) break;
        i = close + 3;
      } else if (c == '[') {
        ++brackets, ++i;
      } else if (c == ']') {
        // Held at 0, since a stray ']' taking the depth below it would keep the closing '>' from
        // matching.
        brackets = std::max(0, brackets - 1), ++i;
      } else if (c == '>' && brackets == 0) {
        at_ = i + 1;
        return XmlEvent{XmlKind::Doctype, {}, xml_.substr(begin + 9, i - begin - 9), begin, at_, {}};
      } else {
        ++i;
      }
    }
    return fail(begin, "unclosed DOCTYPE");
  }
  // Must come after the comment, CDATA and DOCTYPE tests, which share this prefix.
  if (rest.starts_with("<!")) return fail(begin, "unknown markup declaration");
  if (rest.starts_with("<?")) {
    const std::size_t close = xml_.find("?>", begin + 2);
    if (close == std::string_view::npos) return fail(begin, "unclosed processing instruction");
    const std::string_view body = xml_.substr(begin + 2, close - begin - 2);
    const std::size_t target_end =
        std::min(body.size(), static_cast<std::size_t>(std::ranges::find_if(body, is_space) - body.begin()));
    const std::string_view target = body.substr(0, target_end);
    if (target.empty()) return fail(begin, "processing instruction without a target");
    std::string_view content = body.substr(target_end);
    while (!content.empty() && is_space(content.front())) content.remove_prefix(1);
    at_ = close + 2;
    // `<?xml version="1.0"?>` gives the name "xml" and the text `version="1.0"`; any other target
    // is an Instruction.
    return XmlEvent{target == "xml" ? XmlKind::Declaration : XmlKind::Instruction, target, content, begin, at_, {}};
  }
  if (rest.starts_with("</")) {
    std::size_t i = begin + 2;
    while (i < xml_.size() && !ends_name(xml_[i])) ++i;
    const std::string_view name = xml_.substr(begin + 2, i - begin - 2);
    while (i < xml_.size() && is_space(xml_[i])) ++i;
    if (i >= xml_.size() || xml_[i] != '>') return fail(begin, "malformed end tag");
    if (open_.empty()) return fail(begin, "end tag </" + std::string(name) + "> without a start tag");
    // Only the innermost open element may be closed, and its name must match byte for byte, prefix
    // included.
    if (open_.back() != name)
      return fail(begin,
                  "mismatched end tag </" + std::string(name) + ">, expected </" + std::string(open_.back()) + ">");
    open_.pop_back();
    // From here on tag() refuses another element.
    if (open_.empty()) root_done_ = true;
    at_ = i + 1;
    return XmlEvent{XmlKind::End, name, {}, begin, at_, {}};
  }
  return tag();
}

std::expected<std::optional<XmlEvent>, XmlError> XmlPull::tag() {
  const std::size_t begin = at_;
  std::size_t i = begin + 1;
  while (i < xml_.size() && !ends_name(xml_[i])) ++i;
  const std::size_t name_end = i;
  const std::string_view name = xml_.substr(begin + 1, name_end - begin - 1);
  if (name.empty()) return fail(begin, "malformed start tag");
  if (open_.empty() && root_done_) return fail(begin, "a second root element <" + std::string(name) + ">");
  char quote = 0;
  // Finds the '>' that ends the tag. Quotes are tracked so that the '>' in `<a b="x>y">` is taken
  // as part of the value.
  for (; i < xml_.size(); ++i) {
    const char c = xml_[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      return fail(i, "'<' inside the tag <" + std::string(name) + ">");
    } else if (c == '>') {
      break;
    }
  }
  if (i >= xml_.size()) return fail(begin, "unclosed tag <" + std::string(name) + ">");
  // The guard keeps the region below from getting a negative length. For `<a/>` name_end is 2 and
  // i is 3, so the slash is left out and the region is empty.
  const bool empty = i > name_end && xml_[i - 1] == '/';
  read_attributes(xml_.substr(name_end, (empty ? i - 1 : i) - name_end), attributes_);
  at_ = i + 1;
  root_seen_ = true;
  // An empty element gives one event and no End, so it never goes on the stack; as the root it is
  // finished at once.
  if (empty) {
    if (open_.empty()) root_done_ = true;
  } else {
    open_.push_back(name);
  }
  return XmlEvent{empty ? XmlKind::Empty : XmlKind::Start, name, {}, begin, at_, attributes_};
}

XmlWriter::XmlWriter(std::string_view source) : source_(source) {}

void XmlWriter::write_event(const XmlEvent& event) {
  // After an event is written copied_ equals its end, so a second write lands here and leaves
  // copied_ alone. A range reaching past the source writes nothing.
  if (event.begin < copied_ || event.end > source_.size()) {
    // An event written a second time (or from elsewhere): only its own bytes.
    if (event.begin <= event.end && event.end <= source_.size())
      out_.append(source_.substr(event.begin, event.end - event.begin));
    return;
  }
  // Starts at copied_, not event.begin, so bytes that had no event, such as blanks between the
  // prolog and the root, are carried along.
  out_.append(source_.substr(copied_, event.end - copied_));
  copied_ = event.end;
}

void XmlWriter::pass(const XmlEvent& event) {
  // Drops everything not yet copied up to the event's end, not just the event, so what should stay
  // before it must be written first. pass() followed by write_raw() replaces an event.
  if (event.end <= source_.size()) copied_ = std::max(copied_, event.end);
}

void XmlWriter::write_raw(std::string_view text) { out_.append(text); }

std::string XmlWriter::finish() && {
  // Whatever was neither written nor passed follows unchanged; with no calls before, the result is
  // the source byte for byte. copied_ never exceeds the source size, as both places that move it
  // check event.end, so substr() cannot throw.
  out_.append(source_.substr(copied_));
  return std::move(out_);
}

std::string xml_carriable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (xml_can_carry(c)) out += c;
  return out;
}

// Both quote characters are escaped, so the result fits text and attribute values in either kind
// of quotes. Text that is already escaped gets escaped again: "&amp;" becomes "&amp;amp;".
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (!xml_can_carry(c)) continue;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// One bad reference voids the whole result. Output is not scanned again, so "&amp;lt;" becomes
// "&lt;" and not "<".
std::optional<std::string> xml_unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (true) {
    const std::size_t amp = raw.find('&', i);
    out.append(raw.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
    if (amp == std::string_view::npos) return out;
    const std::size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
    if (ref == "amp") {
      out += '&';
    } else if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref.starts_with('#')) {
      const bool hex = ref.size() > 1 && ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      // Overflow shows up in error, and trailing junk in end: "&#65;" and "&#x41;" both give 'A',
      // while "&#65x;" is refused.
      if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || !allowed_char(code))
        return std::nullopt;
      append_utf8(out, static_cast<char32_t>(code));
    } else {
      return std::nullopt;
    }
    i = semi + 1;
  }
}

// The prefix is cut off, not resolved to a namespace.
std::string_view xml_local_name(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// With both "a:id" and "b:id" present, "id" finds whichever comes first. An attribute with an
// empty value returns an empty view, not nullopt.
std::optional<std::string_view> xml_attribute(const XmlEvent& event, std::string_view local) {
  for (const XmlAttribute& attribute : event.attributes)
    if (xml_local_name(attribute.name) == local) return attribute.value;
  return std::nullopt;
}

}  // namespace base
