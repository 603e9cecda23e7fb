// The session-metadata file through the store's own functions on real files.
#include "agent_cli/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_cli/vizari_cli.h"
#include "base/temp_home.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using agent_cli::SessionMeta;
using agent_cli::StoredSession;
using test_support::read_file;
using test_support::write_file;

// One id is in lower case and the other in upper case, so the comparisons of the file's text also
// show that an id is stored as it was given.
constexpr const char* kIdA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kIdB = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

class SessionStore : public ::testing::Test {
 protected:
  // The "data" folder is not created by the fixture, so the first store into a new place has to
  // make it.
  fs::path path() const { return dir_.path() / "data" / "vizari-cli-sessions.json"; }
  // Each request passes the same check a caller would make before it is stored. A failed ASSERT
  // leaves only this helper, not the test that called it.
  void store(std::vector<std::string> keys, const std::string& id, std::optional<SessionMeta> meta = {}) {
    ASSERT_TRUE(agent_cli::check_store_request(id, keys, meta));
    auto stored = agent_cli::store_session(state_, path(), keys, id, meta);
    ASSERT_TRUE(stored) << stored.error();
  }
  // Reads the file anew for each question, so the answer comes from what was really written and
  // not from state_.
  std::optional<StoredSession> lookup(std::vector<std::string> keys) {
    auto rows = agent_cli::read_session_store(path());
    const auto* row = agent_cli::find_session(rows, keys);
    // find_session points into rows, which is gone when this function returns, so the row is
    // copied out.
    return row ? std::optional(*row) : std::nullopt;
  }

  base::TempDir dir_;
  agent_cli::VizariCliState state_;
};

// The keys are tried in the order given: "x" has no row, so "b" answers. An empty list of keys
// finds nothing.
TEST_F(SessionStore, KeysAreAnOrderOfPreferenceAndTheNewestRowWins) {
  store({"a", "b"}, kIdA);
  EXPECT_EQ(lookup({"x", "b"})->key, "b");
  EXPECT_EQ(lookup({"b"})->sessionId, kIdA);
  EXPECT_FALSE(lookup({"x"}));
  EXPECT_FALSE(lookup({}));
  // Storing "a" again removes its old row and appends the new one, so the file goes from a, b to
  // b, a. Rows are thus ordered by age, with the newest last.
  store({"a"}, kIdB);
  EXPECT_EQ(lookup({"a", "b"})->sessionId, kIdB);
  EXPECT_EQ(read_file(path()),
            std::string(R"([{"key":"b","sessionId":")") + kIdA + R"("},{"key":"a","sessionId":")" + kIdB + R"("}])");
  // A new file is private, whatever the umask.
  EXPECT_EQ(test_support::mode_of(path()), 0600u);
  // The folder holds exactly one entry, so no temporary file is left beside the store.
  EXPECT_EQ(std::distance(fs::directory_iterator(path().parent_path()), fs::directory_iterator()), 1);
}

// A legacy row is a bare pair of key and id. Reading leaves it alone, but a store writes the whole
// file anew and turns every kept row into an object. The unset fields of meta are left out, and a
// row without meta gets no "meta" member at all.
TEST_F(SessionStore, ALegacyRowReadsWithoutMetaAndIsRewrittenAsAnObject) {
  write_file(path(), std::string(R"([["k",")") + kIdA + R"("]])");
  auto row = lookup({"k"});
  ASSERT_TRUE(row);
  EXPECT_EQ(agent_cli::to_json(*row), std::string(R"({"key":"k","sessionId":")") + kIdA + R"("})");
  SessionMeta meta;
  meta.product = "code";
  meta.pinVersion = "2.1.292";
  store({"z"}, kIdB, meta);
  EXPECT_EQ(read_file(path()), std::string(R"([{"key":"k","sessionId":")") + kIdA + R"("},{"key":"z","sessionId":")" +
                                   kIdB + R"(","meta":{"pinVersion":"2.1.292","product":"code"}}])");
}

// A row may be an object or an array, and so may its meta. Unknown members are passed over, but a
// repeated key at any depth, a known field of the wrong type or an array with too many entries
// costs the row. The rows around it are not affected.
TEST_F(SessionStore, RowsAreReadInEveryFormAndABadRowIsDroppedAlone) {
  const std::string a = kIdA;
  struct Case {
    std::string row;
    bool reads;
  } cases[] = {
      {R"({"key":"k","sessionId":")" + a + R"(","other":[1]})", true},
      {R"({"key":"k","sessionId":")" + a + R"(","meta":null})", true},
      {R"({"key":"k","sessionId":")" + a + R"(","meta":["v",null,"x"]})", true},
      {R"(["k",")" + a + R"(",{"model":"m","foo":1}])", true},
      {R"(["k",")" + a + R"(",null])", true},
      {R"({"key":"k","sessionId":"abc"})", true},  // kept, never answered
      {R"({"key":"k","key":"k","sessionId":")" + a + R"("})", false},
      {R"({"key":"k","sessionId":")" + a + R"(","meta":{"model":"m","model":"n"}})", false},
      {R"({"key":"k","sessionId":")" + a + R"(","meta":{"model":5}})", false},
      {R"({"key":"k","sessionId":")" + a + R"(","other":[{"x":{"b":1,"b":2}}]})", false},  // at any depth
      {R"({"key":"k","sessionId":")" + a + R"(","meta":["a","b","c","d","e","f"]})", false},
      {R"({"key":"k","sessionId":")" + a + R"(","meta":"m"})", false},
      {R"({"sessionId":")" + a + R"("})", false},
      {R"(["k",")" + a + R"(",{},4])", false},
      {R"(["k"])", false},
      {"7", false},
  };
  // Each row is put behind a good one, so two rows mean it was read and one means it was dropped.
  // Checking front() makes sure that it is the good row that survived.
  for (const auto& c : cases) {
    write_file(path(), R"([["good",")" + a + R"("],)" + c.row + "]");
    auto rows = agent_cli::read_session_store(path());
    EXPECT_EQ(rows.size(), c.reads ? 2u : 1u) << c.row;
    EXPECT_EQ(rows.front().key, "good") << c.row;
  }
  // In an array the meta fields go by position: pinVersion, then model, then accessKind. Null
  // leaves a field unset, and so does an array that ends early.
  write_file(path(), R"([["k",")" + a + R"(",["v",null,"x"]]])");
  auto rows = agent_cli::read_session_store(path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].meta->pinVersion, "v");
  EXPECT_FALSE(rows[0].meta->model);
  EXPECT_EQ(rows[0].meta->accessKind, "x");
}

