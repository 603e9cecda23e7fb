// The console buffers: what a posted batch leaves in them, how reads filter, and the key list.
#include "preview_inspect/preview_console.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <vector>

namespace preview_inspect {
namespace {

using nlohmann::json;

// Builds the JSON body a page posts. `top` tells a top-level document from a frame, which decides
// whether a new session resets the buffer.
std::string batch(const std::string& session, bool top, const std::string& url, const json& entries) {
  return json{{"session", session}, {"top", top}, {"url", url}, {"entries", entries}}.dump();
}

// `at` is a double so that tests can send fractions, negative values and values too large for an
// integer.
json entry(const std::string& level, const std::string& text, double at = 0) {
  return json{{"level", level}, {"text", text}, {"at", at}};
}

// Parsed in key order, so dumps show the order the report was written in.
nlohmann::ordered_json report(ConsoleBuffer& buffer, std::optional<std::string_view> level = std::nullopt,
                              std::optional<std::uint64_t> limit = std::nullopt) {
  return nlohmann::ordered_json::parse(report_json(buffer.read(level, limit)));
}

// A key is 1 to 64 ASCII letters, digits, hyphens or underscores; 64 characters pass and 65 do
// not. Whatever breaks the rule shares the "default" key. The two long keys are named strings
// because the table only holds views of them.
TEST(PreviewConsole, KeysOutsideTheirShapeReadAsDefault) {
  const std::string long_key(65, 'a');
  const std::string max_key(64, 'a');
  const std::pair<std::optional<std::string_view>, std::string> cases[] = {
      {std::nullopt, "default"}, {"", "default"},    {"tab-1_A", "tab-1_A"}, {"tab 1", "default"},
      {long_key, "default"},     {max_key, max_key}, {"tab.1", "default"},   {"täb", "default"},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(normalize_preview_key(key), expected) << key.value_or("<none>");
}

// äöü is six bytes but three characters, so a limit of 3 leaves it whole. The ellipsis comes on
// top of the limit: a cut text has one character more than the limit, and a limit of 0 gives the
// mark alone.
TEST(PreviewConsole, TruncationCountsScalarsNotBytes) {
  EXPECT_EQ(truncate_chars("äöü", 3), "äöü");
  EXPECT_EQ(truncate_chars("äöüß", 3), "äöü…");
  EXPECT_EQ(truncate_chars("", 0), "");
  EXPECT_EQ(truncate_chars("ab", 0), "…");
}

// Outer blanks go first, then token pairs in the query. A name without an equals sign is no token
// and stays, as does anything in the fragment. A URL with nothing left is unknown, not an empty
// string.
TEST(PreviewConsole, StoredUrlsLoseTheirNavigationTokenAndBlankness) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  http://127.0.0.1:5000/p?a=1&__zorv_nav=abc&b=2#x  ", "http://127.0.0.1:5000/p?a=1&b=2#x"},
      {"http://127.0.0.1:5000/p?__zorv_nav=abc", "http://127.0.0.1:5000/p"},
      {"http://127.0.0.1:5000/p?__zorv_nav&a=", "http://127.0.0.1:5000/p?__zorv_nav&a="},
      {"http://h/p?a=1&&__zorv_nav=1#q?__zorv_nav=2", "http://h/p?a=1&#q?__zorv_nav=2"},
      {" \t\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(stored_url(text), expected) << text;
  // 9 + 600 characters make 609, so the first 500 and the ellipsis are stored.
  const std::string long_url = "http://h/" + std::string(600, 'x');
  EXPECT_EQ(stored_url(long_url), long_url.substr(0, 500) + "…");
}

TEST(PreviewConsole, EntriesAreCleanedAsTheyAreRecorded) {
  ConsoleBuffer buffer;
  const std::string long_text(2500, 'x');
  // The fraction checks that times are cut to whole milliseconds: 12.7 is reported as 12.
  json e_source = entry("error", "Uncaught boom", 12.7);
  e_source["source"] = "http://h/app.js?__zorv_nav=deadbeef";
  e_source["line"] = 3;
  e_source["column"] = 9;
  buffer.ingest(batch("s1", true, "http://h/?__zorv_nav=abc",
                      json::array({entry("", "empty level"), entry("trace", "trace"), entry("Warn", "capital"),
                                   entry("debug", "dbg", -5), entry("warn", long_text), entry("log", ""),
                                   entry("info", "GET /x?__zorv_nav=0a1B2c&next=1 200"), e_source})));
  const auto r = report(buffer);
  // Eight entries are posted, but the one with empty text is not stored. The indexes below
  // therefore shift by one after the long warning.
  ASSERT_EQ(r["total"], 7);
  const auto& got = r["entries"];
  // Levels are matched exactly. An empty, unknown or capitalised one is stored as log, which is
  // also why "Warn" does not add to warningCount.
  EXPECT_EQ(got[0]["level"], "log");
  EXPECT_EQ(got[1]["level"], "log");
  EXPECT_EQ(got[2]["level"], "log");
  EXPECT_EQ(got[3]["level"], "debug");
  // A negative time is raised to 0.
  EXPECT_EQ(got[3]["atMs"], 0);
  EXPECT_EQ(got[4]["text"], std::string(2000, 'x') + "…");
  // Inside free text only the token's value is taken out and its name stays, unlike in the URL
  // fields, where the whole pair goes.
  EXPECT_EQ(got[5]["text"], "GET /x?__zorv_nav=&next=1 200");
  EXPECT_EQ(got[6].dump(),
            R"({"level":"error","text":"Uncaught boom","atMs":12,"source":"http://h/app.js","line":3,"column":9})");
  EXPECT_EQ(r["pageUrl"], "http://h/");
  EXPECT_EQ(r["errorCount"], 1);
  EXPECT_EQ(r["warningCount"], 1);
  // Index 2 is the position right after the opening brace and quote, so "entries" is the first
  // key.
  EXPECT_EQ(r.dump().find("entries"), 2U);  // the report's key order
  EXPECT_EQ(std::string(r.dump()).substr(r.dump().find("\"total\"")),
            R"("total":7,"dropped":0,"captured":true,"pageUrl":"http://h/","errorCount":1,"warningCount":1})");
}

// Converting a double that does not fit into an integer is undefined in C++, so 1e30 has to be
// capped at the largest 64-bit value before the conversion. 4294967296.9 is just above the 32-bit
// range and must come through as 4294967296.
TEST(PreviewConsole, AtMsSaturates) {
  ConsoleBuffer buffer;
  buffer.ingest(batch("s", true, "", json::array({entry("log", "a", 1e30), entry("log", "b", 4294967296.9)})));
  const auto r = report(buffer);
  EXPECT_EQ(r["entries"][0]["atMs"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r["entries"][1]["atMs"].get<std::uint64_t>(), 4294967296U);
  EXPECT_FALSE(r.contains("pageUrl"));  // an empty URL is unknown
}

// A session id not seen last, from a top-level document, means the page was loaded again, so the
// old lines and the dropped count go. Further batches of the same session add to the buffer: 300 +
// 1 gives 301.
TEST(PreviewConsole, NewTopLevelSessionResetsTheBuffer) {
  ConsoleBuffer buffer;
  json many = json::array();
  for (int i = 0; i < 300; ++i) many.push_back(entry("log", "old " + std::to_string(i)));
  buffer.ingest(batch("s1", true, "http://h/one", many));
  buffer.ingest(batch("s1", true, "http://h/changed", json::array({entry("log", "same session")})));
  auto r = report(buffer, std::nullopt, 500);
  EXPECT_EQ(r["total"], 301);
  EXPECT_EQ(r["pageUrl"], "http://h/one");  // the session's first batch names the page

  buffer.ingest(batch("s2", true, "http://h/two", json::array({entry("log", "new")})));
  r = report(buffer);
  EXPECT_EQ(r["total"], 1);
  EXPECT_EQ(r["dropped"], 0);
  EXPECT_EQ(r["entries"][0]["text"], "new");
  EXPECT_EQ(r["pageUrl"], "http://h/two");

  // The frame brings a session id of its own, yet its line joins the existing ones. It is marked
  // with frameUrl, which entries of the top-level page do not carry.
  buffer.ingest(batch("s3", false, "http://h/frame", json::array({entry("log", "from a frame")})));
  r = report(buffer);
  EXPECT_EQ(r["total"], 2);  // frames never reset
  EXPECT_EQ(r["entries"][1]["frameUrl"], "http://h/frame");
  EXPECT_FALSE(r["entries"][0].contains("frameUrl"));
}

// A frame can report before its page does. Its line is kept and the buffer counts as captured, but
// the page address stays unknown because a frame's URL is not the page's.
TEST(PreviewConsole, FrameBatchFirstSetsTheSessionButNoPage) {
  ConsoleBuffer buffer;
  EXPECT_FALSE(report(buffer)["captured"]);
  buffer.ingest(batch("f", false, "http://h/inner?__zorv_nav=1", json::array({entry("warn", "w")})));
  const auto r = report(buffer);
  EXPECT_TRUE(r["captured"]);
  EXPECT_FALSE(r.contains("pageUrl"));
  EXPECT_EQ(r["entries"][0]["frameUrl"], "http://h/inner");
  // The top-level document of another session still takes over.
  buffer.ingest(batch("t", true, "http://h/", json::array()));
  // The batch has no entries, so a total of 0 shows that the frame's line was cleared by the reset
  // and not merely outnumbered.
  EXPECT_EQ(report(buffer)["total"], 0);
}

// The 501st line pushes out line "0" and adds one to the dropped count. The limit of 1000 is more
// than the buffer holds, so the read returns all 500.
TEST(PreviewConsole, RingKeepsTheNewest500) {
  ConsoleBuffer buffer;
  json many = json::array();
  for (int i = 0; i < 501; ++i) many.push_back(entry("log", std::to_string(i)));
  buffer.ingest(batch("s", true, "", many));
  const auto r = report(buffer, std::nullopt, 1000);
  EXPECT_EQ(r["total"], 500);
  EXPECT_EQ(r["dropped"], 1);
  EXPECT_EQ(r["entries"].size(), 500U);
  EXPECT_EQ(r["entries"][0]["text"], "1");
  EXPECT_EQ(r["entries"][499]["text"], "500");
}

// A body is taken whole or not at all: one bad field refuses the batch before anything in the
// buffer changes. Such bodies do not raise the dropped count, whereas one over the size limit
// does.
TEST(PreviewConsole, BodiesThatAreNoBatchAreDropped) {
  ConsoleBuffer buffer;
  buffer.ingest(batch("s", true, "http://h/", json::array({entry("log", "kept")})));
  // The two bytes taken off make room for the "{}" put in front later, so the body is exactly one
  // byte over the limit.
  const std::string oversized_tail(kMaxBatchBytes + 1 - 2, ' ');
  const std::string bodies[] = {
      "",
      "not json",
      "[]",
      R"({"top":true,"entries":[{"text":"no session"}]})",
      R"({"session":7,"entries":[{"text":"session not text"}]})",
      R"({"session":"x","top":"yes","entries":[{"text":"top not bool"}]})",
      R"({"session":"x","entries":[{"text":"bad line","line":-1}]})",
      R"({"session":"x","entries":[{"text":"bad column","column":1.5}]})",
      R"({"session":"x","entries":[{"text":5}]})",
      R"({"session":"x","entries":{"text":"not a list"}})",
      R"({"session":"x","entries":[{"text":"lone \ud800 surrogate"}]})",
  };
  for (const auto& body : bodies) buffer.ingest(body);
  auto r = report(buffer);
  EXPECT_EQ(r["total"], 1);
  EXPECT_EQ(r["dropped"], 0);
  EXPECT_EQ(r["pageUrl"], "http://h/");

  buffer.ingest("{}" + oversized_tail);  // 4 MiB + 1
  r = report(buffer);
  EXPECT_EQ(r["total"], 1);
  EXPECT_EQ(r["dropped"], 1);

  // Exactly 4 MiB is still read; unknown keys and null optionals are fine.
  std::string body = R"({"session":"s","extra":1,"entries":[{"text":"fits","source":null,"line":null}]})";
  // Blanks after the closing brace are legal JSON, so the padding changes the size and not the
  // content. The session is the one already known, so the line is added to "kept" and the total
  // becomes 2.
  body.append(kMaxBatchBytes - body.size(), ' ');
  buffer.ingest(body);
  EXPECT_EQ(report(buffer)["total"], 2);
}

// debug and log share the lowest rank, followed by info, warn and error; a read returns the asked
// rank and those above it. An unknown or capitalised level filters nothing. The totals describe
// the whole buffer whatever the filter, so they stay the same in each round.
TEST(PreviewConsole, ReadsFilterByRankAndLimit) {
  ConsoleBuffer buffer;
  buffer.ingest(batch("s", true, "",
                      json::array({entry("debug", "d"), entry("log", "l"), entry("info", "i"), entry("warn", "w"),
                                   entry("error", "e"), entry("log", "l2")})));
  // Joins the texts in order, so one comparison covers both which entries came back and their
  // sequence.
  const auto texts = [](const nlohmann::ordered_json& r) {
    std::string out;
    for (const auto& e : r["entries"]) out += e["text"].get<std::string>() + ",";
    return out;
  };
  const std::pair<std::optional<std::string_view>, std::string> levels[] = {
      {std::nullopt, "d,l,i,w,e,l2,"},
      {"debug", "d,l,i,w,e,l2,"},
      {"log", "d,l,i,w,e,l2,"},
      {"info", "i,w,e,"},
      {"warn", "w,e,"},
      {"error", "e,"},
      {"Warn", "d,l,i,w,e,l2,"},
      {"nope", "d,l,i,w,e,l2,"},
  };
  for (const auto& [level, expected] : levels) {
    const auto r = report(buffer, level);
    EXPECT_EQ(texts(r), expected) << level.value_or("<none>");
    EXPECT_EQ(r["total"], 6);
    EXPECT_EQ(r["errorCount"], 1);
    EXPECT_EQ(r["warningCount"], 1);
  }
  // A limit of 0 is treated as 1. The limit applies after the level filter and keeps the newest:
  // for warn the candidates are w and e, and a limit of 1 leaves e.
  EXPECT_EQ(texts(report(buffer, std::nullopt, 0)), "l2,");
  EXPECT_EQ(texts(report(buffer, std::nullopt, 2)), "e,l2,");
  EXPECT_EQ(texts(report(buffer, "warn", 1)), "e,");

  json many = json::array();
  for (int i = 0; i < 500; ++i) many.push_back(entry("log", "x"));
  buffer.ingest(batch("s", true, "", many));
  // Without a limit a read returns the newest 100; a larger request is bounded by the 500 lines
  // the buffer holds.
  EXPECT_EQ(report(buffer)["entries"].size(), 100U);
  EXPECT_EQ(report(buffer, std::nullopt, 1000)["entries"].size(), 500U);
}

TEST(PreviewConsole, ClearForgetsTheSession) {
  ConsoleBuffer buffer;
  buffer.ingest(batch("s", true, "http://h/", json::array({entry("log", "a")})));
  buffer.clear();
  auto r = report(buffer);
  // The whole text is compared so that it also shows pageUrl being left out, not written as null.
  EXPECT_EQ(r.dump(), R"({"entries":[],"total":0,"dropped":0,"captured":false,"errorCount":0,"warningCount":0})");
  // The same session announced again counts as new, so its page is known again.
  buffer.ingest(batch("s", true, "http://h/", json::array()));
  r = report(buffer);
  EXPECT_TRUE(r["captured"]);
  EXPECT_EQ(r["pageUrl"], "http://h/");
}

TEST(PreviewConsole, KeyListKeepsTwelveMostRecentlyUsed) {
  PreviewConsoleState state;
  // Holding the pointers keeps evicted buffers alive, so a new buffer cannot reuse an old address
  // and the comparisons below stay meaningful.
  std::vector<std::shared_ptr<ConsoleBuffer>> held;
  for (int i = 0; i < 12; ++i) held.push_back(state.buffer("k" + std::to_string(i)));
  held[0]->ingest(batch("s", true, "", json::array({entry("log", "k0 line")})));
  EXPECT_EQ(state.buffer("k0"), held[0]);   // a use moves k0 to the recent end
  EXPECT_NE(state.buffer("k12"), nullptr);  // thirteenth key: k1, the least recently used, goes
  EXPECT_EQ(state.buffer("k0"), held[0]);
  // Each lookup is also a use. After the loop k12 is the oldest, followed by k0 and k2 to k11,
  // which is why asking for k1 next evicts k12.
  for (int i = 2; i < 12; ++i) EXPECT_EQ(state.buffer("k" + std::to_string(i)), held[i]) << i;
  const auto fresh = state.buffer("k1");  // evicts k12 now
  EXPECT_NE(fresh, held[1]);
  // A holder of an evicted buffer keeps filling it; reads of its key see the new one.
  held[1]->ingest(batch("s", true, "", json::array({entry("log", "still")})));
  EXPECT_EQ(report(*held[1])["total"], 1);
  EXPECT_EQ(report(*fresh)["total"], 0);
  // The line put into k0 at the start is still there, so being used and outliving two evictions
  // did not replace its buffer.
  EXPECT_EQ(report(*state.buffer("k0"))["total"], 1);
}

}  // namespace
}  // namespace preview_inspect
