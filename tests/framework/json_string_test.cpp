#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "framework/ipc.h"

namespace {

using namespace std::string_literals;

// Invalid UTF-8 becomes U+FFFD, one per maximal subpart, the same bytes nlohmann's replacing
// writer gave.
TEST(FrameworkJsonString, ReplacesInvalidUtf8) {
  const std::string cases[] = {
      "ok",
      "a\xff"
      "b",
      "\xc3",  // cut inside a sequence at the end
      "\xe2\x82"
      "A",                  // cut inside a sequence before ASCII
      "\xe0\x80\x80",       // overlong
      "\xed\xa0\x80",       // surrogate
      "\xf4\x90\x80\x80",   // above U+10FFFF
      "\xc0\xaf\"\n",       // overlong slash, then escapes
      "\xf0\x9f\x98",       // four-byte form cut short
      "\x80\x80 \xc3\xa4",  // stray continuation bytes, then valid text
      "\x7f\u2028\x01"s,
  };
  for (const auto& text : cases) {
    const auto want = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(framework::json_string(text), want) << want;
  }
  EXPECT_EQ(framework::json_string("a\xff"
                                   "b"),
            "\"a\xef\xbf\xbd"
            "b\"");
}

}  // namespace
