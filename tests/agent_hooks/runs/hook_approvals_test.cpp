// The approvals store: its tolerant reader, the file it writes, the known settings files and
// the trusted folders.
#include "agent_hooks/hook_approvals.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/component_path.h"
#include "base/log.h"
#include "base/temp_home.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Each text is read twice: read_approvals returns the entries it can use, and approvals_damaged
// tells whether an empty result comes from a broken file or from one that simply has no entries.
TEST(ReadApprovals, WhatCountsAndWhatMakesTheWholeFileNone) {
  base::TempDir dir;
  const fs::path file = dir.path() / "hook-approvals.json";
  const std::string good = R"({"hash": "h", "approvedAt": 5})";
  struct Case {
    std::string text;
    std::size_t entries;
    bool damaged;
  };
  // Unknown keys are skipped at the top level and inside an entry, and a path given twice is
  // accepted with the later entry winning. A repeated files, hash or approvedAt key is damage, as
  // is text after the closing brace or a byte that is not UTF-8. The time must be a whole number
  // from 0 to 2^64 - 1; 18446744073709551616 is one too large. One bad entry discards the entire
  // file.
  const Case cases[] = {
      {R"({"files": {"/a": )" + good + R"(, "/b": {"hash": "g", "approvedAt": 0, "x": [1]}}, "other": 1})", 2, false},
      {R"({"files": {"/a": {"hash": "x", "approvedAt": 1}, "/a": )" + good + "}}", 1, false},
      {R"({"other": 1})", 0, false},
      {R"({"files": {}, "files": {}})", 0, true},
      {R"({"files": {"/a": {"hash": "h", "hash": "h", "approvedAt": 5}}})", 0, true},
      {R"({"files": {"/a": {"hash": "h", "approvedAt": 5, "approvedAt": 5}}})", 0, true},
      {R"({"files": {"/a": {"hash": "h"}}})", 0, true},
      {R"({"files": {"/a": {"hash": 1, "approvedAt": 5}}})", 0, true},
      {R"({"files": {"/a": {"hash": "h", "approvedAt": 5.5}}})", 0, true},
      {R"({"files": {"/a": {"hash": "h", "approvedAt": -1}}})", 0, true},
      {R"({"files": {"/a": {"hash": "h", "approvedAt": 18446744073709551616}}})", 0, true},
      {R"({"files": []})", 0, true},
      {R"({"files": {"/a": )" + good + "}} {}", 0, true},
      {"[]", 0, true},
      {"{\"files\": {\"/a\xff\": " + good + "}}", 0, true},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(agent_hooks::read_approvals(file).files.size(), c.entries) << c.text;
    EXPECT_EQ(agent_hooks::approvals_damaged(file), c.damaged) << c.text;
  }
  // This row has /a twice, first with hash x and then with h, and the second one counts.
  write_file(file, cases[1].text);
  EXPECT_EQ(agent_hooks::read_approvals(file).hash_for("/a"), "h");
  EXPECT_EQ(agent_hooks::read_approvals(dir.path() / "missing").files.size(), 0u);
  // A missing file yields no entries but is not damage, so a first start is an ordinary state.
  EXPECT_FALSE(agent_hooks::approvals_damaged(dir.path() / "missing"));
}

TEST(WriteApprovals, TwoSpacesHashBeforeTimeKeysByBytesPrivate) {
  base::TempDir dir;
  const fs::path file = dir.path() / "hook-approvals.json";
  agent_hooks::HookApprovals approvals;
  EXPECT_EQ(agent_hooks::approvals_text(approvals), "{\n  \"files\": {}\n}");
  approvals.files["/b"] = {"h2", 7};
  // This is the largest 64-bit unsigned value. It must be printed in full, since a signed or
  // floating-point number would change it.
  approvals.files["/B"] = {"h1", 18446744073709551615u};
  ASSERT_TRUE(agent_hooks::write_approvals(file, approvals));
  // The key /B precedes /b because 0x42 is less than 0x62, and the text ends without a newline.
  EXPECT_EQ(read_file(file),
            "{\n  \"files\": {\n    \"/B\": {\n      \"hash\": \"h1\",\n      \"approvedAt\": 18446744073709551615\n"
            "    },\n    \"/b\": {\n      \"hash\": \"h2\",\n      \"approvedAt\": 7\n    }\n  }\n}");
  EXPECT_EQ(test_support::mode_of(file), 0600u);
  EXPECT_EQ(agent_hooks::read_approvals(file).files, approvals.files);
}

TEST(UpdateApprovals, ADamagedFileIsKeptBesideWithOneLine) {
  base::TempDir dir;
  const fs::path file = dir.path() / "hook-approvals.json";
  std::vector<std::string> lines;
  base::set_log_sink_for_testing([&](std::string_view line) { lines.emplace_back(line); });
  // The text stops in the middle of an object, so the first update finds a damaged file, moves its
  // content aside and starts from an empty set.
  write_file(file, "{\"files\": ");
  ASSERT_TRUE(agent_hooks::update_approvals(file, agent_hooks::RecordApproval{"/p/.ambrel/settings.json", "h"}));
  // By now the file is intact again. Removing an unknown path succeeds and logs nothing, which is
  // why one line is expected in total.
  ASSERT_TRUE(agent_hooks::update_approvals(file, agent_hooks::RemoveApproval{"/nowhere"}));
  // The sink refers to the local vector, so it is uninstalled while that vector is still alive.
  base::set_log_sink_for_testing(nullptr);
  EXPECT_EQ(read_file(dir.path() / "hook-approvals.json.damaged"), "{\"files\": ");
  EXPECT_EQ(agent_hooks::read_approvals(file).hash_for("/p/.ambrel/settings.json"), "h");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[hooks] ")) << lines[0];
}

