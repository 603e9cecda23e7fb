// The CMap parser of the PDF font map, the font map built on it, and the content lexer (CMap
// programs and content streams share their token syntax). Input: the CMap program, a NUL, the
// bytes of a shown string. Every code takes at least one byte and no more than four, the glyphs
// cover the string exactly, a text comes out as valid UTF-8, and the lexer ends with bounded operands.
#include "base/utf8.h"
#include "fuzz_check.h"
#include "office_formats/pdf_content.h"
#include "office_formats/pdf_fonts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [program, shown] = fuzz::split_at_nul(fuzz::as_text(data, size));
  const office_formats::CMap cmap = office_formats::CMap::parse(program);
  for (std::size_t at = 0; at < shown.size();) {
    const std::size_t length = cmap.code_length(shown.substr(at), 2);
    fuzz::check(length >= 1 && length <= 4 && at + length <= shown.size(), "a code length out of bounds");
    at += length;
  }
  for (const bool composite : {false, true}) {
    office_formats::FontSpec spec;
    spec.composite = composite;
    spec.to_unicode = std::string(program);
    spec.cmap_program = composite ? std::string(program) : std::string();
    const office_formats::FontMap map = office_formats::FontMap::build(spec);
    std::size_t covered = 0;
    for (const office_formats::Glyph& glyph : map.glyphs(shown)) {
      fuzz::check(glyph.bytes >= 1 && glyph.bytes <= 4, "a glyph without bytes");
      covered += glyph.bytes;
    }
    fuzz::check(covered == shown.size(), "the glyphs do not cover the string", shown);
    fuzz::check(base::is_valid_utf8(map.text(shown)), "text that is no UTF-8");
  }
  office_formats::ContentLexer lexer(program);
  std::string op;
  std::vector<office_formats::ContentOperand> operands;
  std::size_t operations = 0;
  while (lexer.next(op, operands)) {
    fuzz::check(!op.empty(), "an operation without operator");
    fuzz::check(operands.size() <= office_formats::ContentLexer::kMaxOperands, "operands past the bound");
    fuzz::check(++operations <= program.size(), "more operations than bytes");
  }
  return 0;
}
