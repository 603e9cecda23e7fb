#include "framework/json_index.h"

#include <gtest/gtest.h>

namespace framework {
namespace {

TEST(JsonIndexTest, RecordsTopLevelMemberTexts) {
  std::string text = R"( {"a" : [1, {"x":"}"}] , "b\u00e9":"s\"t", "a":null} )";
  auto index = JsonIndex::scan(text);
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->is_object());
  EXPECT_EQ(index->member("a"), "null");  // the last occurrence wins
  EXPECT_EQ(index->member("b\xC3\xA9"), R"("s\"t")");
  EXPECT_FALSE(index->member("x"));
  EXPECT_EQ(index->members().size(), 3u);
}

TEST(JsonIndexTest, AcceptsEveryKindOfValue) {
  for (const char* ok : {"{}", "[]", "0", "-0.5e+3", "\"\"", "true", "null", "[[[]],{}]", "\"\\ud83d\\ude00\""}) {
    EXPECT_TRUE(validate_json(ok)) << ok;
  }
}

TEST(JsonIndexTest, RefusesMalformedText) {
  const char* bad[] = {"", "{", "{\"a\"}", "{\"a\":}", "[1,]", "01", "1.", "-", "tru", "\"\\x\"", "\"a",
                       "{} x", "\"\\ud800\"", "\"\x01\"", "\"\xFF\"", "{\"a\":1,}", "[1 2]", "nul"};
  for (const char* b : bad) {
    std::string error;
    EXPECT_FALSE(validate_json(b, &error)) << b;
    EXPECT_FALSE(error.empty()) << b;
  }
}

TEST(JsonIndexTest, DeepNestingDoesNotOverflow) {
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  EXPECT_TRUE(validate_json(deep));
  deep.pop_back();
  EXPECT_FALSE(validate_json(deep));
}

}  // namespace
}  // namespace framework
