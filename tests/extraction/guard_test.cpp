// The crash guard with a real helper process: answers and the job's own messages come back
// unchanged, a helper that dies or answers nothing becomes the guard's message.
#include "extraction/guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "extraction/eps.h"

namespace extract {
namespace {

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
