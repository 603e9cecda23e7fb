#pragma once
// The operations of a PDF content stream: operands and operator, read straight from the decoded
// bytes (numbers, names, strings, arrays; dictionaries and inline images are stepped over). Our
// own lexer: a page's text is read without building an object for every token.
//
// Thread-safety: a ContentLexer belongs to one thread; it reads the caller's bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace office_formats {

struct ContentOperand {
  enum class Kind : std::uint8_t { Number, Name, String, Array, Other };
  Kind kind = Kind::Other;
  double number = 0;
  std::string text;                   // Name: without "/", escapes decoded; String: its bytes
  std::vector<ContentOperand> items;  // Array
};

class ContentLexer {
 public:
  // Operands one operation keeps, and how deep arrays and dictionaries nest; what lies beyond is
  // read and dropped.
  static constexpr std::size_t kMaxOperands = 10'000;
  static constexpr int kMaxNesting = 32;

  explicit ContentLexer(std::string_view content) : in_(content) {}

  // The next operation; false at the end of the content. An inline image is the operator "BI"
  // with no operands, its data skipped.
  [[nodiscard]] bool next(std::string& op, std::vector<ContentOperand>& operands);

  // Token by token instead, for programs of the same syntax whose sections run past the operand
  // bound (CMaps): the next operand or keyword; stray closing brackets are stepped over.
  enum class Piece { End, Operand, Keyword };
  [[nodiscard]] Piece next_piece(ContentOperand& operand, std::string& keyword);

 private:
  enum class Token { End, Operand, Keyword, Close };
  Token read(ContentOperand& operand, std::string& keyword, int depth);
  void skip_space();
  std::string regular();
  void literal_string(std::string& out);
  void hex_string(std::string& out);
  void skip_inline_image();

  std::string_view in_;
  std::size_t at_ = 0;
};

}  // namespace office_formats
