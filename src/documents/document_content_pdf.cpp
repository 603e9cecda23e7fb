// A PDF's page text in the content model: segments read from each page's operations, and new
// texts written into the strings of the operations they came from, nothing else of the page moved.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "base/utf8.h"
#include "documents/document_content.h"
#include "documents/internal/pdf_content.h"

namespace documents {
namespace {

using FontHandle = std::shared_ptr<const office_formats::FontMap>;

// read_pdf puts one of these notes, or the form note and the text note joined by a space, into
// content.note, depending on whether the document has editable fields and readable text.
constexpr std::string_view kTextNote =
    "In einem PDF wird vorhandener Text ersetzt, das Layout bleibt unverändert. Neue Zeichen brauchen ein Zeichen, "
    "das die eingebettete Schrift kennt, sonst bleibt die Stelle leer. Umfangreiche Änderungen besser als neues PDF "
    "schreiben lassen.";
constexpr std::string_view kFormNote =
    "Dieses PDF ist ein ausfüllbares Formular. Die Felder lassen sich gefahrlos ausfüllen, jedes bringt seine eigene "
    "Darstellung mit.";
constexpr std::string_view kNoTextNote =
    "Dieses PDF enthält keinen auslesbaren Text (zum Beispiel ein Scan). Es lässt sich hier ansehen, aber nicht "
    "bearbeiten.";

// One operation of a content stream: its operands with their byte spans in the content.
struct Operation {
  std::string op;
  std::vector<QPDFObjectHandle> operands;
  // Runs parallel to operands: spans[k] is the place of operands[k] in the decoded content.
  // edit_page uses a position from string_operands as an index here, so both vectors must grow
  // together.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length
};

// Content streams are postfix: operands come first and the operator that uses them follows.
// Operands are therefore collected until an operator arrives, and then the finished operation is
// handed on. Operands left over at the end of the content without an operator are dropped.
class OperationReader final : public QPDFObjectHandle::ParserCallbacks {
 public:
  explicit OperationReader(std::function<void(std::uint64_t, Operation&)> each) : each_(std::move(each)) {}
  void handleObject(QPDFObjectHandle object, size_t offset, size_t length) override {
    if (object.isOperator()) {
      current_.op = object.getOperatorValue();
      // The number counts operators of every kind from 0, not just text. In "BT /F1 12 Tf (Hi) Tj
      // ET" the Tj is operation 2. Segment ids carry this number, so reading and editing must both
      // count through this class or an id would point at another operation.
      each_(count_++, current_);
      // Starts the next operation empty; otherwise its operands and spans would pile up on those
      // of the one just reported.
      current_ = Operation{};
      return;
    }
    current_.operands.push_back(std::move(object));
    current_.spans.emplace_back(offset, length);
  }
  void handleEOF() override {}

 private:
  std::function<void(std::uint64_t, Operation&)> each_;
  Operation current_;
  std::uint64_t count_ = 0;
};

// Parses decoded content operation by operation; qpdf's parser works on a stream of a document of
// its own, so nothing of the parsed content reaches the edited document. Throws what qpdf throws.
void parse_operations(const std::string& content, std::function<void(std::uint64_t, Operation&)> each) {
  QPDF scratch;
  scratch.setSuppressWarnings(true);
  // A QPDF object needs a document behind it before a stream can be created in it, and the empty
  // one is enough.
  scratch.emptyPDF();
  OperationReader reader(std::move(each));
  QPDFObjectHandle::parseContentStream(QPDFObjectHandle::newStream(&scratch, content), &reader);
}

// The fonts of a document by object, built once for all its pages; only fonts whose dictionary
// says what their codes mean.
class Fonts {
 public:
  explicit Fonts(office_formats::InflateBudget& budget) : budget_(budget) {}

