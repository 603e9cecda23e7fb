// Drawn lines into reading order.
#include "office_formats/visual_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace office_formats {
namespace {

TEST(VisualOrder, LinesComeInReadingOrder) {
  struct Case {
    std::string drawn;  // the characters left to right as they lie on the page
    std::string read;
  };
  const Case cases[] = {
      {"Grüße aus Köln – 3 × 4\n\nzweite Zeile\n", "Grüße aus Köln – 3 × 4\n\nzweite Zeile\n"},
      {"םלוע םולש", "שלום עולם"},
      {"ةليمج ةغل ةيبرعلا", "العربية لغة جميلة"},
      {"انه ١٢٣ ددعلا", "العدد ١٢٣ هنا"},
      {"40 ךותמ 12 דומע", "עמוד 12 מתוך 40"},
      {"03-1234567 ןופלט", "טלפון 03-1234567"},
      {".ח\"ש 100 :ריחמ", "מחיר: 100 ש\"ח."},
      {"Hello םולש world 123", "Hello שלום world 123"},
      {"הרבח איה Google", "Google היא חברה"},
      // As many strong characters each way: the whole text's majority decides.
      {"םלוע םולש\nab דג", "שלום עולם\nגד ab"},
      {"hello world\nab דג", "hello world\nab גד"},
      {"Zeile eins\nםולש\nZeile drei", "Zeile eins\nשלום\nZeile drei"},
      {"\xFF םולש", "שלום \uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(lines_in_reading_order(c.drawn), c.read) << c.drawn;
}

TEST(VisualOrder, RunsGoLeftToRightWithTheirGaps) {
  struct Case {
    std::vector<DrawnRun> runs;  // in the order they were drawn
    std::string line;
  };
  const Case cases[] = {
      {{{"הסרג", 300, 324, 12}, {"2.5", 270, 288, 12}, {"לש", 250, 262, 12}, {"Linux", 200, 230, 12}},
       "Linux לש 2.5 הסרג"},
      {{{"cd", 20, 30, 12}, {"ab", 10, 20, 12}}, "abcd"},
      {{{" y ", 40, 50, 12}, {"x ", 10, 20, 12}}, "x y"},
      {{{"b", 21, 30, 12}, {"a", 10, 20, 12}}, "ab"},
      {{{"b", 22, 30, 12}, {"a", 10, 20, 12}}, "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(runs_left_to_right(c.runs), c.line) << c.line;
  EXPECT_TRUE(has_right_to_left("abc ש"));
  EXPECT_FALSE(has_right_to_left("abc – 123 ٣"));
}

}  // namespace
}  // namespace office_formats
