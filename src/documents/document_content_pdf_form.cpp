// A PDF's form fields in the content model and their fills, by id and by name. Viewers rebuild the
// appearances (NeedAppearances); a check box shows its new state through "AS" on its widgets.
#include <qpdf/QPDF.hh>

#include <algorithm>
#include <exception>

#include "base/ascii.h"
#include "base/utf8.h"
#include "documents/internal/pdf_content.h"

namespace documents {
namespace {

// Compared after trimming and lowering to ASCII lower case, so entries in both lists must be lower
// case to match.
constexpr std::string_view kYesWords[] = {"1", "x", "ja", "an", "on", "yes", "true"};
constexpr std::string_view kNoWords[] = {"", "0", "no", "aus", "nein", "false"};

// Decides both what content_fields marks as editable and what set_field_values accepts, so the two
// cannot disagree. Other kinds, such as "signature", are refused.
bool is_editable_kind(std::string_view kind) { return kind == "checkbox" || kind == "choice" || kind == "text"; }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

// qpdf expects a name with its leading slash, while the states are handled here without it.
QPDFObjectHandle state_name(std::string_view state) { return QPDFObjectHandle::newName("/" + std::string(state)); }

// "AS" of a check box or radio group: on its widgets when it has widgets of its own (each shows the
// chosen state where it has one, else Off), on the field itself otherwise.
void set_shown_state(office_formats::LoadedPdf& pdf, QPDFObjectHandle field, std::string_view state) {
  const std::vector<QPDFObjectHandle> widgets = office_formats::widget_kids(field.getKey("/Kids"));
  if (widgets.empty()) {
    field.replaceKey("/AS", state_name(state));
    return;
  }
  for (QPDFObjectHandle widget : widgets) {
    const std::vector<std::string> states = office_formats::appearance_states(pdf, widget);
    const bool has = std::find(states.begin(), states.end(), state) != states.end();
    widget.replaceKey("/AS", state_name(has ? state : "Off"));
  }
}

// Shared end of both ways to fill a form; values are pairs of field id and value. Saving comes
// last, so an error in any value returns without output, even though earlier values are already
// set in the loaded document.
base::Result<documents::DocumentEditOutcome> fill(office_formats::LoadedPdf& pdf,
                                                  std::span<const std::pair<std::string, std::string>> values) {
  const std::vector<office_formats::PdfField> fields = office_formats::pdf_fields(pdf);
  documents::DocumentEditOutcome outcome;
  ASSIGN_OR_RETURN(outcome.applied, set_field_values(pdf, fields, values));
  try {
    QPDFObjectHandle form = pdf.qpdf.getRoot().getKey("/AcroForm");
    if (!form.isDictionary()) return base::fail("Dieses PDF hat kein ausfüllbares Formular.");
    form.replaceKey("/NeedAppearances", QPDFObjectHandle::newBool(true));
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  ASSIGN_OR_RETURN(outcome.bytes, save_pdf(pdf.qpdf));
  outcome.changes = outcome.applied.size();
  return outcome;
}

}  // namespace

// The id is the position in the list from pdf_fields: the second field is "f:1". It is resolved
// later against a list read afresh from the document, so it holds as long as that list keeps its
// order.
std::vector<ContentField> content_fields(const std::vector<office_formats::PdfField>& fields) {
  std::vector<ContentField> out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const office_formats::PdfField& f = fields[i];
    out.push_back({"f:" + std::to_string(i), f.name, f.label, f.kind, f.value, f.options, is_editable_kind(f.kind)});
  }
  return out;
}

// Turns everyday words for a check box into its states: " Ja " becomes the first option other than
// "Off", or "Yes" if there is none, and "nein" becomes "Off". Other words pass unchanged and are
// judged by the option check in set_field_values.
std::string normalize_field_value(const office_formats::PdfField& field, std::string_view value) {
  if (field.kind != "checkbox") return std::string(value);
  const std::string word = base::ascii_lower(base::trim_unicode_white_space(value));
  if (std::find(std::begin(kYesWords), std::end(kYesWords), word) != std::end(kYesWords)) {
    const auto on = std::find_if(field.options.begin(), field.options.end(), [](const auto& o) { return o != "Off"; });
    return on == field.options.end() ? "Yes" : *on;
  }
  if (std::find(std::begin(kNoWords), std::end(kNoWords), word) != std::end(kNoWords)) return "Off";
  return std::string(value);
}

base::Result<std::vector<std::pair<std::string, std::string>>> resolve_field_names(
    const std::vector<office_formats::PdfField>& fields, std::span<const DocumentFieldEdit> edits) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const DocumentFieldEdit& edit : edits) {
    // Names are searched across all fields before any label, so a label cannot hide a field whose
    // name matches exactly. Among equal names the first one wins.
    auto found = std::find_if(fields.begin(), fields.end(),
                              [&](const office_formats::PdfField& f) { return f.name == edit.name; });
    if (found == fields.end()) {
      found = std::find_if(fields.begin(), fields.end(),
                           [&](const office_formats::PdfField& f) { return f.label == edit.name; });
    }
    if (found == fields.end()) {
      std::vector<std::string> names;
      for (const office_formats::PdfField& f : fields) names.push_back(f.name);
      return base::fail("Das Formular hat kein Feld '" + edit.name + "'. Vorhanden: " + joined(names) + ".");
    }
    // For the fields Name and Ort, an edit of "Ort" becomes "f:1", the same id form that
    // content_fields gives out.
    out.emplace_back("f:" + std::to_string(found - fields.begin()), normalize_field_value(*found, edit.value));
  }
  return out;
}

