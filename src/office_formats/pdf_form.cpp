/*
 * Loads a PDF, walks its form tree depth first and prints one line per terminal field for a German
 * summary. pdf_form_summary loads the bytes, pdf_fields finds the roots, and collect_field
 * recurses, handing name and type down and appending to one shared vector whose size is also its
 * limit. At a leaf, helpers read kind, value and options from the node. The loaded document must
 * outlive the walk, since the handles read through it and the order of appearance states comes
 * from its stored bytes. Exceptions are caught per node, so siblings of a damaged node are still
 * read.
 */
#include "office_formats/pdf_form.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "base/utf8.h"
#include "office_formats/pdf_fonts.h"
#include "office_formats/pdf_objects.h"

namespace office_formats {
namespace {

std::string utf8_of(const std::u32string& text) {
  std::string out;
  for (const char32_t ch : text) base::append_utf8(out, ch);
  return out;
}

// PDF names are byte strings that need not be valid UTF-8, hence the lossy conversion before they
// reach a field.
std::string name_text(QPDFObjectHandle name) { return base::utf8_lossy(office_formats::pdf_name(name)); }

// "Not a string" and "an empty string" stay distinct here; callers that treat them alike do so
// themselves.
std::optional<std::string> string_text(QPDFObjectHandle object) {
  if (!object.isString()) return std::nullopt;
  return decode_pdf_string(object.getStringValue());
}

// Gives the shortest digits that read back as the same float, and never an exponent: 12.50 becomes
// "12.5". A failed conversion reads as unset.
std::string real_text(double value) {
  char buffer[128];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value), std::chars_format::fixed);
  if (ec != std::errc{}) return {};
  return std::string(buffer, end);
}

}  // namespace

std::string decode_pdf_string(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    return utf8_of(office_formats::utf16be_text(bytes.substr(2)));
  }
  std::string out;
  // Each byte value is taken as the code point itself: E4 becomes U+00E4, which is two bytes in
  // the UTF-8 result.
  for (const char c : bytes) base::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string encode_pdf_string(std::string_view text) {
  // ASCII can never start with FE FF, so decode_pdf_string reads such a string back byte by byte
  // to the same text.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);
  }
  std::string out = "\xFE\xFF";
  const auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<char>(u >> 8));
    out.push_back(static_cast<char>(u & 0xFF));
  };
  for (std::size_t at = 0; at < text.size();) {
    const base::Utf8Step step = base::decode_utf8_step(text, at);
    const char32_t ch = step.scalar.value_or(U'\uFFFD');
    // Advances by at least one byte, so a step of length 0 cannot stall the loop.
    at += std::max<std::size_t>(step.length, 1);
    if (ch >= 0x10000) {
      // Characters above U+FFFF need a surrogate pair: for U+1F600 the remainder is F600, giving
      // D800 + 3D = D83D and DC00 + 200 = DE00.
      unit(0xD800 + ((ch - 0x10000) >> 10));
      unit(0xDC00 + ((ch - 0x10000) & 0x3FF));
    } else {
      unit(ch);
    }
  }
  return out;
}

std::vector<PdfField> pdf_fields(office_formats::LoadedPdf& pdf) {
  std::vector<PdfField> out;
  try {
    QPDFObjectHandle form = pdf.qpdf.getRoot().getKey("/AcroForm");
    if (!form.isDictionary()) return out;
    QPDFObjectHandle fields = form.getKey("/Fields");
    if (!fields.isArray()) return out;
    for (QPDFObjectHandle& field : fields.getArrayAsVector()) collect_field(pdf, field, "", "", 0, out);
  } catch (const std::exception&) {
    // What was collected before the damage stays.
  }
  return out;
}

