/*
 * Runs write_large, read_large and delete_large against an in-memory MemoryStore and checks both
 * the values read back and the raw items left behind. A value of up to 1200 UTF-16 units stays in
 * the account's main item; a longer one is cut into items named account#n or account#generation#n,
 * and the main item becomes a header, "pieces:count" or "pieces:generation:count". The order of
 * the store's calls matters, because a write that fails halfway must leave the old value readable.
 */
#include "model_access/internal/credential_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/model_access/memory_store.h"

namespace {

using model_access::delete_large;
using model_access::piece_header;
using model_access::read_large;
using model_access::write_large;
using model_access_test::MemoryStore;
using Names = std::vector<std::string>;

constexpr const char* kAccount = "vizari-cli-org:api-key";
const std::string kIncomplete = "vizari_cli_access_invalid: Die gespeicherten Zugangsdaten sind unvollständig";

std::string read_back(MemoryStore& store) {
  auto value = read_large(store, kAccount);
  EXPECT_TRUE(value) << value.error();
  EXPECT_TRUE(value && *value);
  return value && *value ? **value : std::string("<none>");
}

TEST(PieceHeader, Table) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> header;
  };
  // A single number is the count, with generation 0; of two numbers the generation comes first, so
  // "pieces:3:2" is generation 3 with 2 pieces. The count must lie in 1 to 128, while the
  // generation may use the full 64 bits. A leading plus is accepted; a minus, a blank or a third
  // number is not.
  const Case cases[] = {
      {"pieces:1", {{0, 1}}},
      {"pieces:128", {{0, 128}}},
      {"pieces:3:2", {{3, 2}}},
      {"pieces:+2", {{0, 2}}},
      {"pieces:+1:+4", {{1, 4}}},
      {"pieces:0:1", {{0, 1}}},
      {"pieces:18446744073709551615:1", {{18446744073709551615ull, 1}}},
      {"pieces:0", {}},
      {"pieces:129", {}},
      {"pieces:", {}},
      {"pieces:x", {}},
      {"pieces::2", {}},
      {"pieces:1:", {}},
      {"pieces:+", {}},
      {"pieces:-1", {}},
      {"pieces: 2", {}},
      {"pieces:1:2:3", {}},
      {"pieces:18446744073709551616:1", {}},
      {"Pieces:2", {}},
      {"pieces2", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto header = piece_header(c.text);
    ASSERT_EQ(header.has_value(), c.header.has_value()) << c.text;
    if (header) {
      EXPECT_EQ(header->generation, c.header->first) << c.text;
      EXPECT_EQ(header->count, c.header->second) << c.text;
    }
  }
}

TEST(LargeValues, UpTo1200UnitsStayInTheMainItemAndOneMoreSplits) {
  MemoryStore store;
  ASSERT_TRUE(write_large(store, kAccount, std::string(1200, 'a')));
  EXPECT_EQ(store.names(), Names{kAccount});
  EXPECT_EQ(store.items[kAccount], std::string(1200, 'a'));

  MemoryStore split;
  const std::string value = std::string(1200, 'a') + "b";
  ASSERT_TRUE(write_large(split, kAccount, value));
  EXPECT_EQ(split.items[kAccount], "pieces:2");
  EXPECT_EQ(split.items[std::string(kAccount) + "#0"], std::string(1200, 'a'));
  EXPECT_EQ(split.items[std::string(kAccount) + "#1"], "b");
  EXPECT_EQ(read_back(split), value);
}

TEST(LargeValues, UnitsAreUtf16AndNoPieceEndsInsideACharacter) {
  // "ä" is one unit in two bytes; "😀" is two units: at 1199 units it does not fit and moves on.
  MemoryStore store;
  // The value has 1199 + 2 + 1 = 1202 units. A cut at 1200 would split the surrogate pair, so the
  // first piece ends one unit short and the second holds three units in six bytes.
  const std::string value = std::string(1199, 'a') + "😀" + "ä";
  ASSERT_TRUE(write_large(store, kAccount, value));
  EXPECT_EQ(store.items[kAccount], "pieces:2");
  EXPECT_EQ(store.items[std::string(kAccount) + "#0"], std::string(1199, 'a'));
  EXPECT_EQ(store.items[std::string(kAccount) + "#1"], "😀ä");
  EXPECT_EQ(read_back(store), value);

  MemoryStore umlauts;  // 1200 two-byte characters are 1200 units: one item
  std::string wide;
  for (int i = 0; i < 1200; ++i) wide += "ä";
  ASSERT_TRUE(write_large(umlauts, kAccount, wide));
  EXPECT_EQ(umlauts.names(), Names{kAccount});
}