// Applies the values in order, so with a repeated id the last one stays. It stops at the first
// error without undoing earlier values; the caller must then not save the document.
base::Result<std::vector<std::string>> set_field_values(office_formats::LoadedPdf& pdf,
                                                        const std::vector<office_formats::PdfField>& fields,
                                                        std::span<const std::pair<std::string, std::string>> values) {
  std::vector<std::string> lines;
  for (const auto& [id, value] : values) {
    ASSIGN_OR_RETURN(const std::uint64_t index, parse_address(id, 'f'));
    if (index >= fields.size())
      return base::fail("Das Formular hat sich geändert, seit es geöffnet wurde. Bitte neu laden.");
    const office_formats::PdfField& field = fields[index];
    if (!is_editable_kind(field.kind))
      return base::fail("Das Feld '" + field.name + "' lässt sich nicht ausfüllen (" + field.kind + ").");
    // A field without options takes any value. Otherwise the value must equal one of them exactly,
    // including upper and lower case.
    if (!field.options.empty() && std::find(field.options.begin(), field.options.end(), value) == field.options.end())
      return base::fail("'" + value + "' ist für das Feld '" + field.name +
                        "' kein erlaubter Wert. Möglich: " + joined(field.options) + ".");
    const bool checkbox = field.kind == "checkbox";
    try {
      QPDFObjectHandle node = pdf.qpdf.getObjectByID(static_cast<int>(field.object), field.generation);
      // qpdf gives a null object for a number that does not exist, which ends up here as well.
      if (!node.isDictionary())
        return base::fail("Das Feld '" + field.name + "' ist nicht lesbar: das Objekt " + std::to_string(field.object) +
                          " " + std::to_string(field.generation) + " ist kein Wörterbuch");
      if (checkbox) {
        // A check box stores its state as a name, the other kinds store their value as a string.
        // /V alone would leave the box looking as before, so the shown state is set along with it.
        node.replaceKey("/V", state_name(value));
        set_shown_state(pdf, node, value);
      } else {
        node.replaceKey("/V", QPDFObjectHandle::newString(office_formats::encode_pdf_string(value)));
        // The stored appearance still draws the old value; without it the viewer has to build a
        // new one.
        node.removeKey("/AP");
      }
    } catch (const std::exception& e) {
      return base::fail("Das Feld '" + field.name + "' ist nicht lesbar: " + e.what());
    }
    lines.push_back("Feld '" + field.name + "' ausgefüllt");
  }
  return lines;
}

// A signature covers the bytes of the file, and saving writes them anew. A signature field that is
// still empty does not stand in the way; it counts as signed once /V holds something.
base::Status refuse_signed(office_formats::LoadedPdf& pdf) {
  for (const office_formats::PdfField& field : office_formats::pdf_fields(pdf)) {
    if (field.kind != "signature") continue;
    bool filled = false;
    try {
      QPDFObjectHandle node = pdf.qpdf.getObjectByID(static_cast<int>(field.object), field.generation);
      filled = node.isDictionary() && node.hasKey("/V") && !node.getKey("/V").isNull();
    } catch (const std::exception&) {
      filled = false;
    }
    if (filled) return base::fail("Das PDF ist digital signiert; eine Änderung würde die Signatur ungültig machen.");
  }
  return {};
}

base::Result<documents::DocumentEditOutcome> write_pdf_fields(std::string_view bytes,
                                                              std::span<const ContentFieldEdit> edits) {
  if (edits.empty()) return base::fail("Es gibt keine geänderten Formularfelder zu speichern.");
  auto loaded = office_formats::load_pdf(bytes);
  if (!loaded) return base::fail("Kein gültiges PDF: " + loaded.error());
  TRY(refuse_signed(**loaded));
  std::vector<std::pair<std::string, std::string>> values;
  for (const ContentFieldEdit& edit : edits) values.emplace_back(edit.id, edit.value);
  return fill(**loaded, values);
}

// Takes fields by name or label where write_pdf_fields takes ids. The signature check applies here
// too and comes before the fields are looked up.
base::Result<documents::DocumentEditOutcome> fill_pdf_form_unguarded(std::string_view bytes,
                                                                     std::span<const DocumentFieldEdit> edits) {
  if (edits.empty()) return base::fail("fields darf nicht leer sein (mindestens ein Feld).");
  auto loaded = office_formats::load_pdf(bytes);
  if (!loaded) return base::fail("Kein gültiges PDF: " + loaded.error());
  TRY(refuse_signed(**loaded));
  // The same list resolves the names to ids; fill reads it again from the still unchanged
  // document, so the positions agree.
  const std::vector<office_formats::PdfField> fields = office_formats::pdf_fields(**loaded);
  if (fields.empty())
    return base::fail(
        "Dieses PDF hat keine ausfüllbaren Formularfelder. Text an Ort und Stelle ersetzt du mit edits, ein ganz "
        "neues PDF schreibst du mit createDocument.");
  ASSIGN_OR_RETURN(const auto values, resolve_field_names(fields, edits));
  return fill(**loaded, values);
}

}  // namespace documents