  // The page's fonts by resource name ("/F1"). Throws when the resources cannot be read.
  std::map<std::string, FontHandle> of_page(QPDFPageObjectHelper& page) {
    std::map<std::string, FontHandle> out;
    // getAttribute also finds resources inherited from a parent node of the page tree. The false
    // asks for them as they are, without making a copy for this page, since they are just read.
    QPDFObjectHandle resources = page.getAttribute("/Resources", false);
    if (!resources.isDictionary()) return out;
    QPDFObjectHandle fonts = resources.getKey("/Font");
    if (!fonts.isDictionary()) return out;
    for (const std::string& name : fonts.getKeys()) {
      QPDFObjectHandle font = fonts.getKey(name);
      if (!font.isDictionary()) continue;
      const bool shared = font.isIndirect();
      // Only an indirect font has an object number that identifies it across pages, so a font
      // written directly into the resources is built anew each time it is met.
      if (auto cached = shared ? built_.find(font.getObjGen()) : built_.end(); cached != built_.end()) {
        // The cache also holds null for a font without a text encoding. Such a font is left out of
        // the result, and its specification is not worked out again on the next page.
        if (cached->second) out.emplace(name, cached->second);
        continue;
      }
      const office_formats::FontSpec spec = office_formats::pdf_font_spec(font, office_formats::kPartCap, budget_);
      FontHandle map;
      if (spec.has_text_encoding())
        map = std::make_shared<const office_formats::FontMap>(office_formats::FontMap::build(spec));
      if (shared) built_.emplace(font.getObjGen(), map);
      if (map) out.emplace(name, std::move(map));
    }
    return out;
  }

 private:
  office_formats::InflateBudget& budget_;
  std::map<QPDFObjGen, FontHandle> built_;
};

std::string page_text(std::uint32_t page) { return std::to_string(page); }

// "p:{u32}/t:{u64}", each number with one optional "+".
struct Address {
  std::uint32_t page = 0;
  std::uint64_t index = 0;
};
// "p:3/t:17" becomes page 3 and operation 17. The page number is the one shown to the user,
// counted from 1, while the operation number counts from 0.
base::Result<Address> parse_segment_id(std::string_view id) {
  const std::string whole = "Unbekannte Textstelle '" + std::string(id) + "'.";
  const std::size_t slash = id.find('/');
  if (slash == std::string_view::npos) return base::fail(whole);
  const auto page = parse_address(id.substr(0, slash), 'p');
  // Checked before the cast below, which would otherwise cut a larger number down to some other
  // page without an error.
  if (!page || *page > std::numeric_limits<std::uint32_t>::max()) return base::fail(whole);
  ASSIGN_OR_RETURN(const std::uint64_t index, parse_address(id.substr(slash + 1), 't'));
  return Address{static_cast<std::uint32_t>(*page), index};
}

// A string operand in the notation its old bytes were written in.
std::string string_token(std::string_view bytes, bool hex) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  if (hex) {
    out.push_back('<');
    for (const char c : bytes) {
      // char may be signed; without the cast a byte from 0x80 upwards could become negative and
      // index outside the digit table.
      out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
    }
    out.push_back('>');
    return out;
  }
  out.push_back('(');
  for (const char c : bytes) {
    // Unescaped, a closing parenthesis could end the string early and a backslash would change the
    // meaning of the byte after it.
    if (c == '\\' || c == '(' || c == ')') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\r') {
      out += "\\r";  // a bare carriage return would be read as a line feed
    } else {
      out.push_back(c);
    }
  }
  out.push_back(')');
  return out;
}

struct PageEdit {
  std::uint64_t index = 0;
  std::string text;
};

// Writes the edits of one page into its content; the change lines. Fails with the page's messages.
// How many pages draw each content stream.
using StreamUsers = std::map<QPDFObjGen, int>;
// Edit_page asks this count whether it may change a stream in place. Two pages whose /Contents
// name the same stream give it a count of 2. A page without contents adds nothing, as its null
// handle is not a stream.
StreamUsers stream_users(std::vector<QPDFPageObjectHelper>& pages) {
  StreamUsers users;
  for (QPDFPageObjectHelper& page : pages) {
    QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
    std::vector<QPDFObjectHandle> streams = contents.isArray() ? contents.getArrayAsVector() : std::vector{contents};
    for (QPDFObjectHandle& stream : streams) {
      if (stream.isStream() && stream.isIndirect()) ++users[stream.getObjGen()];
    }
  }
  return users;
}

