// The crash guard with a real helper process: answers and the job's own messages come back
// unchanged, a helper that dies or answers nothing becomes the guard's message.
#include "extraction/guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "extraction/eps.h"

namespace extract {
namespace {

// Built beside the tests (a dependency of this binary).
std::string helper() {
  const char* dir = std::getenv("AMBREL_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tests/extraction_guard_helper";
}

TEST(GuardParse, AnswersMessagesAndCrashes) {
  // Larger than a pipe's buffer both ways: neither side may wait on the other.
  std::string big(3'000'000, 'a');
  big.back() = 'z';
  auto reversed = guard_parse_with(helper(), {}, "Das Bild", "reverse", big);
  ASSERT_TRUE(reversed) << reversed.error();
  EXPECT_EQ(reversed->size(), big.size());
  EXPECT_EQ(reversed->front(), 'z');
  EXPECT_EQ(guard_parse_with(helper(), {}, "Das Bild", "reverse", "")->size(), 0u);

  auto refused = guard_parse_with(helper(), {}, "Das Bild", "refuse", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "abgelehnt: x");

  const std::string crashed = "Das Bild konnte nicht verarbeitet werden (beschädigt oder nicht unterstützt).";
  for (const char* job : {"crash", "quit", "no-such-job"}) {
    auto r = guard_parse_with(helper(), {}, "Das Bild", job, "x");
    ASSERT_FALSE(r) << job;
    EXPECT_EQ(r.error(), crashed) << job;
  }
}

TEST(Eps, RecognisedByExtensionOrHeader) {
  struct Case {
    std::string_view bytes;
    std::optional<std::string_view> ext;
    bool eps;
  };
  const Case cases[] = {
      {"", "eps", true},
      {"", "epsf", true},
      {"", "epsi", true},
      {"", "ps", true},
      {"", "EPS", false},
      {"%!PS-Adobe-3.0", std::nullopt, true},
      {"%!P", std::nullopt, false},
      {"\xC5\xD0\xD3\xC6rest", "bin", true},
      {"GIF89a", "gif", false},
  };
  for (const auto& c : cases) EXPECT_EQ(eps::is_eps(c.bytes, c.ext), c.eps) << c.bytes << " " << c.ext.value_or("-");
  auto preview = eps::decode_eps_preview("%!PS");
  ASSERT_FALSE(preview);
  EXPECT_NE(preview.error().find("EPS-Datei"), std::string::npos);
}

}  // namespace
}  // namespace extract
