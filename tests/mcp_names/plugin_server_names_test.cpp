#include "mcp_names/plugin_server_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

using mcp_names::file_server_id;
using mcp_names::plugin_server_id;
using mcp_names::plugin_server_id_for;
using mcp_names::plugin_server_name;
using mcp_names::slug_unbounded;

TEST(Slug, LowerCasesAndJoinsThePiecesWithSingleHyphens) {
  const std::pair<std::string, std::string> cases[] = {
      {"My Server", "my-server"},
      {"GitHub (work)", "github-work"},
      {"--a__b--", "a-b"},
      {"Ärger", "rger"},
      {"ÄRGER über Dinge", "rger-ber-dinge"},
      {"v1.2_beta", "v1-2-beta"},
      // Full lower-casing: the Kelvin sign becomes "k", a dotted capital I "i" and a combining dot.
      {"\u212Aey", "key"},
      {"\u0130stanbul", "i-stanbul"},
      {"!!!", ""},
      {"", ""},
      {std::string(40, 'A') + " b", std::string(40, 'a') + "-b"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(slug_unbounded(text), want);
  }
}

TEST(FileServerId, IsTheHashOfPathAndName) {
  EXPECT_EQ(file_server_id(std::string_view("/home/a/project/.ambrel/mcp.json"), "github"), "file_9a4d140b8567bd28");
  EXPECT_EQ(file_server_id(std::filesystem::path("/home/a/project/.ambrel/mcp.json"), "github"),
            "file_9a4d140b8567bd28");
  // Bytes that are no UTF-8 count as U+FFFD.
  EXPECT_EQ(file_server_id(std::string_view("/home/a/\xff.json"), "x"), "file_d771abcd1aa120af");
  EXPECT_EQ(file_server_id(std::string_view("/home/a/\xef\xbf\xbd.json"), "x"), "file_d771abcd1aa120af");
  EXPECT_NE(file_server_id(std::string_view("/p1/.ambrel/mcp.json"), "x"),
            file_server_id(std::string_view("/p2/.ambrel/mcp.json"), "x"));
}

TEST(PluginServerName, FullNameOrShortenedWithASuffix) {
  struct Case {
    std::string plugin, server;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"notes", "Files", "p-notes-files"},
      // A hyphen in the plugin's name always takes the suffix, however short the name.
      {"my-tools", "git", "p-my-tools-git-422ccb"},
      // Cut to 17 bytes, the hyphen left at the cut removed.
      {"analytics", "Data Warehouse Connector", "p-analytics-data-d96af5"},
      {"notes", "Ä!", std::nullopt},
      {"notes", "", std::nullopt},
      {"", "Files", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin + " / " + c.server);
    EXPECT_EQ(plugin_server_name(c.plugin, c.server), c.want);
  }
  // "p-" + 20 + "-" + "x" is 24 bytes and stays whole; one byte more is shortened.
  EXPECT_EQ(plugin_server_name("abcdefghijklmnopqrst", "x"), "p-abcdefghijklmnopqrst-x");
  auto longer = plugin_server_name("abcdefghijklmnopqrstu", "x");
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->size(), 24u);
  EXPECT_TRUE(longer->starts_with("p-abcdefghijklmno-"));
}

TEST(PluginServerName, SameSlugGivesTheSameNameOnlyWithoutAHyphenInThePlugin) {
  EXPECT_EQ(plugin_server_name("notes", "Files"), plugin_server_name("notes", "files"));
  // The suffix hashes the names as written.
  EXPECT_EQ(plugin_server_name("my-tools", "Files"), "p-my-tools-files-dd28e3");
  EXPECT_EQ(plugin_server_name("my-tools", "files"), "p-my-tools-files-446099");
}

TEST(PluginServerId, IsTheFileIdOverThePluginAndTheRuntimeName) {
  EXPECT_EQ(plugin_server_id("notes", "p-notes-files"), "file_cde54e414a9b000f");
  EXPECT_EQ(plugin_server_id("notes", "p-notes-files"),
            file_server_id(std::string_view("plugin:notes"), "p-notes-files"));
  EXPECT_EQ(plugin_server_id_for("notes", "Files"), "file_cde54e414a9b000f");
  EXPECT_EQ(plugin_server_id_for("my-tools", "git"), "file_27d554fe98cd4f6e");
  EXPECT_EQ(plugin_server_id_for("my-tools", "git"),
            plugin_server_id("my-tools", *plugin_server_name("my-tools", "git")));
  EXPECT_EQ(plugin_server_id_for("notes", "Ä!"), std::nullopt);
  EXPECT_EQ(plugin_server_id_for("", "Files"), std::nullopt);
}

}  // namespace
