/*
 * Turns a MIME message into one block of text: German header lines, attachment names, then the
 * body. extract_eml initialises GMime, parses the bytes and walks the parts once; visit gathers
 * names and the first plain and first HTML body in a Walk. The plain body wins, and HTML is
 * reduced by html_to_text only when no plain one was found. join_addresses, render and
 * cut_to_limit know nothing of GMime, so the Outlook branch uses them too.
 */
#include "extraction/email.h"

#include <gmime/gmime.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "base/ascii.h"
#include "base/utf8.h"
#include "base/xml_pull.h"

namespace extraction {
namespace {

// Must run before the first GMime call, which is why extract_eml starts with it; call_once lets
// several threads arrive together.
void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Drops the one reference the holder owns. Pointers from GMime's getters, such as the address
// lists, are borrowed and must not be put in a GPtr.
template <typename T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

std::string text_of(const char* s) { return s ? base::utf8_lossy(s) : std::string(); }

// Flattens groups by recursion: "a, Team: b, c;" yields a, b, c in header order, and the group's
// own name is not kept. A null list adds nothing.
void collect_addresses(InternetAddressList* list, std::vector<Address>& out) {
  if (!list) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out);
      continue;
    }
    Address a;
    // An empty name or address stays unset, so join_addresses sees it as missing instead of
    // printing "<>".
    if (const char* name = internet_address_get_name(ia); name && *name) a.name = base::utf8_lossy(name);
    if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
      if (const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia)); addr && *addr)
        a.address = base::utf8_lossy(addr);
    }
    out.push_back(std::move(a));
  }
}

std::string addresses_of(InternetAddressList* list) {
  std::vector<Address> addresses;
  collect_addresses(list, addresses);
  return join_addresses(addresses);
}

// RFC 3339 to the second in the header's own offset.
std::string date_text(GDateTime* date) {
  // A missing date gives an empty string, for which render leaves out the whole line.
  if (!date) return {};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", g_date_time_get_year(date),
                g_date_time_get_month(date), g_date_time_get_day_of_month(date), g_date_time_get_hour(date),
                g_date_time_get_minute(date), g_date_time_get_second(date));
  std::string out = buf;
  // GLib gives the offset in microseconds. For -12,600,000,000 this is -210 minutes; the sign is
  // printed apart from the magnitude 210, giving "-03:30".
  const long long minutes = g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE;
  if (minutes == 0) return out + "Z";
  const long long magnitude = minutes < 0 ? -minutes : minutes;
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return out + buf;
}

// Filled by visit during a single walk. A body set to an empty string still counts as found, so it
// also blocks later parts of its type.
struct Walk {
  std::vector<std::string> attachments;
  std::optional<std::string> text_body;
  std::optional<std::string> html_body;
};

bool is_disposition(GMimeObject* part, const char* value) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  const char* v = d ? g_mime_content_disposition_get_disposition(d) : nullptr;
  return v && base::ascii_iequals(v, value);
}

// The disposition's "filename" goes before the content type's "name"; an empty parameter counts as
// absent and lets the next source try.
std::optional<std::string> part_name(GMimeObject* part) {
  if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(part))
    if (const char* f = g_mime_content_disposition_get_parameter(d, "filename"); f && *f) return base::utf8_lossy(f);
  if (GMimeContentType* t = g_mime_object_get_content_type(part))
    if (const char* n = g_mime_content_type_get_parameter(t, "name"); n && *n) return base::utf8_lossy(n);
  return std::nullopt;
}

std::string part_text(GMimeObject* part) {
  if (!GMIME_IS_TEXT_PART(part)) return {};
  // GMime hands over an allocated string, so it is copied first and then released with g_free.
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
  std::string out = text_of(text);
  g_free(text);
  return out;
}

// A leaf is an attachment when its disposition says so, when it carries a file name, or when it
// is no text a reader shows as the body; named ones are listed.
void visit(GMimeObject* /*parent*/, GMimeObject* part, gpointer data) {
  auto& walk = *static_cast<Walk*>(data);
  // Containers hold no text of their own; the walk calls visit for their children separately.
  if (GMIME_IS_MULTIPART(part)) return;
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const bool plain = type && g_mime_content_type_is_type(type, "text", "plain");
  const bool html = type && g_mime_content_type_is_type(type, "text", "html");
  const std::optional<std::string> name = part_name(part);
  // A name alone is enough: an inline text/plain part called "notes.txt" is listed and does not
  // become the body.
  const bool attachment = is_disposition(part, "attachment") || name || !(plain || html) || !GMIME_IS_PART(part);
  if (attachment) {
    // An unnamed attachment is neither listed nor read. Past the limit names are dropped, but the
    // walk goes on and can still find a body.
    if (name && walk.attachments.size() < kMaxAttachments) walk.attachments.push_back(*name);
    return;
  }
  if (plain && !walk.text_body) walk.text_body = part_text(part);
  if (html && !walk.html_body) walk.html_body = part_text(part);
}