TEST(SettingsFileOf, ByComponentsAndExactCase) {
  const std::vector<fs::path> roots = {"/w/p", "/w/q"};
  const std::optional<fs::path> home = fs::path("/h");
  struct Case {
    const char* path;
    std::optional<agent_hooks::SettingsSource> source;
    const char* folder;
  };
  // Doubled separators and dot components do not matter, but letter case does. A root's subfolder
  // is not itself a root, and settings.local.json is known in a project but not in the home
  // folder.
  const Case cases[] = {
      {"/h/.ambrel/settings.json", agent_hooks::SettingsSource::User, "/h/.ambrel"},
      {"/h//.ambrel/./settings.json", agent_hooks::SettingsSource::User, "/h/.ambrel"},
      {"/w/q/.ambrel/settings.json", agent_hooks::SettingsSource::Project, "/w/q"},
      {"/w/p/.ambrel/settings.local.json", agent_hooks::SettingsSource::Local, "/w/p"},
      {"/W/p/.ambrel/settings.json", std::nullopt, ""},
      {"/w/p/sub/.ambrel/settings.json", std::nullopt, ""},
      {"/w/p/settings.json", std::nullopt, ""},
      {"/h/.ambrel/settings.local.json", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto known = agent_hooks::settings_file_of(c.path, roots, home);
    ASSERT_EQ(known.has_value(), c.source.has_value()) << c.path;
    // Unknown paths have no source or folder to compare.
    if (!known) continue;
    EXPECT_EQ(known->source, *c.source) << c.path;
    // Compared by components, in the same way the lookup treats the doubled separator of the
    // second row.
    EXPECT_TRUE(base::components_equal(known->folder, c.folder)) << c.path;
  }
  // Without a home folder the user's settings file is not recognised.
  EXPECT_FALSE(agent_hooks::settings_file_of("/h/.ambrel/settings.json", roots, std::nullopt));
}

TEST(TrustedRoots, SortedOnceAndExact) {
  hook_policy::HookPolicy policy;
  // /b and /b/. name the same folder, so one entry remains, in the spelling given first. /a/ keeps
  // its trailing slash and still matches /a below.
  policy.set_trusted_roots({"/b", "/a/", "/b/.", "/A"});
  EXPECT_EQ(policy.trusted_roots(), (std::vector<fs::path>{"/A", "/a/", "/b"}));
  EXPECT_TRUE(policy.is_trusted("/a"));
  EXPECT_FALSE(policy.is_trusted("/B"));
  // Trust covers exactly the listed folder and is not passed down to subfolders.
  EXPECT_FALSE(policy.is_trusted("/a/sub"));
  // Setting the list replaces the earlier one, so an empty list withdraws all trust.
  policy.set_trusted_roots({});
  EXPECT_FALSE(policy.is_trusted("/a"));
}

TEST(Approve, OnlyTheCurrentHashOfAKnownFile) {
  base::TempDir dir;
  const fs::path root = dir.path() / "p";
  const fs::path settings = root / ".ambrel" / "settings.json";
  const fs::path store = dir.path() / "hook-approvals.json";
  write_file(settings, R"({"hooks": {"Stop": []}})");
  const std::string current = *agent_settings::hooks_hash_of(nlohmann::json::parse(R"({"Stop": []})"), settings);
  const std::string changed = "Die Hooks haben sich geändert. Bitte die aktuelle Fassung prüfen und erneut freigeben.";
  // The caller passes the hash of the hooks it has shown. If the file now hashes to something
  // else, the approval is refused and the store is not even created.
  EXPECT_EQ(agent_hooks::approve(store, settings.string(), "old", {root}, std::nullopt).error(), changed);
  EXPECT_FALSE(fs::exists(store));
  EXPECT_EQ(
      agent_hooks::approve(store, (dir.path() / "x/.ambrel/settings.json").string(), current, {root}, std::nullopt)
          .error(),
      "Das ist keine Einstellungsdatei eines freigegebenen Ordners.");
  // A doubled separator is the same file; the entry keeps the text as given.
  const std::string doubled = root.string() + "//.ambrel/settings.json";
  // The path text goes into the hash, so this spelling needs its own value although both paths
  // lead to the same file.
  const std::string doubled_hash = *agent_settings::hooks_hash_of(nlohmann::json::parse(R"({"Stop": []})"), doubled);
  ASSERT_TRUE(agent_hooks::approve(store, doubled, doubled_hash, {root}, std::nullopt));
  EXPECT_EQ(agent_hooks::read_approvals(store).hash_for(doubled), doubled_hash);
  EXPECT_NE(doubled_hash, current);
  // With the hooks gone from the file, the hash that was right before no longer approves anything.
  write_file(settings, R"({"permissions": {}})");
  EXPECT_EQ(agent_hooks::approve(store, settings.string(), current, {root}, std::nullopt).error(), changed);
  // Approving whatever the file holds is no error when it has no hooks; the result is then an
  // empty optional.
  EXPECT_EQ(agent_hooks::approve_current_hooks(store, settings, root).value(), std::nullopt);
}

}  // namespace