// Works in two passes. The first walks the operations, keeps track of the current font and
// collects a replacement token for each string of a wanted operation. The second copies the
// content with those tokens spliced in, so all bytes between them stay as they were. An index that
// matches no operation adds no line, which write_pdf notices by counting.
base::Result<std::vector<std::string>> edit_page(QPDF& qpdf, QPDFPageObjectHelper& page, std::uint32_t number,
                                                 const std::vector<PageEdit>& edits, Fonts& fonts,
                                                 office_formats::InflateBudget& budget, const StreamUsers& users) {
  const std::string n = page_text(number);
  std::map<std::string, FontHandle> page_fonts;
  try {
    page_fonts = fonts.of_page(page);
  } catch (const std::exception& e) {
    return base::fail("Die Schriften von Seite " + n + " sind nicht lesbar: " + e.what());
  }
  QPDFObjectHandle object = page.getObjectHandle();
  auto content = office_formats::pdf_page_content(object, kMaxPageContent, budget);
  if (!content) return base::fail("Seite " + n + " konnte nicht gelesen werden: " + content.error());

  std::map<std::uint64_t, const PageEdit*> wanted;
  for (const PageEdit& edit : edits) wanted.emplace(edit.index, &edit);  // the first of several wins
  std::map<std::string, office_formats::FontEncoder> encoders;
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> splices;
  std::vector<std::string> lines;
  // A parser callback has no way to return an error, so the first one is kept here, the remaining
  // operations are skipped, and it is returned once the parse has ended.
  std::optional<std::string> failure;
  std::optional<std::string> font;
  try {
    parse_operations(*content, [&](std::uint64_t i, Operation& operation) {
      if (failure) return;
      // Tf is followed for all operations, not just the wanted ones, because a font stays selected
      // until the next Tf. A Tf without a name leaves no font, so text after it is refused instead
      // of being encoded with the previous one.
      if (operation.op == "Tf") {
        font = !operation.operands.empty() && operation.operands[0].isName()
                   ? std::optional(operation.operands[0].getName())
                   : std::nullopt;
        return;
      }
      const auto edit = wanted.find(i);
      if (edit == wanted.end()) return;
      // page_fonts holds just the fonts whose codes have a known meaning. A missing entry means
      // there is no way to turn the new text into codes.
      const auto map = font ? page_fonts.find(*font) : page_fonts.end();
      if (map == page_fonts.end()) {
        failure = "Diese Textstelle nutzt eine Schrift, die sich nicht zurückschreiben lässt.";
        return;
      }
      // Positions of strings directly among the operands. Strings inside an array do not count, so
      // an operation whose text sits in an array ends in the failure below.
      const std::vector<std::size_t> strings = string_operands(operation.operands);
      if (strings.empty()) {
        failure = "Diese Textstelle enthält keinen ersetzbaren Text mehr. Bitte neu laden.";
        return;
      }
      auto encoder = encoders.find(*font);
      // One encoder per font name is built on first use and then serves the page's other edits in
      // that font.
      if (encoder == encoders.end()) encoder = encoders.emplace(*font, office_formats::FontEncoder(*map->second)).first;
      const std::string encoded = encoder->second.encode(edit->second->text);
      for (std::size_t k = 0; k < strings.size(); ++k) {
        const auto span = operation.spans[strings[k]];
        const bool hex = span.second > 0 && (*content)[span.first] == '<';
        // The first string takes the whole new text and further strings of the same operation
        // become empty, as their old text would otherwise still be drawn after it.
        splices.emplace_back(span, string_token(k == 0 ? std::string_view(encoded) : std::string_view(), hex));
      }
      lines.push_back("Seite " + n + ": Text ersetzt");
    });
  } catch (const std::exception& e) {
    return base::fail("Seite " + n + ": " + e.what());
  }
  if (failure) return base::fail(*failure);
  // Nothing matched, so the page is left alone and the empty list tells the caller that its edits
  // were not applied.
  if (splices.empty()) return lines;

  std::string written;
  try {
    // The copy loop below moves forward through the content once and needs the spans in ascending
    // order.
    std::sort(splices.begin(), splices.end(),
              [](const auto& a, const auto& b) { return a.first.first < b.first.first; });
    std::size_t at = 0;
    for (const auto& [span, token] : splices) {
      // For "(Hi) Tj (Du) Tj" the spans are 0+4 and 8+4. The loop writes the first token, copies
      // bytes 4 to 7, writes the second token, and the tail from 12 follows after the loop. A span
      // that starts before the current position or reaches past the end would garble the page, so
      // it stops the edit.
      if (span.first < at || span.first + span.second > content->size())
        throw std::runtime_error("overlapping strings");
      written.append(*content, at, span.first - at);
      written += token;
      at = span.first + span.second;
    }
    written.append(*content, at);
  } catch (const std::exception& e) {
    return base::fail("Seite " + n + " konnte nicht geschrieben werden: " + e.what());
  }
  try {
    QPDFObjectHandle contents = object.getKey("/Contents");
    // An array with a single stream is treated like that stream, which allows it to be changed in
    // place.
    if (contents.isArray() && contents.getArrayNItems() == 1) contents = contents.getArrayItem(0);
    // A stream other pages draw too stays theirs: this page gets a stream of its own.
    const auto shared = contents.isStream() ? users.find(contents.getObjGen()) : users.end();
    if (contents.isStream() && (shared == users.end() || shared->second < 2)) {
      // No filter given: the writer compresses the stream again.
      contents.replaceStreamData(written, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    } else {
      // Also the way for contents made of several streams: they were read as one text, so one new
      // stream takes the place of the whole array.
      object.replaceKey("/Contents", qpdf.newStream(written));
    }
  } catch (const std::exception& e) {
    return base::fail("Seite " + n + " konnte nicht ersetzt werden: " + e.what());
  }
  return lines;
}

}  // namespace

