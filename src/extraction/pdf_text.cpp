/*
 * Runs the drawing operators of PDF pages and rebuilds the text from where the glyphs land.
 * pdf_page_texts gives each page it reads a fresh PageText and ContentWalker; the walker tracks
 * matrices and text state, maps string codes through fonts and hands positioned glyphs to
 * PageText, which decides on spaces, line feeds and the order of runs. The inflate budget, the
 * operator count and the font cache are shared by the pages of a call. Form feeds between pages
 * keep the page numbers countable, and apply_page_range relies on them to cut out the requested
 * pages.
 */
#include "extraction/internal/pdf_text.h"

#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/utf8.h"
#include "office_formats/pdf_content.h"
#include "office_formats/pdf_fonts.h"
#include "office_formats/pdf_objects.h"
#include "office_formats/visual_order.h"

namespace extraction {
namespace {

using office_formats::ContentLexer;
using office_formats::ContentOperand;
using office_formats::FontMap;
using office_formats::pdf_name;

// Nested form XObjects drawn inside each other, and the operators one document may run: a content
// that draws the same form again and again ends here instead of running on.
constexpr int kMaxFormDepth = 8;
constexpr std::size_t kMaxOperators = 20'000'000;
// A q beyond this depth stores nothing, so that a content repeating q cannot grow the stack
// without end.
constexpr std::size_t kMaxStateDepth = 256;

// The six free numbers of a 3 by 3 matrix; the defaults are the identity. Points are row vectors,
// so in m.times(n) m acts first: a move by (5, 0) times a scaling by 2 takes the origin to (10,
// 0).
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  // this × other, the row-vector order of PDF matrices.
  [[nodiscard]] Matrix times(const Matrix& o) const {
    return {a * o.a + b * o.c, a * o.b + b * o.d,       c * o.a + d * o.c,
            c * o.b + d * o.d, e * o.a + f * o.c + o.e, e * o.b + f * o.d + o.f};
  }
  [[nodiscard]] std::array<double, 2> apply(double x, double y) const { return {a * x + c * y + e, b * x + d * y + f}; }
};

// Infinite values and NaN count as unreadable, since one of them would spread into the matrices
// and positions computed from it.
std::optional<double> number(QPDFObjectHandle object) {
  if (!object.isNumber()) return std::nullopt;
  const double value = object.getNumericValue();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> number(const ContentOperand& operand) {
  if (operand.kind != ContentOperand::Kind::Number || !std::isfinite(operand.number)) return std::nullopt;
  return operand.number;
}

// Serves both content operands and the objects of a form's /Matrix through the two number
// overloads. Anything but six finite numbers gives nothing, and the callers then keep the matrix
// they have.
template <class Item>
std::optional<Matrix> matrix_of(const std::vector<Item>& items) {
  if (items.size() != 6) return std::nullopt;
  std::array<double, 6> v{};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto n = number(items[i]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  return Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// What q saves and Q restores. The text and line matrices live in the walker instead, so Q does
// not move the pen. scale is a factor, 1 for Tz 100. font is borrowed from a map that a frame or
// the font cache owns; while it is null, strings show nothing.
struct TextState {
  Matrix ctm;
  const FontMap* font = nullptr;
  double size = 0;
  double char_space = 0;
  double word_space = 0;
  double scale = 1;
  double leading = 0;
  double rise = 0;
};

// One page's text, written as its glyphs come: a space where the pen jumped ahead on the line, a
// line feed where it left the line.
class PageText {
 public:
  explicit PageText(std::size_t max_chars) : room_(max_chars) {}

  // True only once one character more than the room has been written: with room for 10, the
  // eleventh is still put and the twelfth refused.
  [[nodiscard]] bool full() const { return chars_ > room_; }

  // Splits the way from the last glyph's end to this one's start into a part along the writing
  // direction and a part across it, so rotated text works like level text. At height 10, more than
  // 5 across starts a new line; more than 1.2 ahead or more than 5 back gives a space.
  void glyph(const std::u32string& text, std::array<double, 2> start, std::array<double, 2> end,
             std::array<double, 2> direction, double height) {
    if (have_last_) {
      const double vx = start[0] - last_end_[0];
      const double vy = start[1] - last_end_[1];
      const double along = vx * direction[0] + vy * direction[1];
      const double across = vx * direction[1] - vy * direction[0];
      // The taller of the two glyphs sets the measure: a mark of height 5 raised by 4 beside text
      // of height 10 stays on the line, as 4 is below 5, while its own height would allow only
      // 2.5.
      const double h = std::max(height, last_height_);
      if (std::abs(across) > 0.5 * h) {
        line_break();
      } else if (along > 0.12 * h || along < -0.5 * h) {
        // Drawn back along the line: the glyphs from here on are a run of their own.
        if (along < 0) close_run();
        space();
      }
    }
    have_last_ = true;
    last_end_ = end;
    last_height_ = height;
    // One glyph for several right-to-left characters (the lam-alef ligature) goes in backwards,
    // so that turning its line into reading order keeps them in theirs.
    std::u32string_view chars = text;
    std::u32string turned;
    if (text.size() > 1 && office_formats::is_right_to_left(text.front())) {
      turned.assign(text.rbegin(), text.rend());
      chars = turned;
    }
    std::size_t before = text_.size();
    bool inked = false;
    for (const char32_t ch : chars) {
      if (ch == U' ') {
        space();
      } else if (ch == U'\n' || ch == U'\r') {
        line_break();
        // The break may have trimmed spaces and reordered the finished line, so the old offset no
        // longer holds; ink from here on belongs to the new line.
        before = text_.size();
        inked = false;
      } else if (ch == U'\t') {
        space();
      } else if (ch >= 0x20 && ch != 0x7F) {
        put(ch);
        inked = true;
      }
      // Other control characters are dropped: a form feed from a font would split the page.
    }
    // Where the run's ink lies: spaces at its ends are gaps, as the space between two runs is.
    if (inked) {
      // The first glyph with ink fixes the run's text offset, direction, height and begin; later
      // ones only move its end.
      if (!run_.inked) {
        run_ = {before, 0, start[0] * direction[0] + start[1] * direction[1], 0, height, true};
        run_direction_ = direction;
      }
      run_end_ = end;
    }
  }

  // The lines in reading order: right-to-left text was drawn from its end.
  [[nodiscard]] std::string take() && {
    // The last line has no break behind it, so its runs are put in order here.
    finish_line();
    while (!text_.empty() && (text_.back() == ' ' || text_.back() == '\n')) text_.pop_back();
    return office_formats::lines_in_reading_order(std::move(text_));
  }

 private:
  // Glyphs drawn forward one after the other, and where along the line their ink lies.
  struct Run {
    std::size_t from = 0;  // their text in text_
    std::size_t to = 0;
    double begin = 0;
    double end = 0;
    double height = 0;
    bool inked = false;
  };

  // Adds nothing at the start of a line or after another space, so a gap in the pen's path and a
  // space glyph at the same place give one space.
  void space() {
    if (text_.empty() || text_.back() == ' ' || text_.back() == '\n') return;
    put(U' ');
  }
  // Trailing spaces go first, so that the run closed by finish_line ends at its last visible
  // character. Repeated breaks leave one line feed, and the page does not begin with one.
  void line_break() {
    while (!text_.empty() && text_.back() == ' ') {
      text_.pop_back();
      --chars_;
    }
    finish_line();
    if (text_.empty() || text_.back() == '\n') return;
    put(U'\n');
  }
  // The end is measured along the direction of the run's first glyph, the same axis as its begin,
  // which makes the two comparable. A run without ink is discarded.
  void close_run() {
    if (run_.inked) {
      run_.to = text_.size();
      run_.end = run_end_[0] * run_direction_[0] + run_end_[1] * run_direction_[1];
      runs_.push_back(run_);
    }
    run_ = {};
  }
  // A line with right-to-left text drawn run by run from its end gets its runs left to right,
  // which the reading order then turns.
  void finish_line() {
    // runs_ stays empty until the pen has gone back along the line, so a line drawn straight ahead
    // is left as it is.
    if (!runs_.empty()) {
      close_run();
      if (runs_.size() > 1) order_runs();
      runs_.clear();
    }
    run_ = {};
  }
  void order_runs() {
    const std::size_t start = std::min(runs_.front().from, text_.size());
    const std::string_view line = std::string_view(text_).substr(start);
    if (!office_formats::has_right_to_left(line)) return;
    std::vector<office_formats::DrawnRun> drawn;
    for (const Run& run : runs_) {
      // An earlier run can have counted a trailing space that line_break has since removed, hence
      // the clamping to the present length.
      const std::size_t to = std::min(run.to, text_.size());
      const std::size_t from = std::min(run.from, to);
      drawn.push_back({std::string_view(text_).substr(from, to - from), run.begin, run.end, run.height});
    }
    const std::string ordered = office_formats::runs_left_to_right(drawn);
    // Keeps chars_ in step with the text in case the ordered line has another length. line and the
    // views in drawn point into text_, so they must not be used after the replace.
    chars_ = chars_ - base::utf8_scalar_count(line) + base::utf8_scalar_count(ordered);
    text_.replace(start, std::string::npos, ordered);
  }
  void put(char32_t ch) {
    if (full()) return;
    base::append_utf8(text_, ch);
    ++chars_;
  }

  std::size_t room_;
  std::size_t chars_ = 0;
  std::string text_;
  Run run_;  // being drawn
  std::array<double, 2> run_direction_{};
  std::array<double, 2> run_end_{};
  std::vector<Run> runs_;  // the line's runs before it, once it has more than one
  bool have_last_ = false;
  std::array<double, 2> last_end_{};
  double last_height_ = 0;
};

// The fonts of a document by object, built once for all its pages.
using FontCache = std::map<QPDFObjGen, std::shared_ptr<const FontMap>>;

// Interprets one page's content together with the forms it draws. The output, limits, budget,
// operator count and font cache are references and must outlive the walker.
class ContentWalker {
 public:
  ContentWalker(PageText& out, const office_formats::TextLimits& limits, office_formats::InflateBudget& budget,
                std::size_t& operators, FontCache& fonts)
      : out_(out), limits_(limits), budget_(budget), operators_(operators), fonts_(fonts) {}

  // Draws one content (a page's) with these resources.
  void draw(std::string_view content, QPDFObjectHandle resources, const Matrix& ctm) {
    // frames_ points at locals, and state_.font may point into this frame's fonts. Neither is
    // reset when run throws, and the font pointer stays even after a normal end, so a walker draws
    // one page and is then dropped.
    Frame frame{resources, 0};
    frames_.push_back(&frame);
    state_.ctm = ctm;
    run(content);
    frames_.pop_back();
  }

 private:
  // The operations of one content, until the text is full or the document's operators are spent.
  void run(std::string_view content) {
    ContentLexer lexer(content);
    std::string op;
    std::vector<ContentOperand> operands;
    // The counter goes up for forms as well as pages. Once it passes the limit, the enclosing
    // contents stop at their own next test, and later pages run no operators.
    while (!out_.full() && ++operators_ <= kMaxOperators && lexer.next(op, operands)) {
      operands_ = &operands;
      operate(op);
    }
  }

  // A content being run: the resources its names refer to and its nesting depth, 0 for the page.
  // Fonts are kept by name per frame because a form may use the same name for another font.
  struct Frame {
    QPDFObjectHandle resources;
    int depth = 0;
    std::map<std::string, std::shared_ptr<const FontMap>> fonts;
  };

  std::optional<double> operand(std::size_t i) const {
    return i < operands_->size() ? number((*operands_)[i]) : std::nullopt;
  }

  void operate(const std::string& op) {
    if (op == "q") {
      if (stack_.size() < kMaxStateDepth) stack_.push_back(state_);
    } else if (op == "Q") {
      if (!stack_.empty()) {
        state_ = stack_.back();
        stack_.pop_back();
      }
    } else if (op == "cm") {
      if (const auto m = matrix_of(*operands_)) state_.ctm = m->times(state_.ctm);
    } else if (op == "BT") {
      text_matrix_ = line_matrix_ = Matrix{};
    } else if (op == "Tf") {
      // A first operand that is not a name leaves no font, so the strings after it neither show
      // text nor move the pen; an unreadable size becomes 0.
      if (operands_->size() == 2) {
        state_.font = (*operands_)[0].kind == ContentOperand::Kind::Name ? font((*operands_)[0].text) : nullptr;
        state_.size = operand(1).value_or(0);
      }
    } else if (op == "Tc") {
      state_.char_space = operand(0).value_or(state_.char_space);
    } else if (op == "Tw") {
      state_.word_space = operand(0).value_or(state_.word_space);
    } else if (op == "Tz") {
      // The operand is a percentage: Tz 50 gives 0.5. Without a readable one, the present scale
      // goes in times 100 and comes out unchanged.
      state_.scale = operand(0).value_or(state_.scale * 100) / 100;
    } else if (op == "TL") {
      state_.leading = operand(0).value_or(state_.leading);
    } else if (op == "Ts") {
      state_.rise = operand(0).value_or(state_.rise);
    } else if (op == "Td" || op == "TD") {
      const auto tx = operand(0);
      const auto ty = operand(1);
      if (tx && ty) {
        // TD also sets the line distance: 0 -14 TD stores a leading of 14, and a later T* then
        // moves down by 14 again.
        if (op == "TD") state_.leading = -*ty;
        move_line(*tx, *ty);
      }
    } else if (op == "Tm") {
      if (const auto m = matrix_of(*operands_)) text_matrix_ = line_matrix_ = *m;
    } else if (op == "T*") {
      move_line(0, -state_.leading);
    } else if (op == "Tj") {
      if (!operands_->empty()) show(operands_->back());
    } else if (op == "'") {
      move_line(0, -state_.leading);
      if (!operands_->empty()) show(operands_->back());
    } else if (op == "\"") {
      if (operands_->size() == 3) {
        // The operands are word spacing, character spacing and string, in that order; both
        // spacings stay in force for later strings.
        state_.word_space = operand(0).value_or(state_.word_space);
        state_.char_space = operand(1).value_or(state_.char_space);
        move_line(0, -state_.leading);
        show((*operands_)[2]);
      }
    } else if (op == "TJ") {
      if (!operands_->empty() && operands_->back().kind == ContentOperand::Kind::Array) {
        for (const ContentOperand& item : operands_->back().items) {
          if (item.kind == ContentOperand::Kind::String) {
            show(item);
          } else if (const auto adjust = number(item)) {
            // Adjustments are thousandths of the font size, and positive ones pull back. At size
            // 12 with no further scaling, -250 moves the pen 3 ahead, past the 0.12 * 12 = 1.44 at
            // which PageText puts a space; -100 moves it 1.2 and joins the glyphs.
            advance(-*adjust / 1000 * state_.size * state_.scale);
          }
        }
      }
    } else if (op == "Do") {
      if (!operands_->empty() && operands_->back().kind == ContentOperand::Kind::Name) {
        draw_form(operands_->back().text);
      }
    }
  }

  void move_line(double tx, double ty) {
    // Counts from the start of the current line, not from the pen: after BT, 50 700 Td and some
    // text, 0 -14 Td leads to (50, 686).
    line_matrix_ = Matrix{1, 0, 0, 1, tx, ty}.times(line_matrix_);
    text_matrix_ = line_matrix_;
  }
  void advance(double tx) { text_matrix_ = Matrix{1, 0, 0, 1, tx, 0}.times(text_matrix_); }

  void show(const ContentOperand& string) {
    if (string.kind != ContentOperand::Kind::String || state_.font == nullptr) return;
    for (const office_formats::Glyph& glyph : state_.font->glyphs(string.text)) {
      const Matrix device = text_matrix_.times(state_.ctm);
      // Half an em at size 12 with character spacing 1 gives 0.5 * 12 + 1 = 7. As the spacing is
      // part of the glyph's end, evenly spaced-out letters leave no gap that PageText would turn
      // into spaces.
      const double width =
          (glyph.advance * state_.size + state_.char_space + (glyph.word_space ? state_.word_space : 0)) * state_.scale;
      const auto start = device.apply(0, state_.rise);
      const auto end = device.apply(width, state_.rise);
      // The direction is the text's x axis as it lies on the page, brought to length 1; a matrix
      // that collapses this axis falls back to level text.
      double dx = device.a;
      double dy = device.b;
      const double length = std::hypot(dx, dy);
      if (length > 0) {
        dx /= length;
        dy /= length;
      } else {
        dx = 1;
        dy = 0;
      }
      // The font size as seen on the page, taken along the text's y axis, so that PageText's
      // thresholds grow with any scaling in the matrices.
      const double height = std::abs(state_.size) * std::hypot(device.c, device.d);
      out_.glyph(glyph.text, start, end, {dx, dy}, height);
      advance(width);
    }
  }

  // Looks in the frame by name, then in the document's cache by object, and builds the map only if
  // both fail. A missing font is stored as null, so its name is looked up once per frame. The
  // pointer returned lives as long as the frame or the cache.
  const FontMap* font(const std::string& name) {
    Frame& frame = *frames_.back();
    if (auto found = frame.fonts.find(name); found != frame.fonts.end()) return found->second.get();
    QPDFObjectHandle font;
    if (frame.resources.isDictionary()) {
      QPDFObjectHandle fonts = frame.resources.getKey("/Font");
      if (fonts.isDictionary()) font = fonts.getKey("/" + name);
    }
    std::shared_ptr<const FontMap> map;
    if (font.isDictionary()) {
      const QPDFObjGen id = font.getObjGen();
      // Only indirect fonts go through the shared cache: direct objects have no number of their
      // own and would all be found under the same key.
      if (auto cached = font.isIndirect() ? fonts_.find(id) : fonts_.end(); cached != fonts_.end()) {
        map = cached->second;
      } else {
        map = std::make_shared<const FontMap>(FontMap::build(
            office_formats::pdf_font_spec(font, limits_.part_cap, budget_, office_formats::FontProgram::ReadEncoding)));
        if (font.isIndirect()) fonts_.emplace(id, map);
      }
    }
    // A name the resources lack shows nothing, as no font can say what its codes mean.
    return frame.fonts.emplace(name, std::move(map)).first->second.get();
  }

  // Runs a form as if its content stood at this place. Its data is read again and charged to the
  // budget each time it is drawn; one that cannot be read is skipped.
  void draw_form(const std::string& name) {
    Frame& frame = *frames_.back();
    if (frame.depth >= kMaxFormDepth || !frame.resources.isDictionary()) return;
    QPDFObjectHandle xobjects = frame.resources.getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    QPDFObjectHandle form = xobjects.getKey("/" + name);
    if (!form.isStream() || pdf_name(form.getDict().getKey("/Subtype")) != "Form") return;
    const QPDFObjGen id = form.getObjGen();
    // Stops a form that draws itself, directly or through another one. The entry goes once the
    // form is finished, so drawing the same form twice in a row still works.
    if (open_forms_.contains(id)) return;
    const auto content = office_formats::pdf_stream_data(form, limits_.part_cap, budget_);
    if (!content) return;
    QPDFObjectHandle resources = form.getDict().getKey("/Resources");
    // A form without resources of its own finds its fonts and forms in those of the content that
    // draws it.
    if (!resources.isDictionary()) resources = frame.resources;
    Matrix ctm = state_.ctm;
    std::vector<QPDFObjectHandle> items;
    if (QPDFObjectHandle m = form.getDict().getKey("/Matrix"); m.isArray()) items = m.getArrayAsVector();
    // The form's matrix acts first, then the caller's; without a readable /Matrix, the caller's
    // stands alone.
    if (const auto m = matrix_of(items)) ctm = m->times(ctm);

    // The form runs in a state of its own; the caller's text object and operands go on after it.
    const TextState saved_state = state_;
    const Matrix saved_text = text_matrix_;
    const Matrix saved_line = line_matrix_;
    const std::vector<ContentOperand>* saved_operands = operands_;
    // With an empty stack of its own, a surplus Q in the form cannot take a state the caller
    // saved.
    std::vector<TextState> saved_stack = std::move(stack_);
    stack_.clear();
    open_forms_.insert(id);
    Frame inner{resources, frame.depth + 1};
    frames_.push_back(&inner);
    state_.ctm = ctm;
    run(*content);
    frames_.pop_back();
    open_forms_.erase(id);
    // Must happen before inner goes out of scope, since the form's state may hold a font that only
    // inner owns.
    state_ = saved_state;
    text_matrix_ = saved_text;
    line_matrix_ = saved_line;
    stack_ = std::move(saved_stack);
    operands_ = saved_operands;
  }

  PageText& out_;
  const office_formats::TextLimits& limits_;
  office_formats::InflateBudget& budget_;
  std::size_t& operators_;
  std::vector<Frame*> frames_;
  FontCache& fonts_;
  std::set<QPDFObjGen> open_forms_;
  TextState state_;
  std::vector<TextState> stack_;
  Matrix text_matrix_;
  Matrix line_matrix_;
  const std::vector<ContentOperand>* operands_ = nullptr;
};

}  // namespace

// Gives the pages' texts with form feeds between them. A failure to load the file or list its
// pages is an error; a failure inside one page costs at most the rest of that page.
base::Result<std::string> pdf_page_texts(std::string_view pdf, std::optional<PageRange> range,
                                         const office_formats::TextLimits& limits) {
  const auto failed = [](std::string_view error) {
    return base::fail("PDF-Textextraktion fehlgeschlagen: " + std::string(error));
  };
  auto loaded = office_formats::load_pdf(pdf);
  if (!loaded) return failed(loaded.error());
  QPDF& qpdf = (*loaded)->qpdf;
  office_formats::InflateBudget budget(limits.inflate_budget);
  office_formats::TextSink sink(limits.max_chars);
  try {
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(qpdf).getAllPages();
    std::size_t operators = 0;
    FontCache fonts;
    for (std::size_t i = 0; i < pages.size() && !sink.full(); ++i) {
      const std::uint64_t number = i + 1;
      // Written for skipped pages too, so that page n stays piece n. For pages 2 to 3 of 5 the
      // result is a form feed, page 2, a form feed, page 3 and a last form feed, written before
      // the loop ends at page 4.
      if (i > 0) sink.append("\f");
      if (range && number > range->last) break;
      if (range && number < range->first) continue;
      QPDFObjectHandle page = pages[i].getObjectHandle();
      const auto content = office_formats::pdf_page_content(page, limits.part_cap, budget);
      if (!content) continue;  // an unreadable content gives an empty page
      PageText text(limits.max_chars);
      ContentWalker walker(text, limits, budget, operators, fonts);
      try {
        // getAttribute also finds resources the page inherits from its ancestors in the page tree;
        // false leaves a shared dictionary uncopied.
        walker.draw(*content, pages[i].getAttribute("/Resources", false), Matrix{});
      } catch (const std::exception&) {
        // An object that cannot be read (a font, a form) keeps the text read before it.
      }
      sink.append(std::move(text).take());
    }
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  return std::move(sink).take();
}

// Splits at the form feeds and joins the chosen pieces with line feeds. There is at least one
// piece, as a text without a form feed is a single one.
std::string apply_page_range(std::string_view page_texts, std::optional<PageRange> range) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t cut = page_texts.find('\f', start);
    pieces.push_back(page_texts.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  std::size_t begin = 0;
  std::size_t end = pieces.size();
  if (range) {
    // Turns pages counted from 1 into a half-open span: 2 to 3 becomes begin 1, end 3. A first
    // page of 0 means the start, a last page past the end is clamped, and a span that is empty or
    // reversed gives an empty text.
    begin = range->first == 0 ? 0 : range->first - 1;
    end = static_cast<std::size_t>(std::min<std::uint64_t>(range->last, pieces.size()));
    if (begin >= end) return {};
  }
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) out += '\n';
    out += pieces[i];
  }
  return out;
}

base::Result<std::string> pdf_text(std::string_view pdf, std::optional<PageRange> range,
                                   const office_formats::TextLimits& limits) {
  auto texts = pdf_page_texts(pdf, range, limits);
  if (!texts) return texts;
  // The same range is right in both calls, because pdf_page_texts leaves the skipped pages as
  // empty pieces and does not renumber the others.
  return apply_page_range(*texts, range);
}

}  // namespace extraction