// The character references the tokenizer resolves, and &nbsp; as a space; any other entity (an
// HTML name XML does not know, a stray ampersand) stays as it was written.
std::string resolve_references(std::string_view text) {
  constexpr std::size_t kLongestReference = 12;  // "&#x10FFFF;" and then some
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t amp = text.find('&', at);
    out.append(text.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at));
    if (amp == std::string_view::npos) return out;
    // Stopping at the next ampersand keeps a stray one from swallowing a real reference: in "R&D
    // &amp; Co" the first is copied as it is, then "&amp;" is looked up whole.
    const std::size_t semi = text.find_first_of(";&", amp + 1);
    if (semi == std::string_view::npos || text[semi] != ';' || semi - amp > kLongestReference) {
      out += '&';
      at = amp + 1;
      continue;
    }
    const std::string_view reference = text.substr(amp, semi + 1 - amp);
    if (reference == "&nbsp;") {
      out += ' ';
    } else if (auto resolved = base::xml_unescape(reference)) {
      out += *resolved;
    } else {
      out += reference;
    }
    // Scanning resumes behind the reference, so its replacement is not read again: "&amp;lt;" ends
    // as "&lt;" and not as "<".
    at = semi + 1;
  }
}

}  // namespace

std::string join_addresses(const std::vector<Address>& addresses) {
  std::string out;
  for (const Address& a : addresses) {
    std::string one;
    if (a.name && a.address) {
      one = *a.name + " <" + *a.address + ">";
    } else if (a.name) {
      one = *a.name;
    } else if (a.address) {
      one = *a.address;
    }
    // An address with neither part adds no separator either.
    if (one.empty()) continue;
    if (!out.empty()) out += ", ";
    out += one;
  }
  return out;
}

std::string render(const EmailFields& fields, std::string_view body) {
  // The pairs point into the caller's fields, and their order here is the order of the output.
  const std::pair<std::string_view, const std::string*> lines[] = {{"Von", &fields.from},
                                                                   {"An", &fields.to},
                                                                   {"Kopie", &fields.cc},
                                                                   {"Datum", &fields.date},
                                                                   {"Betreff", &fields.subject}};
  std::string out;
  bool first = true;
  for (const auto& [label, value] : lines) {
    if (value->empty()) continue;
    if (!first) out += '\n';
    first = false;
    out += label;
    out += ": ";
    out += *value;
  }
  // Ends the last header line, since the loop puts line feeds only between lines. With just sender
  // and subject the result is "Von: A", "Betreff: B", an empty line, then the body.
  out += '\n';
  if (!fields.attachments.empty()) {
    out += "Anhänge: ";
    for (std::size_t i = 0; i < fields.attachments.size(); ++i) {
      if (i) out += ", ";
      out += fields.attachments[i];
    }
    out += '\n';
  }
  out += '\n';
  out += base::trim_unicode_white_space(body);
  return out;
}

std::string html_to_text(std::string_view html) {
  std::string text;
  std::string tag;
  // Counts open "<" characters. Text is kept only at depth 0, where a lone ">" is ordinary text.
  std::size_t depth = 0;
  for (char c : html) {
    if (c == '<') {
      ++depth;
      tag.clear();
      continue;
    }
    if (c == '>' && depth > 0) {
      --depth;
      // Leading slashes go, so closing tags break lines like opening ones. The rest may still
      // carry attributes, hence the prefix tests below.
      std::string_view name = tag;
      while (name.starts_with('/')) name.remove_prefix(1);
      const std::string lower = base::ascii_lower(name);
      const std::string_view n = lower;
      if (n.starts_with("br")) {
        text += '\n';
      } else if (n.starts_with("p") || n.starts_with("div") || n.starts_with("tr") || n.starts_with("li")) {
        // Adjacent block tags share one break: "<p>a</p><p>b</p>" puts a single line feed between
        // a and b, while each br adds its own.
        if (!text.ends_with('\n')) text += '\n';
      }
      continue;
    }
    (depth == 0 ? text : tag) += c;
  }
  // Comes after the tags are gone, so an escaped "&lt;b&gt;" survives as the visible text "<b>".
  text = resolve_references(text);

  // These views point into text, which must stay unchanged until out has been built.
  std::vector<std::string_view> kept;
  std::string_view rest = text;
  while (true) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = base::trim_unicode_white_space_end(rest.substr(0, lf));
    // An empty line is kept only after a non-empty one, which drops leading empty lines and
    // shrinks longer runs to one.
    if (!line.empty() || (!kept.empty() && !kept.back().empty())) kept.push_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  return out;
}

base::Result<std::string> extract_eml(std::string_view bytes) {
  ensure_gmime();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return base::fail(std::string("Die Datei ist keine lesbare E-Mail."));

  // Filled through the pointer given to the walk, so it has to be complete before the fields and
  // the body are taken from it.
  Walk walk;
  g_mime_message_foreach(message.get(), visit, &walk);
  EmailFields fields;
  fields.attachments = std::move(walk.attachments);
  fields.from = addresses_of(g_mime_message_get_from(message.get()));
  fields.to = addresses_of(g_mime_message_get_to(message.get()));
  fields.cc = addresses_of(g_mime_message_get_cc(message.get()));
  fields.date = date_text(g_mime_message_get_date(message.get()));
  fields.subject = text_of(g_mime_message_get_subject(message.get()));
  std::string body;
  if (walk.text_body) {
    body = std::move(*walk.text_body);
  } else if (walk.html_body) {
    body = html_to_text(*walk.html_body);
  }
  return render(fields, body);
}

std::string cut_to_limit(std::string text, const office_formats::TextLimits& limits) {
  office_formats::TextSink sink(limits.max_chars);
  sink.append(text);
  return std::move(sink).take();
}

// extract_eml takes no limits, so the whole message is rendered first and cut here; its error
// passes through unchanged.
base::Result<std::string> eml_job(const extraction::JobInput& input) {
  ASSIGN_OR_RETURN(std::string text, extract_eml(input.bytes));
  return cut_to_limit(std::move(text), input.limits);
}

}  // namespace extraction