// Adds to text instead of returning it, so the pieces of one operation join up. In [(Hal) -20
// (lo)] the number is passed over and the result is "Hallo". Arrays are followed into their items.
void collect_operand_text(std::string& text, const office_formats::FontMap& font, QPDFObjectHandle operand) {
  if (operand.isString()) {
    text += font.text(operand.getStringValue());
  } else if (operand.isArray()) {
    for (const QPDFObjectHandle& item : operand.getArrayAsVector()) collect_operand_text(text, font, item);
  }
}

std::vector<std::size_t> string_operands(std::span<const QPDFObjectHandle> operands) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    // The copy gives a handle that is not const to call on; it still refers to the same object.
    if (QPDFObjectHandle(operands[i]).isString()) out.push_back(i);
  }
  return out;
}

// Lists text in page order and, within a page, in content order. A page that cannot be read or
// parsed is left out without ending the list, and the pages after it keep their numbers, as these
// come from the position in the document.
std::vector<PdfSegment> pdf_segments(office_formats::LoadedPdf& pdf) {
  std::vector<PdfSegment> out;
  // Declared before fonts, which keeps a reference to it. One budget covers the fonts and contents
  // of all pages together.
  office_formats::InflateBudget budget(kMaxDocumentContent);
  Fonts fonts(budget);
  std::vector<QPDFPageObjectHelper> pages;
  try {
    pages = QPDFPageDocumentHelper(pdf.qpdf).getAllPages();
  } catch (const std::exception&) {
    return out;
  }
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const auto number =
        static_cast<std::uint32_t>(std::min<std::size_t>(p + 1, std::numeric_limits<std::uint32_t>::max()));
    std::map<std::string, FontHandle> page_fonts;
    try {
      page_fonts = fonts.of_page(pages[p]);
    } catch (const std::exception&) {
      page_fonts.clear();  // a page without readable fonts shows no text
    }
    const auto content = office_formats::pdf_page_content(pages[p].getObjectHandle(), kMaxPageContent, budget);
    if (!content) continue;
    // Collected per page first, so a parse error halfway through drops the whole page instead of
    // leaving part of it in the result.
    std::vector<PdfSegment> segments;
    try {
      const office_formats::FontMap* font = nullptr;
      parse_operations(*content, [&](std::uint64_t i, Operation& operation) {
        if (operation.op == "Tf") {
          font = nullptr;
          if (!operation.operands.empty() && operation.operands[0].isName()) {
            const auto found = page_fonts.find(operation.operands[0].getName());
            if (found != page_fonts.end()) font = found->second.get();
          }
          return;
        }
        if ((operation.op != "Tj" && operation.op != "TJ") || font == nullptr) return;
        std::string text;
        for (QPDFObjectHandle& operand : operation.operands) collect_operand_text(text, *font, operand);
        // Text of nothing but white space is not listed, but its operation has already been
        // counted, so the indexes of later segments do not shift.
        if (base::trim_unicode_white_space(text).empty()) return;
        // A Tj counts as editable. A TJ does just when exactly one string stands directly among
        // its operands; with the usual array there is none, so its text is shown but marked as not
        // editable.
        const bool editable = operation.op == "Tj" || string_operands(operation.operands).size() == 1;
        segments.push_back({std::move(text), i, number, editable});
      });
    } catch (const std::exception&) {
      continue;  // content that does not parse lists nothing
    }
    for (PdfSegment& segment : segments) out.push_back(std::move(segment));
  }
  return out;
}

