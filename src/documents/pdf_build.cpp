// New PDF documents: our own layout (lines by a character budget, pages by the line heights) and
// our own minimal writer under it: Flate-compressed pages in Helvetica and Helvetica-Bold (the
// standard Type 1 fonts, WinAnsiEncoding, not embedded), the title "Ambrel", no dates, and an /ID
// from a digest of the content, so equal input gives equal bytes.
#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <cmath>

#include "base/sha256.h"
#include "base/utf8.h"
#include "documents/internal/build_steps.h"
#include "office_formats/pdf_fonts.h"

namespace documents {
namespace {

// All lengths are in points, with y growing upwards from the page's bottom edge. The values depend
// on kPageBox: 595.2756 - 2 * 56.7 gives the text width, and 841.8898 - 56.7 the top cursor.
constexpr float kLeftMargin = 56.7f;
constexpr float kTopCursor = 785.19f;
constexpr float kBottomLimit = 56.7f;
constexpr float kTextWidth = 481.876f;
constexpr float kLineHeight = 1.35f;
constexpr std::size_t kMinBudget = 8;
constexpr std::string_view kPageBox = "[0 0 595.2756 841.8898]";

struct BlockStyle {
  float size;
  bool bold;
  float indent;
  float space_before;
};
constexpr BlockStyle kParagraph{11, false, 0, 5.5f};
constexpr BlockStyle kListItem{11, false, 18, 0};

// A missing level counts as 1, and levels outside 1 to 3 are clamped, so 0 gives the largest style
// and 9 the smallest.
BlockStyle heading_style(std::optional<std::uint8_t> level) {
  switch (std::clamp<unsigned>(level.value_or(1), 1, 3)) {
    case 1: return {20, true, 0, 18};
    case 2: return {16, true, 0, 14.4f};
    default: return {13, true, 0, 11.7f};
  }
}

// The words of a text: runs of characters between Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < text.size();) {
    const base::Utf8Step step = base::decode_utf8_step(text, at);
    // At least one byte per step, so the loop moves on even if a decoding step reports no length.
    // Bytes that do not decode count as part of a word.
    const std::size_t length = std::max<std::size_t>(step.length, 1);
    const bool blank = step.scalar && base::is_unicode_white_space(*step.scalar);
    if (blank && start != std::string_view::npos) {
      out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = at;
    }
    at += length;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// Characters of WinAnsiEncoding's codes 0x80–0x9F, from the font layer's own table.
const std::array<std::pair<char32_t, char>, 32>& win_ansi_high() {
  static const auto table = [] {
    std::array<std::pair<char32_t, char>, 32> out{};
    for (unsigned code = 0x80; code < 0xA0; ++code)
      out[code - 0x80] = {
          office_formats::encoding_char(office_formats::BaseEncoding::WinAnsi, static_cast<std::uint8_t>(code)),
          static_cast<char>(code)};
    return out;
  }();
  return table;
}

std::string number(float value) {
  // Two decimals guarantee a point, so stripping zeros stops there at the latest: "20.50" becomes
  // "20.5" and "100.00" becomes "100". A tiny negative value would leave "-0", which is written as
  // "0".
  std::string out = fmt::format("{:.2f}", value);
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  if (out == "-0") out = "0";
  return out;
}

std::string pdf_string(std::string_view text) {
  std::string out = "(";
  // The conversion comes first, so the escapes are put before the bytes that really go into the
  // file. Unescaped, a lone parenthesis would unbalance the string and a backslash would start an
  // escape.
  for (char c : win_ansi(text)) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

base::Result<std::string> deflate(std::string_view data) {
  // `size` goes in as the buffer's capacity, the worst case for this input, and comes back as the
  // compressed length, to which the buffer is then cut.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    return base::fail(std::string("Der Seiteninhalt ließ sich nicht komprimieren."));
  out.resize(size);
  return out;
}

// Objects numbered from 1 in the order added; each one's offset noted as it is written.
class PdfFile {
 public:
  // The second line is a PDF comment with bytes above 127, which marks the file as binary for
  // tools that would otherwise treat it as text.
  PdfFile() { out_ = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"; }
  // Hands out a number before the object is written, so objects can refer to each other in either
  // direction. Each reserved number needs its object() call before finish(), or the
  // cross-reference table will not match its count.
  int reserve() { return ++count_; }
  void object(int number, std::string_view body) {
    const auto index = static_cast<std::size_t>(number);
    // Objects may be written out of number order, so the table grows to the highest number seen
    // and each offset goes into its own slot.
    if (offsets_.size() < index) offsets_.resize(index);
    offsets_[index - 1] = out_.size();
    out_ += fmt::format("{} 0 obj\n", number);
    out_ += body;
    out_ += "\nendobj\n";
  }
  std::string finish(int root, int info) && {
    // The digest covers the header and all objects but not the table or trailer, which follow from
    // them. 32 hex digits make a 16-byte id.
    const std::string id = base::sha256_hex(out_).substr(0, 32);
    const std::size_t xref = out_.size();
    // One entry more than there are objects, because entry 0 is the head of the free list. Entries
    // must be exactly 20 bytes long, which is why each line has a space before its newline.
    out_ += fmt::format("xref\n0 {}\n0000000000 65535 f \n", count_ + 1);
    for (std::size_t offset : offsets_) out_ += fmt::format("{:010} 00000 n \n", offset);
    out_ += fmt::format("trailer\n<< /Size {} /Root {} 0 R /Info {} 0 R /ID [<{}> <{}>] >>\nstartxref\n{}\n%%EOF\n",
                        count_ + 1, root, info, id, id, xref);
    return std::move(out_);
  }

 private:
  std::string out_;
  std::vector<std::size_t> offsets_;
  int count_ = 0;
};

}  // namespace

// Gives one byte per decoded character, with "?" for whatever the encoding lacks, for control
// characters (tab and newline included) and for malformed input.
std::string win_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const base::Utf8Step step = base::decode_utf8_step(text, at);
    at += std::max<std::size_t>(step.length, 1);
    const char32_t ch = step.scalar.value_or(0);
    // In these two ranges the code equals the Unicode value. Others from 0x100 up are looked up in
    // the table, as with "€" (U+20AC), which becomes 0x80.
    if ((ch >= 0x20 && ch < 0x7F) || (ch >= 0xA0 && ch <= 0xFF)) {
      out += static_cast<char>(ch);
      continue;
    }
    char code = '?';
    if (ch >= 0x100)
      for (const auto& [known, byte] : win_ansi_high())
        if (known == ch) code = byte;
    out += code;
  }
  return out;
}

std::vector<PdfLine> wrap_lines(std::string_view text, bool bold, float size, float indent, float space_before) {
  // Takes half the font size as the average character width. At 11 points without indent that is
  // 481.876 / 5.5, a budget of 87 characters; a list item with indent 18 gets 84.
  const float quotient = (kTextWidth - indent) / (0.5f * size);
  // A negative float must not be cast to an unsigned type, so an indent wider than the text area
  // gives 0 here and the minimum below. That minimum also keeps the splitting loop going, as a
  // budget of 0 would cut empty pieces forever.
  std::size_t budget = quotient > 0 ? static_cast<std::size_t>(quotient) : 0;
  if (budget < kMinBudget + 1) budget = std::max(budget, kMinBudget);
  std::vector<PdfLine> lines;
  std::size_t last_chars = 0;
  for (std::string_view word : words(text)) {
    const std::size_t chars = base::utf8_scalar_count(word);
    // The 1 is the joining space: with a budget of 87, a line of 80 characters still takes a word
    // of 6 but not one of 7.
    if (!lines.empty() && last_chars + chars + 1 <= budget) {
      lines.back().text += ' ';
      lines.back().text += word;
      last_chars += chars + 1;
      continue;
    }
    // A word longer than a line goes on over as many lines as it needs.
    std::string_view rest = word;
    // With a budget of 87, a word of 100 characters gives lines of 87 and 13, and the next word
    // may join the 13.
    do {
      const std::string_view piece = base::utf8_first_scalars(rest, budget);
      lines.push_back({std::string(piece), size, indent, 0, bold});
      last_chars = base::utf8_scalar_count(piece);
      rest.remove_prefix(piece.size());
    } while (!rest.empty());
  }
  // A blank text still yields one empty line, so an empty paragraph takes up its height and
  // front() below has a line to work on.
  if (lines.empty()) lines.push_back({std::string(), size, indent, 0, bold});
  lines.front().space_before = space_before;
  return lines;
}

// Width counts characters, not bytes, so "ü" takes one place. A text already at or over the width
// comes back unpadded.
std::string pad_cell(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t chars = base::utf8_scalar_count(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

base::Result<std::vector<PdfLine>> lay_out_pdf(std::span<const DocumentBlock> blocks) {
  std::vector<PdfLine> lines;
  auto add = [&](std::string_view text, const BlockStyle& style) {
    for (PdfLine& line : wrap_lines(text, style.bold, style.size, style.indent, style.space_before))
      lines.push_back(std::move(line));
  };
  for (const DocumentBlock& block : blocks) {
    const std::string text = block.text.value_or("");
    if (block.type == "heading") {
      add(text, heading_style(block.level));
    } else if (block.type == "paragraph") {
      add(text, kParagraph);
    } else if (block.type == "bullet") {
      add("\u2022  " + text, kListItem);
    } else if (block.type == "numbered") {
      add("\u2013  " + text, kListItem);
    } else if (block.type == "table") {
      if (!block.rows) return base::fail("Ein table-Block benötigt rows (Zeilen mit Zellentexten).");
      if (block.rows->empty()) return base::fail("Ein table-Block benötigt mindestens eine Zeile.");
      // Column widths need a pass over all rows before the first can be padded. Rows may differ in
      // length; a short one simply ends early.
      std::vector<std::size_t> widths;
      for (const auto& row : *block.rows) {
        if (widths.size() < row.size()) widths.resize(row.size());
        for (std::size_t j = 0; j < row.size(); ++j) widths[j] = std::max(widths[j], base::utf8_scalar_count(row[j]));
      }
      bool first = true;
      for (const auto& row : *block.rows) {
        std::string joined;
        for (std::size_t j = 0; j < row.size(); ++j) {
          if (j > 0) joined += "   ";
          joined += pad_cell(row[j], widths[j]);
        }
        // Table rows bypass wrap_lines, which would split them into words and collapse the padding
        // to single spaces. The first row is set bold, as a header, and carries the space before
        // the table.
        lines.push_back({std::move(joined), kParagraph.size, 0, first ? kParagraph.space_before : 0, first});
        first = false;
      }
    } else {
      return base::fail(fmt::format(
          "Unbekannter Blocktyp '{}' — erlaubt sind heading, paragraph, bullet, numbered und table.", block.type));
    }
  }
  return lines;
}

// The pages hold pointers into `lines`, which must outlive them and stay unchanged. There is at
// least one page, so a document without blocks still gets a blank one.
std::vector<std::vector<const PdfLine*>> break_pages(std::span<const PdfLine> lines) {
  std::vector<std::vector<const PdfLine*>> pages(1);
  float y = kTopCursor;
  for (const PdfLine& line : lines) {
    y = y - line.space_before - kLineHeight * line.size;
    // A page takes its first line even if that line is too tall, so no empty page is left behind.
    // From 785.19 down to 56.7 there is room for 49 list lines of 14.85.
    if (y < kBottomLimit && !pages.back().empty()) {
      pages.emplace_back();
      y = kTopCursor - kLineHeight * line.size;
    }
    pages.back().push_back(&line);
  }
  return pages;
}

std::string draw_pdf_page(std::span<const PdfLine* const> lines) {
  std::string out = "BT\n";
  float y = kTopCursor;
  for (const PdfLine* line : lines) {
    y = y - line->space_before - kLineHeight * line->size;
    // Tm sets an absolute position, so a line does not depend on the one before. F1 and F2 must
    // match the font names in the page resources that write_pdf writes.
    out += fmt::format("1 0 0 1 {} {} Tm\n/{} {} Tf\n{} TL\n{} Tj\n", number(kLeftMargin + line->indent), number(y),
                       line->bold ? "F2" : "F1", number(line->size), number(kLineHeight * line->size),
                       pdf_string(line->text));
  }
  out += "ET\n";
  return out;
}

base::Result<std::string> write_pdf(std::span<const DocumentBlock> blocks) {
  ASSIGN_OR_RETURN(const std::vector<PdfLine> lines, lay_out_pdf(blocks));
  const auto pages = break_pages(lines);

  PdfFile file;
  // The shared objects get their numbers first, as each page names the tree and both fonts.
  const int catalog = file.reserve();
  const int tree = file.reserve();
  const int info = file.reserve();
  const int regular = file.reserve();
  const int bold = file.reserve();
  file.object(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", tree));
  file.object(info, "<< /Title (Ambrel) >>");
  file.object(regular, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  file.object(bold, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
  std::string kids;
  for (const auto& page : pages) {
    const int page_object = file.reserve();
    const int content = file.reserve();
    ASSIGN_OR_RETURN(const std::string stream, deflate(draw_pdf_page(page)));
    file.object(page_object, fmt::format("<< /Type /Page /Parent {0} 0 R /MediaBox {3} /CropBox {3} /TrimBox {3} "
                                         "/Resources << /Font << /F1 {1} 0 R /F2 {2} 0 R >> >> /Contents {4} 0 R >>",
                                         tree, regular, bold, kPageBox, content));
    // Length is the size of the compressed bytes, without the line breaks around them.
    file.object(content,
                fmt::format("<< /Length {} /Filter /FlateDecode >>\nstream\n{}\nendstream", stream.size(), stream));
    if (!kids.empty()) kids += ' ';
    kids += fmt::format("{} 0 R", page_object);
  }
  // The tree is written last, when all page numbers are known; its own number was reserved early
  // so that pages could name it as parent.
  file.object(tree, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  return std::move(file).finish(catalog, info);
}

}  // namespace documents