TEST(LargeValues, RewritesUseTheNextGenerationAndDropTheOldPieces) {
  MemoryStore store;
  ASSERT_TRUE(write_large(store, kAccount, std::string(1201, 'a')));
  // Forgets the calls of the first write; its "set" of the main item would otherwise be the one
  // found below, and the order checks would compare the wrong calls.
  store.calls.clear();
  ASSERT_TRUE(write_large(store, kAccount, std::string(2500, 'b')));
  // 2500 units make pieces of 1200, 1200 and 100, written as generation 1 beside the pieces of
  // generation 0.
  EXPECT_EQ(store.items[kAccount], "pieces:1:3");
  const std::string a = kAccount;
  EXPECT_EQ(store.names(), (Names{a, a + "#1#0", a + "#1#1", a + "#1#2"}));
  // The new pieces come before the header that names them; the old ones go after it.
  const auto& calls = store.calls;
  const auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  EXPECT_LT(at("set " + a + "#1#2"), at("set " + a));
  EXPECT_LT(at("set " + a), at("delete " + a + "#0"));
  EXPECT_EQ(read_back(store), std::string(2500, 'b'));

  ASSERT_TRUE(write_large(store, kAccount, std::string(1300, 'c')));
  EXPECT_EQ(store.items[kAccount], "pieces:2:2");
  EXPECT_EQ(store.names(), (Names{a, a + "#2#0", a + "#2#1"}));

  // A short value replaces the header; the next split starts again at generation 0.
  ASSERT_TRUE(write_large(store, kAccount, "short"));
  EXPECT_EQ(store.names(), Names{a});
  ASSERT_TRUE(write_large(store, kAccount, std::string(1201, 'd')));
  EXPECT_EQ(store.items[kAccount], "pieces:2");
}

TEST(LargeValues, TooManyPiecesFailsAndKeepsTheOldValue) {
  MemoryStore store;
  ASSERT_TRUE(write_large(store, kAccount, "old"));
  // 128 pieces of 1200 units are the largest value that fits; one more unit would need piece 129,
  // which no header may name.
  ASSERT_TRUE(write_large(store, kAccount, std::string(128 * 1200, 'x')));
  // Going back to a short value removes the 128 pieces, so the name check at the end shows that
  // the refused write left nothing behind.
  ASSERT_TRUE(write_large(store, kAccount, "old"));
  auto written = write_large(store, kAccount, std::string(128 * 1200 + 1, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "vizari_cli_access_invalid: Die Zugangsdaten sind zu groß");
  EXPECT_EQ(read_back(store), "old");
  EXPECT_EQ(store.names(), Names{kAccount});
}

TEST(LargeValues, AValueThatLooksLikeAHeaderReadsBackAsItself) {
  // The prefix alone forces a split, whether or not the rest is a valid header. The main item then
  // says "pieces:1" and the value itself lies in a piece, so a reader cannot take it for a header.
  for (const std::string value : {"pieces:7", "pieces:", "pieces:1:1", "pieces:x"}) {
    MemoryStore store;
    ASSERT_TRUE(write_large(store, kAccount, value));
    EXPECT_EQ(read_back(store), value) << value;
    EXPECT_EQ(store.items[kAccount], "pieces:1") << value;
    ASSERT_TRUE(delete_large(store, kAccount));
    EXPECT_TRUE(store.items.empty()) << value;
  }
}

TEST(LargeValues, BrokenHeadersFailToReadAndDeleteOnlyTheMainItem) {
  for (const std::string text : {"pieces:0", "pieces:129", "pieces:a", "pieces::2", "pieces:"}) {
    MemoryStore store;
    store.items[kAccount] = text;
    // An unreadable header does not say which pieces belong to it, so deleting leaves this item
    // alone and still succeeds.
    store.items[std::string(kAccount) + "#0"] = "kept";
    auto value = read_large(store, kAccount);
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error(), kIncomplete) << text;
    ASSERT_TRUE(delete_large(store, kAccount)) << text;
    EXPECT_EQ(store.names(), Names{std::string(kAccount) + "#0"}) << text;
  }
  MemoryStore missing_piece;
  // The header is valid but piece 1 is absent: reading must fail rather than return the shortened
  // value "a".
  missing_piece.items[kAccount] = "pieces:2";
  missing_piece.items[std::string(kAccount) + "#0"] = "a";
  auto value = read_large(missing_piece, kAccount);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), kIncomplete);
}

TEST(LargeValues, FailuresOfTheKeyringPassThroughAndLeaveTheOldValue) {
  const std::string a = kAccount;
  MemoryStore store;
  ASSERT_TRUE(write_large(store, kAccount, std::string(1201, 'a')));
  // The second new piece fails: the first is taken back, the header still names generation 0.
  store.fail_on = a + "#1#1";
  auto written = write_large(store, kAccount, std::string(1300, 'b'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "keyring down");
  store.fail_on.clear();
  EXPECT_EQ(store.names(), (Names{a, a + "#0", a + "#1"}));
  EXPECT_EQ(read_back(store), std::string(1201, 'a'));

  // Reading and deleting both depend on the main item, so its failure comes back with the
  // keyring's own text.
  store.fail_on = a;
  EXPECT_EQ(read_large(store, kAccount).error(), "keyring down");
  EXPECT_EQ(delete_large(store, kAccount).error(), "keyring down");

  // Nothing stored is no error: deleting succeeds, and reading succeeds with an empty optional.
  MemoryStore empty;
  EXPECT_TRUE(delete_large(empty, kAccount));
  auto nothing = read_large(empty, kAccount);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

}  // namespace