base::Result<DocumentContent> read_pdf(std::string_view bytes) {
  auto loaded = office_formats::load_pdf(bytes);
  if (!loaded) return base::fail("Kein gültiges PDF: " + loaded.error());
  DocumentContent content;
  content.kind = documents::DocumentKind::pdf;
  const std::vector<PdfSegment> segments = pdf_segments(**loaded);
  for (std::size_t i = 0; i < segments.size() && i < kMaxContentBlocks; ++i) {
    const PdfSegment& segment = segments[i];
    const std::string label = "Seite " + page_text(segment.page);
    // Comparing with the last group is enough because the segments arrive page by page; a new
    // label starts a new group.
    if (content.groups.empty() || content.groups.back().label != label) content.groups.push_back({label, {}});
    content.groups.back().blocks.push_back({"p:" + page_text(segment.page) + "/t:" + std::to_string(segment.index),
                                            segment.text, "body", segment.editable});
  }
  // The list was cut at kMaxContentBlocks. A document with exactly that many segments is complete
  // and not marked.
  content.truncated = segments.size() > kMaxContentBlocks;
  content.fields = content_fields(office_formats::pdf_fields(**loaded));
  const bool has_text = std::any_of(content.groups.begin(), content.groups.end(),
                                    [](const ContentGroup& group) { return !group.blocks.empty(); });
  const bool has_form =
      std::any_of(content.fields.begin(), content.fields.end(), [](const ContentField& f) { return f.editable; });
  if (has_form && has_text) {
    content.note = std::string(kFormNote) + " " + std::string(kTextNote);
  } else if (has_form) {
    content.note = std::string(kFormNote);
  } else if (has_text) {
    content.note = std::string(kTextNote);
  } else {
    content.note = std::string(kNoTextNote);
  }
  content.editable = has_text || has_form;
  return content;
}

// All ids are parsed before the first page is touched. The edits change the loaded document in
// memory, and an error on any page returns before save_pdf, so the caller gets either all edits or
// none.
base::Result<documents::DocumentEditOutcome> write_pdf(std::string_view bytes,
                                                       std::span<const ContentBlockEdit> edits) {
  if (edits.empty()) return base::fail("Es gibt keine geänderten Textstellen zu speichern.");
  auto loaded = office_formats::load_pdf(bytes);
  if (!loaded) return base::fail("Kein gültiges PDF: " + loaded.error());
  QPDF& qpdf = (*loaded)->qpdf;
  TRY(refuse_signed(**loaded));
  // Grouped so that each page number is parsed and written once with all its edits. Writing a page
  // once per edit would shift the byte positions in between.
  std::map<std::uint32_t, std::vector<PageEdit>> by_page;
  for (const ContentBlockEdit& edit : edits) {
    ASSIGN_OR_RETURN(const Address address, parse_segment_id(edit.id));
    by_page[address.page].push_back({address.index, edit.text});
  }
  std::vector<QPDFPageObjectHelper> pages;
  try {
    pages = QPDFPageDocumentHelper(qpdf).getAllPages();
  } catch (const std::exception& e) {
    return base::fail("Kein gültiges PDF: " + std::string(e.what()));
  }
  office_formats::InflateBudget budget(kMaxDocumentContent);
  Fonts fonts(budget);
  StreamUsers users;
  try {
    // Counted before any edit, while the pages still point to their original streams.
    users = stream_users(pages);
  } catch (const std::exception& e) {
    return base::fail("Kein gültiges PDF: " + std::string(e.what()));
  }
  documents::DocumentEditOutcome outcome;
  for (const auto& [number, page_edits] : by_page) {
    const std::size_t position = number == 0 ? 0 : number - 1;  // pages 0 and 1 are both the first
    if (position >= pages.size()) return base::fail("Seite " + page_text(number) + " gibt es in diesem PDF nicht.");
    ASSIGN_OR_RETURN(std::vector<std::string> lines,
                     edit_page(qpdf, pages[position], number, page_edits, fonts, budget, users));
    for (std::string& line : lines) outcome.applied.push_back(std::move(line));
  }
  // Each applied edit gives one line, so fewer lines than edits means some id found no operation.
  // Two edits with the same id also end here, since they give one line between them.
  if (outcome.applied.size() < edits.size()) {
    return base::fail("Mindestens eine geänderte Textstelle war nicht mehr an ihrem Platz. Bitte das PDF neu laden.");
  }
  ASSIGN_OR_RETURN(outcome.bytes, save_pdf(qpdf));
  outcome.changes = outcome.applied.size();
  return outcome;
}

// The memory output has to be chosen before write, and the buffer is available after it. The size
// is passed on explicitly because PDF bytes may contain zeros, which would otherwise end the
// string early.
base::Result<std::string> save_pdf(QPDF& qpdf) {
  try {
    QPDFWriter writer(qpdf);
    writer.setOutputMemory();
    writer.write();
    const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  } catch (const std::exception& e) {
    return base::fail("Das PDF konnte nicht gespeichert werden: " + std::string(e.what()));
  }
}

}  // namespace documents
