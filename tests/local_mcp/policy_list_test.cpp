// The organisation's list with its refusal rule, and the reader of another assistant's
// configuration for import.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/temp_home.h"
#include "local_mcp/policy.h"
#include "local_mcp/state.h"

namespace fs = std::filesystem;

namespace {

using local_mcp::OrgServerList;
using Mode = OrgServerList::Mode;

// Compared byte for byte, so a change to the wording of the refusal has to be made here as well.
constexpr const char* kRefused =
    "Deine Organisation erlaubt diesen MCP-Server nicht. Wende dich an deine Administration.";

// One server put to the list and the expected verdict. Without a url it is a process server judged
// by name and command; with one it is an HTTP server, and the cases leave command empty.
struct Server {
  std::string name;
  std::string command;
  std::optional<std::string> url;
  bool may_run;
};

class OrgList : public ::testing::Test {
 protected:
  // Replaces the whole stored list, so a test can call it repeatedly and nothing of the earlier
  // list remains.
  void set(std::optional<OrgServerList> list) {
    state_.with_org_policy([&](std::optional<OrgServerList>& stored) { stored = std::move(list); });
  }
  // Asks for each server under the list stored at that moment. A permitted server gives no value,
  // a refused one the full message; the trace names the row that failed.
  void expect(const std::vector<Server>& servers) {
    for (const auto& s : servers) {
      SCOPED_TRACE(s.name + " / " + s.command + " / " + s.url.value_or("(no address)"));
      auto refusal = local_mcp::org_refusal_at(state_, s.name, s.command, s.url);
      if (s.may_run) {
        EXPECT_EQ(refusal, std::nullopt);
      } else {
        EXPECT_EQ(refusal, std::optional<std::string>(kRefused));
      }
    }
  }
  local_mcp::LocalMcpState state_;
};

// The program name is what follows the last slash or backslash, so "C:\\Tools\\Fx" counts as "fx"
// and "/fx/bin/node" as "node". It must match whole: "fxx" is not "fx".
TEST_F(OrgList, AllowByNameOrProgramNameAfterTrimmingAndLowerCasing) {
  set(OrgServerList{Mode::Allow, {"  FX  "}});
  expect({
      {"fx", "npx", std::nullopt, true},
      {"  Fx ", "npx", std::nullopt, true},
      {"other", "/usr/local/bin/FX", std::nullopt, true},
      {"other", "  /opt/tools/fx  ", std::nullopt, true},
      {"other", "C:\\Tools\\Fx", std::nullopt, true},
      {"other", "fx", std::nullopt, true},
      {"other", "/usr/bin/fxx", std::nullopt, false},
      {"other", "/fx/bin/node", std::nullopt, false},
      {"other", "npx", std::nullopt, false},
      // An HTTP server is admitted by its host only, never by its name.
      {"fx", "", "https://mcp.example.com/mcp", false},
  });
}

// A host matches when it equals the entry or ends in a dot plus the entry, which keeps
// "badexample.com" out. Case and one trailing dot do not matter. Text without a readable host
// cannot match, so an allow list refuses it. The process row passes because its program name
// equals the entry, not because of a host.
TEST_F(OrgList, AllowByHostCoversSubdomainsOnly) {
  set(OrgServerList{Mode::Allow, {"Example.COM"}});
  expect({
      {"a", "", "https://example.com/mcp", true},
      {"a", "", "https://MCP.example.com./mcp", true},
      {"a", "", "https://deep.mcp.example.com/mcp", true},
      {"a", "", "https://badexample.com/mcp", false},
      {"a", "", "https://example.com.evil.net/mcp", false},
      {"example.com", "", "https://other.net/mcp", false},
      {"a", "", "not an address", false},
      // A process server is not judged by hosts.
      {"a", "example.com", std::nullopt, true},
      {"b", "node", std::nullopt, false},
  });
}

// Blocking is wider than allowing: an HTTP server is refused when either its host or its name
// matches. "notes" is therefore refused at an address that is not listed, though an allow list
// would not admit it by that name.
TEST_F(OrgList, BlockByHostAndByName) {
  set(OrgServerList{Mode::Block, {"example.com", " Notes "}});
  expect({
      {"a", "", "https://api.example.com/mcp", false},
      {"a", "", "https://example.com/mcp", false},
      {"notes", "", "https://anywhere.net/mcp", false},
      {"notes", "node", std::nullopt, false},
      {"a", "/usr/bin/NOTES", std::nullopt, false},
      {"a", "", "https://notexample.com/mcp", true},
      {"a", "node", std::nullopt, true},
      {"a", "", "http://[::1]:3000/mcp", true},
  });
}

TEST_F(OrgList, BlockMatchesProgramNamesInFullUnicodeLowerCase) {
  set(OrgServerList{Mode::Block, {"\u00a0Filesystem\u3000", "ÄRGER"}});
  expect({
      {"filesystem", "npx", std::nullopt, false},
      {"x", "/usr/local/bin/filesystem", std::nullopt, false},
      {"ärger", "npx", std::nullopt, false},
      {"x", "/opt/Ärger", std::nullopt, false},
      {"x", "/opt/arger", std::nullopt, true},
  });
}

// No list and an empty block list both let every server run, while an empty allow list refuses
// every one.
TEST_F(OrgList, EmptyListsAndNoList) {
  const std::vector<Server> servers = {
      {"fx", "npx", std::nullopt, true},
      {"web", "", "https://example.com/mcp", true},
  };
  expect(servers);  // no list refuses none

  set(OrgServerList{Mode::Block, {}});
  expect(servers);

  set(OrgServerList{Mode::Allow, {}});
  expect({{"fx", "npx", std::nullopt, false}, {"web", "", "https://example.com/mcp", false}});

  // An entry that is empty after trimming never matches: not an empty name, not a bare folder.
  set(OrgServerList{Mode::Allow, {"   ", ""}});
  // "/usr/bin/" ends in a slash, so its program name is empty, just like the server name. If blank
  // entries took part in matching, this allow list would admit it.
  expect({{"", "/usr/bin/", std::nullopt, false}, {"", "", "https://example.com/", false}});
  set(OrgServerList{Mode::Block, {"  "}});
  // The same bare folder under a blocking list: a blank entry that matched would refuse it here.
  expect({{"", "/usr/bin/", std::nullopt, true}});
}

// Either list is set and error is empty, or list is absent and error holds the exact message
// expected.
struct JsonCase {
  std::string text;
  std::optional<OrgServerList> list;
  std::string error;
};

// The accepted shapes are an object or an array in the order mode, servers; the mode may be a
// string or a map with a null value. Unknown members are skipped, even when repeated, but a
// repeated known one is an error. Entries keep their spaces, as " B " shows, since trimming
// belongs to the matching. With both fields missing, `mode` is the one reported.
TEST(OrgListArgument, ReadsAsTheArgumentReaderDoes) {
  const JsonCase cases[] = {
      {R"({"mode":"allow","servers":["a"," B "]})", OrgServerList{Mode::Allow, {"a", " B "}}, ""},
      {R"({"servers":[],"other":1,"other":2,"mode":"block"})", OrgServerList{Mode::Block, {}}, ""},
      {R"({"mode":{"block":null},"servers":[]})", OrgServerList{Mode::Block, {}}, ""},
      {R"(["allow",["x"]])", OrgServerList{Mode::Allow, {"x"}}, ""},
      {R"({"servers":["a"]})", std::nullopt, "missing field `mode`"},
      {R"({"mode":"allow"})", std::nullopt, "missing field `servers`"},
      {R"({})", std::nullopt, "missing field `mode`"},
      {R"({"mode":"allow","servers":[],"servers":["a"]})", std::nullopt, "duplicate field `servers`"},
      {R"({"mode":"allow","mode":"allow","servers":[]})", std::nullopt, "duplicate field `mode`"},
      {R"({"mode":"deny","servers":[]})", std::nullopt, "unknown variant `deny`, expected `allow` or `block`"},
      {R"({"mode":"Allow","servers":[]})", std::nullopt, "unknown variant `Allow`, expected `allow` or `block`"},
      {R"({"mode":5,"servers":[]})", std::nullopt, "invalid type: integer `5`, expected string or map"},
      {R"({"mode":"allow","servers":"a"})", std::nullopt, "invalid type: string \"a\", expected a sequence"},
      {R"({"mode":"allow","servers":[1]})", std::nullopt, "invalid type: integer `1`, expected a string"},
      // A fault is met where it stands, before a later member is looked at.
      {R"({"mode":"deny","mode":"allow"})", std::nullopt, "unknown variant `deny`, expected `allow` or `block`"},
      {R"("allow")", std::nullopt, "invalid type: string \"allow\", expected struct OrgServerList"},
      {R"(["allow"])", std::nullopt, "invalid length 1, expected struct OrgServerList with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = local_mcp::org_list_from_json(c.text);
    if (c.list) {
      // Has to be an ASSERT: the next line dereferences the result, which holds no list after an
      // error.
      ASSERT_TRUE(list.has_value()) << list.error();
      EXPECT_EQ(*list, *c.list);
    } else {
      ASSERT_FALSE(list.has_value());
      EXPECT_EQ(list.error(), c.error);
    }
  }
}

// Gives each test a temporary home in which the configuration does not exist until the test puts
// something at its path: a file, a FIFO or a folder.
class ImportFile : public ::testing::Test {
 protected:
  fs::path folder() const { return home_.home() / ".config" / "Vizari"; }
  fs::path file() const { return folder() / "vizari_desktop_config.json"; }
  // The folder is made first because an output stream creates the file but not its parents. Bytes
  // go out unconverted, so a test can store text that is not valid UTF-8.
  void write(const std::string& bytes) {
    fs::create_directories(folder());
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  base::TempHome home_;
};

TEST_F(ImportFile, NoFileIsNone) {
  auto read = local_mcp::local_mcp_read_vizari_desktop_config();
  ASSERT_TRUE(read.has_value()) << read.error();
  // A missing file is a success without a value, which a caller can tell apart from a file that
  // could not be read.
  EXPECT_EQ(*read, std::nullopt);
}

TEST_F(ImportFile, AFileGivesItsTextUnchanged) {
  // Deliberately broken JSON with a non-ASCII key: the reader checks the encoding but does not
  // parse, so the text comes back with its final line feed.
  const std::string text = "{\"mcpServers\": {\"ä\": {\"command\": \"npx\"}}, not even json\n";
  write(text);
  auto read = local_mcp::local_mcp_read_vizari_desktop_config();
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, text);
}

TEST_F(ImportFile, IsLookedUpUnderXdgConfigHomeElseHomeConfig) {
  const fs::path other = home_.root() / "elsewhere";
  fs::create_directories(other / "Vizari");
  std::ofstream(other / "Vizari" / "vizari_desktop_config.json") << "from xdg";
  // Both files exist from here on, so the text returned tells which folder was used.
  write("from home");
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", other.c_str(), 1), 0);
  EXPECT_EQ(local_mcp::local_mcp_read_vizari_desktop_config().value(), "from xdg");
  // A relative value is no base folder.
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", "relative/dir", 1), 0);
  EXPECT_EQ(local_mcp::local_mcp_read_vizari_desktop_config().value(), "from home");
  ASSERT_EQ(::unsetenv("XDG_CONFIG_HOME"), 0);
  EXPECT_EQ(local_mcp::local_mcp_read_vizari_desktop_config().value(), "from home");
  // With neither variable set there is no base folder to look in, and that counts as no file, not
  // as an error.
  ASSERT_EQ(::unsetenv("HOME"), 0);
  EXPECT_EQ(local_mcp::local_mcp_read_vizari_desktop_config().value(), std::nullopt);
}

TEST_F(ImportFile, NotUtf8IsTheReadersError) {
  // The bytes 0xFF and 0xFE never occur in UTF-8, so the whole read fails; they are not replaced
  // or dropped.
  write("{\"a\": \"\xff\xfe\"}");
  auto read = local_mcp::local_mcp_read_vizari_desktop_config();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "stream did not contain valid UTF-8");
}

TEST_F(ImportFile, AFifoFailsAtOnceInsteadOfBlocking) {
  fs::create_directories(folder());
  // The FIFO carries the configuration file's own name, so the lookup finds something there and
  // must refuse it by its type.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // No writer ever opens the FIFO: a blocking open or read would hang this test.
  auto read = local_mcp::local_mcp_read_vizari_desktop_config();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "not a regular file");
}

TEST_F(ImportFile, AFolderInItsPlaceIsAnError) {
  // Creates a folder under the file's name. It is reported with the system's own text for EISDIR,
  // not with the "not a regular file" a FIFO gets.
  fs::create_directories(file());
  auto read = local_mcp::local_mcp_read_vizari_desktop_config();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "Is a directory (os error 21)");
}

}  // namespace
