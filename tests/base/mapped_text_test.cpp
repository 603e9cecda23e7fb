#include "base/mapped_text.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(MappedTextTest, GrowsWithoutLosingWhatItHolds) {
  MappedText text;
  std::string want;
  for (int i = 0; i < 200'000; ++i) {
    std::string part = std::to_string(i) + ",";
    ASSERT_TRUE(text.append(part));
    want += part;
  }
  EXPECT_EQ(text.view(), want);
  ASSERT_TRUE(text.append(""));
  EXPECT_EQ(text.size(), want.size());
}

TEST(MappedTextTest, DiscardGivesBackOnlyWholePagesInsideThePart) {
  const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  MappedText text;
  ASSERT_TRUE(text.append(std::string(page * 8, 'x')));
  // From the middle of page 1 to the middle of page 5: pages 2, 3 and 4 go.
  text.discard(text.view().substr(page + page / 2, page * 4));
  std::string_view v = text.view();
  for (std::size_t i = 0; i < v.size(); ++i) {
    const bool gone = i >= page * 2 && i < page * 5;
    ASSERT_EQ(v[i], gone ? '\0' : 'x') << "byte " << i;
  }
  // A part of less than a page, or one from elsewhere, changes nothing.
  text.discard(text.view().substr(page * 6 + 1, page - 2));
  std::string other(page * 4, 'y');
  text.discard(other);
  EXPECT_EQ(text.view().substr(page * 5), std::string(page * 3, 'x'));
}

}  // namespace
}  // namespace base