void collect_field(office_formats::LoadedPdf& pdf, QPDFObjectHandle node, std::string_view parent_name,
                   std::string_view inherited_type, int depth, std::vector<PdfField>& out) {
  // Roots have depth 0, so nodes down to depth 8 are read; this also ends a Kids chain that loops
  // back to an ancestor. One call appends at most one field after its own check, so the vector
  // never grows past kMaxFields.
  if (depth > kMaxFieldDepth || out.size() >= kMaxFields) return;
  try {
    if (!node.isDictionary()) return;
    const bool indirect = node.isIndirect();
    const std::string partial = string_text(node.getKey("/T")).value_or("");
    std::string full;
    // Parent "a" and partial name "b" give "a.b"; a node without a name of its own carries its
    // parent's name on unchanged.
    if (!parent_name.empty() && !partial.empty()) {
      full = std::string(parent_name) + "." + partial;
    } else {
      full = parent_name.empty() ? partial : std::string(parent_name);
    }
    QPDFObjectHandle ft = node.getKey("/FT");
    // The node's own FT wins over the inherited one, and the result is what its kids inherit in
    // turn.
    const std::string type = ft.isName() ? name_text(ft) : std::string(inherited_type);
    const std::vector<QPDFObjectHandle> kids = named_kids(node.getKey("/Kids"));
    // One named kid is enough to make this node a branch, which yields no field itself. Kids
    // without "T" do not count, so a field whose kids are all widgets is still a leaf.
    if (!kids.empty()) {
      for (const QPDFObjectHandle& kid : kids) collect_field(pdf, kid, full, type, depth + 1, out);
      return;
    }
    // A field is identified by its object and generation number, which a directly written
    // dictionary does not have.
    if (type.empty() || !indirect) return;
    PdfField field;
    field.name = full;
    field.kind = field_kind(type, node);
    field.value = field_value(node);
    field.options = field_options(pdf, type, node);
    if (auto label = string_text(node.getKey("/TU")); label && !label->empty()) field.label = std::move(label);
    field.object = static_cast<std::uint32_t>(node.getObjectID());
    field.generation = static_cast<std::uint16_t>(node.getGeneration());
    out.push_back(std::move(field));
  } catch (const std::exception&) {
    // An unreadable node is left out.
  }
}

std::string field_kind(std::string_view field_type, QPDFObjectHandle node) {
  if (field_type == "Sig") return "signature";
  if (field_type == "Btn") {
    QPDFObjectHandle flags = node.getKey("/Ff");
    // Within Btn only the bit 65536 of Ff makes a "button"; a missing or non-integer Ff counts as
    // not set, so radio groups come out as "checkbox" too.
    if (flags.isInteger() && (flags.getIntValue() & 65536) != 0) return "button";
    return "checkbox";
  }
  if (field_type == "Tx") return "text";
  if (field_type == "Ch") return "choice";
  return "unsupported";
}

std::string field_value(QPDFObjectHandle node) {
  if (!node.hasKey("/V")) return {};
  QPDFObjectHandle value = node.getKey("/V");
  if (value.isIndirect()) return {};  // a value held elsewhere is not the field's own
  if (value.isInteger()) return std::to_string(value.getIntValue());
  if (value.isReal()) return real_text(value.getNumericValue());
  if (value.isName()) return name_text(value);
  if (value.isString()) return decode_pdf_string(value.getStringValue());
  // Arrays, booleans and null have no text form here and read as unset.
  return {};
}

std::vector<std::string> field_options(office_formats::LoadedPdf& pdf, std::string_view field_type,
                                       QPDFObjectHandle node) {
  if (field_type == "Btn") {
    std::vector<std::string> states = appearance_states(pdf, node);
    // Widgets of their own (a check box shown twice, a radio group) hold the states themselves.
    if (states.empty()) {
      for (const QPDFObjectHandle& widget : widget_kids(node.getKey("/Kids"))) {
        for (std::string& state : appearance_states(pdf, widget)) {
          // Widgets with the states Yes, Off and Off, No give Yes, Off, No.
          if (std::find(states.begin(), states.end(), state) == states.end()) states.push_back(std::move(state));
        }
      }
    }
    if (states.empty()) return {"Yes", "Off"};
    return states;
  }
  if (field_type == "Ch") return choice_options(node.getKey("/Opt"));
  return {};
}