// The store rewrites the file from the rows it could read, so the number disappears for good while
// the good row is carried over: one kept and one new make two.
TEST_F(SessionStore, OneGoodRowAndANumberKeepTheGoodRowThroughAStore) {
  write_file(path(), std::string(R"([{"key":"k","sessionId":")") + kIdA + R"("},5])");
  store({"n"}, kIdB);
  EXPECT_EQ(lookup({"k"})->sessionId, kIdA);
  EXPECT_EQ(agent_cli::read_session_store(path()).size(), 2u);
}

// Broken JSON, an object, a cut-off array and an empty file all count as no rows, and none of them
// makes the store fail. The old content is lost, as the file is then written with the new row
// alone.
TEST_F(SessionStore, AFileThatIsNotAnArrayOfRowsReadsAsEmptyAndIsReplaced) {
  for (std::string text : {"not json", R"({"key":"k"})", "[1", ""}) {
    write_file(path(), text);
    EXPECT_TRUE(agent_cli::read_session_store(path()).empty()) << text;
    store({"n"}, kIdB);
    EXPECT_EQ(read_file(path()), std::string(R"([{"key":"n","sessionId":")") + kIdB + R"("}])") << text;
  }
}

// The row with "abc" stands later in the file and would win as the newest, but an id that is no
// UUID is never answered, so the search goes on to the older row. When nothing else is left, the
// answer is empty.
TEST_F(SessionStore, AMalformedIdIsPassedOverForAnOlderValidRow) {
  write_file(path(), std::string(R"([["k",")") + kIdA + R"("],["k","abc"]])");
  EXPECT_EQ(lookup({"k"})->sessionId, kIdA);
  write_file(path(), R"([["k","abc"]])");
  EXPECT_FALSE(lookup({"k"}));
}

// The file starts with k0 to k1999. One more row makes 2001, so the oldest is dropped from the
// front and k1 becomes the first.
TEST_F(SessionStore, TheStoreKeepsTheNewest2000Rows) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i)
    text += (i ? "," : "") + std::string(R"(["k)") + std::to_string(i) + R"(",")" + kIdA + "\"]";
  write_file(path(), text + "]");
  store({"last"}, kIdB);
  auto rows = agent_cli::read_session_store(path());
  ASSERT_EQ(rows.size(), 2000u);
  EXPECT_EQ(rows.front().key, "k1");
  EXPECT_EQ(rows.back().key, "last");
  EXPECT_FALSE(lookup({"k0"}));
}

// Keys are not merged within one request: each one given adds a row, here two with the same id.
TEST_F(SessionStore, KeysGivenTwiceGiveTwoRows) {
  store({"a", "a"}, kIdA);
  EXPECT_EQ(agent_cli::read_session_store(path()).size(), 2u);
}

// The case with a bad id, no keys and an empty model breaks all three parts and gets the message
// about the id, so that check comes first. The misplaced hyphen in that id keeps the length at 36.
// Every key in the list is looked at, so "b/c" in second place is enough for a refusal, and a list
// without keys is refused too.
TEST(SessionStoreChecks, TheRequestIsCheckedIdThenKeysThenMeta) {
  const std::string uuid = kIdA;
  const std::vector<std::string> good_keys{"a"};
  // A text in meta may be 1 to 64 bytes of ASCII. A meta with no text set passes, while one with
  // an empty text does not.
  auto meta_with = [](std::string model) {
    SessionMeta m;
    m.model = std::move(model);
    return m;
  };
  struct Case {
    std::string id;
    std::vector<std::string> keys;
    std::optional<SessionMeta> meta;
    std::string error;  // empty: accepted
  } cases[] = {
      {uuid, good_keys, std::nullopt, ""},
      {kIdB, good_keys, SessionMeta{}, ""},
      {uuid, good_keys, meta_with(std::string(64, 'm')), ""},
      {uuid, good_keys, meta_with(std::string(65, 'm')), "Ungültige Angaben zur Sitzung."},
      {uuid, good_keys, meta_with(""), "Ungültige Angaben zur Sitzung."},
      {uuid, good_keys, meta_with("m\xC3\xA4"), "Ungültige Angaben zur Sitzung."},
      {uuid, {std::string(200, 'k')}, std::nullopt, ""},
      {uuid, {std::string(201, 'k')}, std::nullopt, "Ungültiger Schlüssel für die Sitzungskennung."},
      {uuid, {"a", "b/c"}, std::nullopt, "Ungültiger Schlüssel für die Sitzungskennung."},
      {uuid, {"a b"}, std::nullopt, "Ungültiger Schlüssel für die Sitzungskennung."},
      {uuid, {}, std::nullopt, "Ungültiger Schlüssel für die Sitzungskennung."},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", {}, meta_with(""), "Die Sitzungskennung ist keine gültige UUID."},
      {uuid.substr(1), good_keys, std::nullopt, "Die Sitzungskennung ist keine gültige UUID."},
      {uuid + "0", good_keys, std::nullopt, "Die Sitzungskennung ist keine gültige UUID."},
      {uuid, {"k"}, meta_with(std::string(65, 'm')), "Ungültige Angaben zur Sitzung."},
  };
  for (const auto& c : cases) {
    auto checked = agent_cli::check_store_request(c.id, c.keys, c.meta);
    // An accepted request is turned into an empty string, so that one comparison serves both
    // outcomes.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.id << " " << c.keys.size();
  }
}

// This argument is read more strictly than the meta of a stored row: there an array is accepted,
// here only an object. Unknown keys and null are treated alike in both.
TEST(SessionStoreChecks, TheMetaArgumentKeepsTextsAndRefusesRepeats) {
  auto meta = agent_cli::read_session_meta(R"({"model":"x","foo":1,"product":null})");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->model, "x");
  EXPECT_FALSE(meta->product);
  EXPECT_FALSE(agent_cli::read_session_meta(R"({"model":"x","model":"y"})"));
  EXPECT_FALSE(agent_cli::read_session_meta(R"({"model":5})"));
  EXPECT_FALSE(agent_cli::read_session_meta(R"(["x"])"));
  // A meta that is present but empty is written as {}, unlike a missing one, which leaves the
  // member out.
  StoredSession row{"k", kIdA, SessionMeta{}};
  EXPECT_EQ(agent_cli::to_json(row), std::string(R"({"key":"k","sessionId":")") + kIdA + R"(","meta":{}})");
}

}  // namespace

namespace {

// The path is a folder with a file in it, so the rename onto it fails on any user's rights, root
// included. The store has to report the error, leave the folder's content alone and remove its
// temporary file; the one entry counted at the end is the folder itself.
TEST(SessionStoreWrite, AFailedRenameFailsTheStoreAndLeavesNoTemporary) {
  base::TempDir dir;
  agent_cli::VizariCliState state;
  const auto path = dir.path() / "vizari-cli-sessions.json";
  test_support::write_file(path / "kept", "x");  // a folder in the file's place cannot be replaced
  const std::vector<std::string> keys{"a"};
  auto stored = agent_cli::store_session(state, path, keys, kIdA, std::nullopt);
  ASSERT_FALSE(stored);
  EXPECT_FALSE(stored.error().empty());
  EXPECT_EQ(test_support::read_file(path / "kept"), "x");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