std::vector<QPDFObjectHandle> named_kids(QPDFObjectHandle kids) {
  std::vector<QPDFObjectHandle> out;
  if (!kids.isArray()) return out;
  for (QPDFObjectHandle& kid : kids.getArrayAsVector()) {
    if (kid.isDictionary() && kid.hasKey("/T")) out.push_back(kid);
  }
  return out;
}

std::vector<QPDFObjectHandle> widget_kids(QPDFObjectHandle kids) {
  std::vector<QPDFObjectHandle> out;
  if (!kids.isArray()) return out;
  for (QPDFObjectHandle& kid : kids.getArrayAsVector()) {
    if (kid.isDictionary() && !kid.hasKey("/T")) out.push_back(kid);
  }
  return out;
}

std::vector<std::string> appearance_states(office_formats::LoadedPdf& pdf, QPDFObjectHandle annotation) {
  std::vector<std::string> out;
  try {
    if (!annotation.isDictionary()) return out;
    // The innermost indirect object on the way holds the dictionary's bytes.
    QPDFObjGen container = annotation.getObjGen();
    QPDFObjectHandle appearance = annotation.getKey("/AP");
    // The container moves along only when a step is a reference. With AP written inside the
    // annotation and N as a reference, it ends up as N's object, whose cross-reference entry
    // keys_in_file_order needs to find the right bytes.
    if (appearance.isIndirect()) container = appearance.getObjGen();
    if (!appearance.isDictionary()) return out;
    QPDFObjectHandle normal = appearance.getKey("/N");
    if (normal.isIndirect()) container = normal.getObjGen();
    if (!normal.isDictionary()) return out;
    for (const std::string& key : office_formats::keys_in_file_order(pdf, normal, container)) {
      out.push_back(base::utf8_lossy(key));
    }
  } catch (const std::exception&) {
    // A partial list would look like a complete one; an empty one lets field_options go on to the
    // widgets or the default.
    out.clear();
  }
  return out;
}

std::vector<std::string> choice_options(QPDFObjectHandle opt) {
  std::vector<std::string> out;
  if (!opt.isArray()) return out;
  for (QPDFObjectHandle& item : opt.getArrayAsVector()) {
    std::optional<std::string> text;
    if (item.isString()) {
      text = string_text(item);
    } else if (item.isArray() && item.getArrayNItems() > 0) {
      // In an [export display] pair the last item is the display text; an array of one item gives
      // that item.
      text = string_text(item.getArrayItem(item.getArrayNItems() - 1));
    }
    if (text && !text->empty()) out.push_back(std::move(*text));
  }
  return out;
}

std::string form_field_line(const PdfField& field) {
  std::string line = field.name;
  // A label that equals the name would only print it twice.
  if (field.label && *field.label != field.name) line += " (" + *field.label + ")";
  line += " [" + field.kind + "]: ";
  line += field.value.empty() ? "[leer]" : field.value;
  if (!field.options.empty()) {
    line += " [möglich: ";
    for (std::size_t i = 0; i < field.options.size(); ++i) {
      if (i > 0) line += ", ";
      line += field.options[i];
    }
    line += "]";
  }
  return line;
}

std::optional<std::string> pdf_form_summary(std::string_view pdf_bytes) {
  auto loaded = office_formats::load_pdf(pdf_bytes);
  if (!loaded) return std::nullopt;
  const std::vector<PdfField> fields = pdf_fields(**loaded);
  // A document without fields gets no heading at all, so callers can append the result without a
  // check of its content.
  if (fields.empty()) return std::nullopt;
  std::string summary =
      "\n--- Formularfelder ---\nAusfüllen mit editDocument (kind: \"pdf\", fields: [{ name, value }]).\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) summary += '\n';
    summary += form_field_line(fields[i]);
  }
  summary += '\n';
  return summary;
}

}  // namespace office_formats
