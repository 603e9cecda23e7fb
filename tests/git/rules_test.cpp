// The pure rules of the git side, by table: postures, configuration guards, error texts, value
// checks, batching and field splitting, and the output parsers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/branches.h"
#include "git/call_helpers.h"
#include "git/internal/config_guards.h"
#include "git/captured_run.h"
#include "git/history.h"
#include "git/internal/posture.h"
#include "git/status.h"

namespace {

using git::GitPosture;
using Args = std::vector<std::string>;

// Builds the whole refusal text, so the tables compare complete messages. An empty detail leaves
// two spaces after "git", which is what the row with no arguments expects.
std::string refusal(std::string_view detail, std::string_view posture) {
  return "EGITPOSTURE: git " + std::string(detail) + " ist in der Git-Posture \"" + std::string(posture) +
         "\" nicht erlaubt.";
}

// Each row runs one argument list through one posture. The postures aren't nested: status passes
// in Read yet is refused in Push, and Admin takes worktree add but not worktree list. A flag that
// needs a value takes the next word whatever it looks like, so commit -m --amend is a commit with
// the message "--amend", while a bare -m is refused.
TEST(Posture, AllowListByTable) {
  struct Case {
    GitPosture posture;
    Args args;
    std::optional<std::string> refused;  // the whole message; none when allowed
  };
  // The detail in a refusal shows how far the check got. For diff --output=x HEAD it ends at the
  // bad flag and leaves HEAD out. For branch --upload-pack=touch x it is just "branch" in Read,
  // where the subcommand itself is refused, but names the flag in Admin, where branch is known.
  const Case cases[] = {
      {GitPosture::Read, {"-c", "core.quotepath=false", "status", "--porcelain=v2"}, std::nullopt},
      {GitPosture::Read, {"-c", "core.editor=vim", "status"}, refusal("-c core.editor=vim", "read")},
      {GitPosture::Read, {"-c"}, refusal("-c", "read")},
      {GitPosture::Read, {"log", "--format=%H", "--max-count=50"}, std::nullopt},
      {GitPosture::Read, {"diff", "--src-prefix=x/"}, refusal("diff --src-prefix=x/", "read")},
      {GitPosture::Read, {"diff", "-M", "--raw", "--numstat", "-p", "-z", "HEAD"}, std::nullopt},
      {GitPosture::Read, {"diff", "--output=x", "HEAD"}, refusal("diff --output=x", "read")},
      {GitPosture::Commit, {"commit", "-m", "--amend"}, std::nullopt},
      {GitPosture::Commit, {"commit", "-m"}, refusal("commit -m", "commit")},
      {GitPosture::Read, {"rev-list", "HEAD"}, refusal("rev-list ohne --count", "read")},
      {GitPosture::Read, {"config", "core.bare"}, refusal("config ohne --get oder --get-regexp", "read")},
      {GitPosture::Push, {"push", "origin", "main:main"}, refusal("push origin main:main", "push")},
      {GitPosture::Push, {"push", "origin", "+main"}, refusal("push origin +main", "push")},
      {GitPosture::Push, {"push", "-u", "origin", "main"}, std::nullopt},
      {GitPosture::Read, {"remote", "get-url", "origin"}, std::nullopt},
      {GitPosture::Read, {"remote", "add", "x", "y"}, refusal("remote add x y", "read")},
      {GitPosture::Admin, {"remote", "add", "x", "y"}, std::nullopt},
      {GitPosture::Admin, {"worktree", "list"}, refusal("worktree list", "admin")},
      {GitPosture::Admin, {"worktree", "add", "-b", "new-branch", "some-path", "HEAD"}, std::nullopt},
      {GitPosture::Read, {"symbolic-ref", "--short", "HEAD"}, std::nullopt},
      {GitPosture::Read,
       {"symbolic-ref", "HEAD", "refs/heads/main"},
       refusal("symbolic-ref HEAD refs/heads/main", "read")},
      {GitPosture::Admin, {"symbolic-ref", "HEAD", "refs/heads/main"}, std::nullopt},
      {GitPosture::Commit, {"add", "--", "-weird-name"}, std::nullopt},
      {GitPosture::Push, {"status"}, refusal("status", "push")},
      {GitPosture::Read, {}, refusal("", "read")},
      {GitPosture::Read, {"branch", "--upload-pack=touch x"}, refusal("branch", "read")},
      {GitPosture::Admin, {"branch", "--upload-pack=touch x"}, refusal("branch --upload-pack=touch x", "admin")},
      {GitPosture::Checkpoint, {"write-tree"}, std::nullopt},
  };
  // The ASSERT stops the test before r.error() is read from a result that holds no error. In the
  // other branch the streamed r.error() is evaluated only when the expectation fails, so an
  // allowed row doesn't touch it.
  for (const auto& c : cases) {
    auto r = git::ensure_posture(c.posture, c.args);
    if (c.refused) {
      ASSERT_FALSE(r) << fmt::format("{}", fmt::join(c.args, ","));
      EXPECT_EQ(r.error(), *c.refused);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

// The answer is the first plain word after the subcommand, which for these calls is the remote. In
// the first list -c takes its value with it, fetch is the subcommand and --x is a flag, which
// leaves origin. What follows "--" doesn't count, but an empty argument does and comes back as "",
// distinct from none.
TEST(Posture, FirstPositionalSkipsFlagsAndStopsAtDoubleDash) {
  EXPECT_EQ(git::first_positional(Args{"-c", "core.quotepath=false", "fetch", "--x", "origin"}), "origin");
  EXPECT_EQ(git::first_positional(Args{"pull", "--", "origin"}), std::nullopt);
  EXPECT_EQ(git::first_positional(Args{"push", ""}), "");
  EXPECT_EQ(git::first_positional(Args{"push"}), std::nullopt);
}

// The guards tell the repository's settings from the user's by scope alone: "local" here, "global"
// in the next helper. The default values "v" and "u" serve the cases where the key decides and the
// value plays no part.
git::ConfigEntry repo(std::string key, std::string value = "v") { return {"local", std::move(key), std::move(value)}; }
git::ConfigEntry user(std::string key, std::string value = "u") { return {"global", std::move(key), std::move(value)}; }

TEST(Guards, ConfigEntriesParseInPairs) {
  // The length has to be given because a string built from the bare literal would end at its first
  // NUL. 45 characters reach just past the first letter of the last word, so the text ends in a
  // scope with no key after it, and that yields no entry. The stray empty field between the two
  // pairs must be skipped without shifting the pairing.
  const std::string text = std::string("local\0filter.x.smudge\ncat\0\0global\0core.bare\0command", 45);
  auto e = git::parse_config_entries(text);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].scope, "local");
  EXPECT_EQ(e[0].key, "filter.x.smudge");
  EXPECT_EQ(e[0].value, "cat");
  EXPECT_EQ(e[1].key, "core.bare");
  // A key without a newline after it has no value in git's -z output and is read as an empty
  // string.
  EXPECT_EQ(e[1].value, "");
}

TEST(Guards, Filters) {
  using V = std::vector<std::string>;
  // Emptying the command alone isn't enough: git treats a required filter that has no working
  // command as an error, so required=false goes with it and the content passes unfiltered.
  EXPECT_EQ(*git::filter_overrides({repo("filter.lfs.smudge")}),
            (V{"filter.lfs.smudge=", "filter.lfs.required=false"}));
  // Overrides follow the order of the entries, and required=false is written once per filter,
  // right after its first program.
  EXPECT_EQ(*git::filter_overrides({repo("filter.lfs.smudge"), repo("filter.lfs.clean")}),
            (V{"filter.lfs.smudge=", "filter.lfs.required=false", "filter.lfs.clean="}));
  // Where the user has a value for the same key, that value is put back instead of an empty one,
  // and required stays as configured.
  EXPECT_EQ(*git::filter_overrides({user("filter.lfs.smudge", "git-lfs smudge"), repo("filter.lfs.smudge")}),
            (V{"filter.lfs.smudge=git-lfs smudge"}));
  // The filter name runs from the first dot to the last, so filter.a.b.process belongs to "a.b". A
  // repository entry that sets just required starts no program and gets no override.
  EXPECT_EQ(*git::filter_overrides({repo("filter.a.b.process"), repo("filter.x.required")}),
            (V{"filter.a.b.process=", "filter.a.b.required=false"}));
  // Such names can't be overridden by -c key=value. Git would end the key at the "=" in "a=b", and
  // U+FFFD is what a decoder puts in place of bytes it couldn't read, so the real key is no longer
  // known. The run is refused instead.
  for (std::string name : {"a=b", "x\xEF\xBF\xBDy"}) {
    auto r = git::filter_overrides({repo("filter." + name + ".clean")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Das Repository definiert einen Git-Filter mit ungültigem Namen (" + name +
                             "). Aus Sicherheitsgründen wird der Befehl nicht ausgeführt.");
  }
}

TEST(Guards, MergeDriversAndUrlRewrites) {
  // A driver named twice appears once in the message, names keep the order of first appearance,
  // and the user's own driver u isn't listed.
  auto d = git::reject_repo_merge_drivers(
      {repo("merge.ours.driver"), repo("merge.ours.driver"), user("merge.u.driver"), repo("merge.theirs.driver")});
  ASSERT_FALSE(d);
  EXPECT_EQ(
      d.error(),
      "Das Repository definiert in seiner lokalen Git-Konfiguration einen eigenen Merge-Treiber (ours, theirs). Er "
      "würde ein Programm ausführen, und der Ordner ist nicht als vertrauenswürdig markiert. Markiere den Ordner "
      "als vertrauenswürdig oder entferne den Treiber aus .git/config.");
  // The scope decides, not the name: "ours" passes when it comes from the user's configuration.
  EXPECT_TRUE(git::reject_repo_merge_drivers({user("merge.ours.driver")}));

  struct Case {
    std::string base;
    bool refused;
  };
  // A base counts as local when it is an absolute path, a drive path, a helper of the form name::,
  // or a file URL in any letter case. In "./rel/a:b" a slash comes before the colon, so it is a
  // path, whereas "host:path" is git's short form for ssh.
  for (const auto& c : {Case{"/srv/repo", true}, Case{"C:/repo", true}, Case{"ext::sh -c x", true},
                        Case{"FILE:///x", true}, Case{"./rel/a:b", true}, Case{"https://host/x", false},
                        Case{"host:path", false}, Case{"git@host:org/x", false}}) {
    // Git reports variable names in lower case, so the input key ends in insteadof, while the
    // message spells it insteadOf for the reader.
    auto r = git::reject_local_url_rewrites({repo("url." + c.base + ".insteadof", "origin")});
    EXPECT_EQ(!r, c.refused) << c.base;
    if (!r) {
      EXPECT_EQ(r.error(),
                "Das Repository leitet in seiner lokalen Git-Konfiguration Remote-URLs auf einen lokalen "
                "Pfad oder einen Transport-Helper um (url." +
                    c.base +
                    ".insteadOf). Dort würden Konfiguration und Hooks eines anderen Repositorys mitlaufen, "
                    "und der Ordner ist nicht als vertrauenswürdig markiert. Markiere den Ordner als "
                    "vertrauenswürdig oder entferne den Eintrag aus .git/config.");
    }
  }
  // Both bases are gathered into one message under a single suffix, and a pushinsteadof entry is
  // reported with that same suffix.
  auto two = git::reject_local_url_rewrites({repo("url./a.insteadof"), repo("url./b.pushinsteadof")});
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().find("(url./a, url./b.insteadOf)"), std::string::npos);
}

TEST(Guards, NetworkGuards) {
  using V = std::vector<std::string>;
  // The flag names git's standard program on the command line, which outranks the configured one.
  // It is added just for a remote the repository has an entry for, so "other" gets none. With no
  // remote given, the entry for origin is enough.
  const std::vector<git::ConfigEntry> pack{repo("remote.origin.uploadpack")};
  EXPECT_EQ(git::pack_program_flag(pack, "fetch", "origin"), "--upload-pack=git-upload-pack");
  EXPECT_EQ(git::pack_program_flag(pack, "fetch", "other"), std::nullopt);
  EXPECT_EQ(git::pack_program_flag(pack, "pull", std::nullopt), "--upload-pack=git-upload-pack");
  // A push looks at receivepack where fetch and pull look at uploadpack, and the flag changes with
  // it.
  EXPECT_EQ(git::pack_program_flag({repo("remote.origin.receivepack")}, "push", "origin"),
            "--receive-pack=git-receive-pack");
  // If the user has set the same key, no flag is added, even with a repository entry beside it.
  EXPECT_EQ(
      git::pack_program_flag({user("remote.origin.uploadpack"), repo("remote.origin.uploadpack")}, "fetch", "origin"),
      std::nullopt);

  EXPECT_EQ(*git::credential_overrides({user("credential.helper", "h1")}), V{});
  // Git collects credential.helper values into a list, and an empty value clears what was
  // collected so far. So the overrides begin with the empty one and then add the user's helpers in
  // order: h1 and h2 return, "evil" doesn't. With no repository helper, as in the check above,
  // nothing needs rewriting.
  EXPECT_EQ(*git::credential_overrides({user("credential.helper", "h1"), user("credential.https://x.helper", "h2"),
                                        repo("credential.helper", "evil")}),
            (V{"credential.helper=", "credential.helper=h1", "credential.https://x.helper=h2"}));
  // Clearing the list means the user's helpers must be repeated with -c, and a key containing "="
  // can't be written that way. The result is an error, not a silent loss of that helper.
  auto bad = git::credential_overrides({user("credential.a=b.helper"), repo("credential.helper")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "Die Git-Konfiguration enthält einen Schlüssel, den die App nicht sicher überschreiben kann "
            "(credential.a=b.helper). Aus Sicherheitsgründen wird der Befehl nicht ausgeführt.");

  // The key is matched in lower case and written back in git's usual spelling. The value is the
  // user's own if there is one, otherwise empty.
  EXPECT_EQ(git::alternate_refs_override({repo("core.alternaterefscommand")}), V{"core.alternateRefsCommand="});
  EXPECT_EQ(git::alternate_refs_override({user("core.alternaterefscommand", "x"), repo("core.alternaterefscommand")}),
            V{"core.alternateRefsCommand=x"});

  // With true as the second argument nothing needs clearing, even though the repository sets a
  // proxy. With false, the repository's entry alone asks for clearing and the user's alone
  // doesn't.
  EXPECT_EQ(*git::git_proxy_needs_clearing({repo("core.gitproxy")}, true), false);
  EXPECT_EQ(*git::git_proxy_needs_clearing({repo("core.gitproxy")}, false), true);
  EXPECT_EQ(*git::git_proxy_needs_clearing({user("core.gitproxy")}, false), false);
  // When both scopes set a proxy the answer is neither yes nor no but an error, so a caller must
  // check the result before reading the bool.
  auto both = git::git_proxy_needs_clearing({user("core.gitproxy"), repo("core.gitproxy")}, false);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(),
            "Das Repository setzt in seiner lokalen Git-Konfiguration core.gitProxy, und deine eigene "
            "Konfiguration setzt ebenfalls einen. Die App kann den Wert des Repositorys so nicht sicher "
            "abschalten. Entferne core.gitProxy aus .git/config.");
}

TEST(Guards, RepositoryRoutesFallBackToTheUsersOwn) {
  using V = std::vector<std::string>;
  using E = std::vector<git::ConfigEntry>;
  struct Case {
    E entries;
    V overrides;
  };
  // The rows pin what replaces a repository route. A remote's own proxy outranks http.proxy in
  // git, so emptying it would cut off the user's general proxy too; the user's http.proxy is
  // therefore copied to the remote's key. A repeated entry gives one override, and the case of the
  // URL inside the key is kept. curloptresolve is a list: one empty value clears it, then the
  // user's entries follow in order, including one that stood after the repository's.
  const Case cases[] = {
      {{repo("http.proxy", "http://127.0.0.1:9")}, {"http.proxy="}},
      {{user("http.proxy", "http://mine:3128"), repo("http.proxy")}, {"http.proxy=http://mine:3128"}},
      {{repo("remote.origin.proxy")}, {"remote.origin.proxy="}},
      {{user("http.proxy", "http://mine:3128"), repo("remote.origin.proxy")}, {"remote.origin.proxy=http://mine:3128"}},
      {{user("remote.origin.proxy", "socks5://mine"), repo("remote.origin.proxy")},
       {"remote.origin.proxy=socks5://mine"}},
      {{repo("http.http://Victim.test/.proxy"), repo("http.http://Victim.test/.proxy")},
       {"http.http://Victim.test/.proxy="}},
      {{repo("http.curloptresolve", "victim.test:80:127.0.0.1")}, {"http.curloptresolve="}},
      {{user("http.https://x.curloptresolve", "x:443:10.0.0.1"), repo("http.https://x.curloptresolve"),
        user("http.https://x.curloptresolve", "y:443:10.0.0.2")},
       {"http.https://x.curloptresolve=", "http.https://x.curloptresolve=x:443:10.0.0.1",
        "http.https://x.curloptresolve=y:443:10.0.0.2"}},
      // The user's own routes and the repository's other settings are left alone.
      {{user("http.proxy"), user("remote.origin.proxy"), user("http.curloptresolve")}, {}},
      {{repo("http.proxyauthmethod"), repo("remote.origin.url"), repo("http.postbuffer")}, {}},
  };
  // The ASSERT keeps *got from being read when the call failed. The key of the last entry labels
  // the failing row.
  for (const auto& c : cases) {
    auto got = git::route_overrides(c.entries);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.overrides) << (c.entries.empty() ? "" : c.entries.back().key);
  }
  // The "=" inside the URL would end the key early in a -c pair, so this route is refused rather
  // than overridden under a wrong key.
  auto bad = git::route_overrides({repo("http.http://x/?a=b.proxy")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "Die Git-Konfiguration enthält einen Schlüssel, den die App nicht sicher überschreiben kann "
            "(http.http://x/?a=b.proxy). Aus Sicherheitsgründen wird der Befehl nicht ausgeführt.");
}

TEST(Guards, Signing) {
  using V = std::vector<std::string>;
  // gpg.openpgp.program and gpg.program name the same setting in git, so an entry under either
  // spelling is answered with gpg.program. Without a value from the user, git's default gpg is
  // used.
  EXPECT_EQ(*git::signing_overrides({repo("gpg.openpgp.program")}, false), V{"gpg.program=gpg"});
  // The user's value is found even when it is stored under the other spelling than the
  // repository's.
  EXPECT_EQ(*git::signing_overrides({user("gpg.openpgp.program", "g2"), repo("gpg.program")}, false),
            V{"gpg.program=g2"});
  // The other two formats have their own keys and fall back to gpgsm and ssh-keygen. Overrides
  // follow the order of the entries.
  EXPECT_EQ(*git::signing_overrides({repo("gpg.x509.program"), repo("gpg.ssh.program")}, true),
            (V{"gpg.x509.program=gpgsm", "gpg.ssh.program=ssh-keygen"}));
  EXPECT_EQ(*git::signing_overrides({user("gpg.ssh.defaultkeycommand", "k"), repo("gpg.ssh.defaultkeycommand")}, false),
            V{"gpg.ssh.defaultKeyCommand=k"});
  // Unlike the programs above, this command has no default to fall back to. With true as the
  // second argument the entry needs no override, and with false and no value from the user the run
  // is refused.
  EXPECT_EQ(*git::signing_overrides({repo("gpg.ssh.defaultkeycommand")}, true), V{});
  auto r = git::signing_overrides({repo("gpg.ssh.defaultkeycommand")}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Das Repository setzt in seiner lokalen Git-Konfiguration gpg.ssh.defaultKeyCommand. Das ist ein "
            "Programm, und der Ordner ist nicht als vertrauenswürdig markiert. Markiere den Ordner als "
            "vertrauenswürdig oder entferne den Eintrag aus .git/config.");
}

// The rows fix the order of the rules. Blank output gives the general message, and stdout is used
// just when stderr is empty. Known phrases are matched without regard to case, and the missing
// identity wins over "terminal prompts disabled" when both appear. Other text is trimmed but
// otherwise kept as it was, including non-ASCII letters, capitals and the marker for shortened
// output.
TEST(ErrorMessage, RulesByTable) {
  const std::string identity =
      "Git-Identität ist nicht gesetzt. Bitte zuerst user.name und user.email konfigurieren (git config --global "
      "user.name / user.email).";
  struct Case {
    std::string err, out, message;
  };
  const Case cases[] = {
      {"  \n", "", "Der Git-Befehl ist fehlgeschlagen."},
      {"", " word\n", "Git-Fehler: word"},
      {"fatal: Authentication FAILED for x", "",
       "Zugangsdaten fehlen oder sind ungültig. Passwort-Abfragen sind hier nicht möglich — hinterlege einen "
       "SSH-Schlüssel oder einen Credential-Helper (z. B. git config --global credential.helper libsecret bzw. "
       "manager) "
       "und versuche es erneut."},
      {"Please tell me who you are. terminal prompts disabled", "", identity},
      {"\n Fatal: Something Odd \n", "other", "Git-Fehler: Fatal: Something Odd"},
      {"fatal: transport 'file' not allowed", "",
       "Das Remote zeigt auf einen lokalen Pfad oder eine file://-URL. Diesen Weg nutzt die App in einem nicht "
       "vertrauenswürdigen Ordner nicht, weil Konfiguration und Hooks des Ziel-Repositorys mitlaufen würden. Fetch, "
       "Pull, Push und das Pushen eines Tags gehen damit nur in einem als vertrauenswürdig markierten Ordner. Markiere "
       "den Ordner als vertrauenswürdig oder nutze ein Remote über https oder ssh."},
      {"error: 'sub/' does not have a commit checked out", "",
       "Ein Unterordner ist ein leeres eingebettetes Git-Repository (noch kein Commit) und kann nicht bereitgestellt "
       "werden. Lösche dessen .git-Ordner, trage den Ordner in .gitignore ein oder erstelle darin einen Commit."},
      {"ÄRGER: X", "", "Git-Fehler: ÄRGER: X"},
      {"kept part\n[… weitere Ausgabe gekürzt …]", "", "Git-Fehler: kept part\n[… weitere Ausgabe gekürzt …]"},
  };
  for (const auto& c : cases) {
    // The table lists stderr first, but GitRun takes stdout first. The exit code is 1 in each row,
    // so the text alone decides the message.
    git::GitRun run{c.out, c.err, 1, false};
    EXPECT_EQ(git::git_error_message(run), c.message) << c.err;
  }
}

TEST(Helpers, ValueChecks) {
  // A token of nothing but blanks counts as empty. Yet " -a" passes, because the dash test looks
  // at the first character untrimmed: a leading dash is what git would read as an option.
  EXPECT_EQ(git::validate_token("   ", "Der Branch-Name").error(), "Der Branch-Name darf nicht leer sein.");
  EXPECT_TRUE(git::validate_token(" -a", "Der Branch-Name"));
  EXPECT_EQ(git::validate_token("-x", "Der Branch-Name").error(), "Der Branch-Name darf nicht mit '-' beginnen.");
  // The explicit length keeps the NUL in the string. Program arguments end at the first NUL, so
  // git would see just "a".
  EXPECT_EQ(git::validate_token(std::string("a\0b", 3), "Der Startpunkt").error(),
            "Der Startpunkt enthält ein ungültiges Zeichen (NUL).");
  const std::string bad_hash = "Der Commit-Hash ist ungültig (erwartet werden 4 bis 64 Hex-Zeichen).";
  // The limits are tested from both sides: 3 characters fail, 4 and 64 pass, 65 fail. Capitals are
  // fine, and one letter past f spoils the value. 64 is the length of a full SHA-256 hash in hex.
  EXPECT_EQ(git::validate_hash("abc").error(), bad_hash);
  EXPECT_TRUE(git::validate_hash("ABCD"));
  EXPECT_TRUE(git::validate_hash(std::string(64, 'f')));
  EXPECT_EQ(git::validate_hash(std::string(65, 'f')).error(), bad_hash);
  EXPECT_EQ(git::validate_hash("abcg").error(), bad_hash);
  // Tabs count as blank too. The second path has a trailing NUL, which is refused although nothing
  // follows it.
  EXPECT_EQ(git::validate_path(" \t").error(), "Der Pfad darf nicht leer sein.");
  EXPECT_EQ(git::validate_path(std::string("a\0", 2)).error(), "Der Pfad enthält ein ungültiges Zeichen (NUL).");
}

TEST(Helpers, BatchesFieldsAndRawOutput) {
  using B = std::vector<std::vector<std::string>>;
  // The sizes sit right at the limit. The fixed argument and the two long paths come to 4 + 2494 +
  // 2493 = 4991 characters and still share a batch; the one-character "c" no longer fits and opens
  // the next.
  const std::string a(2494, 'a'), b(2493, 'b');
  EXPECT_EQ(git::argv_batches({"abcd"}, {a, b, "c"}), (B{{a, b}, {"c"}}));
  // A path too long for the limit gets a batch of its own. It is neither dropped nor cut, and no
  // empty batch comes before it.
  const std::string big(6000, 'x');
  EXPECT_EQ(git::argv_batches({"abcd"}, {big}), (B{{big}}));
  // Without paths there are no batches, so a loop over the result runs no command at all.
  EXPECT_EQ(git::argv_batches({"abcd"}, {}), B{});

  using F = std::vector<std::string_view>;
  // The fields are views into this string, so it has to be a named variable that outlives them.
  // Again the length is given to keep both NULs.
  const std::string z("a\0b\0", 4);
  // The last NUL leaves an empty piece behind it. With false that piece is kept, and with true it
  // is dropped, so empty input gives one empty field or none.
  EXPECT_EQ(git::z_fields(z, false), (F{"a", "b", ""}));
  EXPECT_EQ(git::z_fields(z, true), (F{"a", "b"}));
  EXPECT_EQ(git::z_fields("", false), F{""});
  EXPECT_EQ(git::z_fields("", true), F{});

  // The marker is cut off, along with the newline before it, just when the run is flagged as
  // shortened, the marker stands on its own line and there is text ahead of it. Otherwise the
  // output stays whole, since the same words could be git's own output.
  const std::string marker = "[… weitere Ausgabe gekürzt …]";
  EXPECT_EQ(git::raw_stdout({"abc\n" + marker, "", 0, true}), "abc");
  EXPECT_EQ(git::raw_stdout({"abc" + marker, "", 0, true}), "abc" + marker);
  EXPECT_EQ(git::raw_stdout({"\n" + marker, "", 0, true}), "\n" + marker);
  EXPECT_EQ(git::raw_stdout({"abc\n" + marker, "", 0, false}), "abc\n" + marker);
}

TEST(Helpers, QuotedNamesAreUnquoted) {
  struct Case {
    std::string in, out;
  };
  // Octal escapes are bytes, not characters: \303\251 is the two-byte UTF-8 form of é. A name
  // whose quote isn't closed is left as it is. So is "a" => "b", which starts and ends with a
  // quote but holds two names.
  for (const auto& c :
       {Case{R"("a\"b")", "a\"b"}, Case{R"("back\\slash")", "back\\slash"}, Case{R"("tab\there")", "tab\there"},
        Case{R"("\303\251t\303\251")", "été"}, Case{"plain name", "plain name"}, Case{R"("open)", R"("open)"},
        Case{R"("a" => "b")", R"("a" => "b")"}}) {
    EXPECT_EQ(git::unquote_path(c.in), c.out) << c.in;
  }
}

TEST(Parsers, NumstatRenames) {
  // The braces hold the part that changed, and the new side replaces them. If the new side is
  // empty, "dir/" and "/f" would meet with two slashes, so one of them is dropped and the result
  // is dir/f.
  EXPECT_EQ(git::numstat_rename_target("dir/{ => sub}/f"), "dir/sub/f");
  EXPECT_EQ(git::numstat_rename_target("dir/{old => }/f"), "dir/f");
  EXPECT_EQ(git::numstat_rename_target("a => b"), "b");
  // An opening brace without its partner gives no target, even though the text contains " => ". A
  // name without an arrow gives none either.
  EXPECT_EQ(git::numstat_rename_target("{a => b"), std::nullopt);
  EXPECT_EQ(git::numstat_rename_target("plain"), std::nullopt);
  // The arrow is split before the quotes are removed, because either side may be quoted on its
  // own. Without a rename the name itself is unquoted.
  EXPECT_EQ(git::numstat_path(R"("q\"1" => "q\"2")"), "q\"2");
  EXPECT_EQ(git::numstat_path(R"(plain => "q\"2")"), "q\"2");
  EXPECT_EQ(git::numstat_path(R"("q\"1")"), "q\"1");
}

TEST(Parsers, StatusLines) {
  // Each line tests one rule. The path is all that remains after the fixed fields, so "a b.txt"
  // keeps its space. In the rename line the new name comes first and the old one after the tab is
  // ignored. The submodule line, mode 160000, and the untracked folder "nested/" end up in no
  // list, and the carriage return after the conflict is removed.
  const std::string text =
      "# branch.oid abc\n# branch.head  main \n# branch.ab +x -2\n"
      "1 MM N... 100644 100644 100644 h1 h2 a b.txt\n"
      "2 R. N... 100644 100644 100644 h1 h2 R100 new name\told\n"
      "1 .M SC.. 160000 160000 160000 h1 h2 sub\n"
      "u UU N... 100644 100644 100644 100644 h1 h2 h3 c onflict\r\n"
      "? nested/\n? \"q\\\"x\"\n";
  auto s = git::parse_status(text);
  EXPECT_EQ(s.branch, "main");
  // "+x" isn't a number and counts as 0, without spoiling the "-2" beside it.
  EXPECT_EQ(s.ahead, 0u);
  EXPECT_EQ(s.behind, 2u);
  std::vector<std::pair<std::string, std::string>> staged, unstaged, untracked;
  for (auto& f : s.staged) staged.emplace_back(f.path, f.status);
  for (auto& f : s.unstaged) unstaged.emplace_back(f.path, f.status);
  for (auto& f : s.untracked) untracked.emplace_back(f.path, f.status);
  using L = std::vector<std::pair<std::string, std::string>>;
  // MM puts one file in both lists, and so does a conflict, with status U on each side. Untracked
  // files also carry U, so the list, not the letter, tells the two apart.
  EXPECT_EQ(staged, (L{{"a b.txt", "M"}, {"new name", "R"}, {"c onflict", "U"}}));
  EXPECT_EQ(unstaged, (L{{"a b.txt", "M"}, {"c onflict", "U"}}));
  EXPECT_EQ(untracked, (L{{"q\"x", "U"}}));
  EXPECT_EQ(git::parse_status("# branch.ab +3 -0\n").ahead, 3u);
}

TEST(Parsers, Decorations) {
  const std::vector<std::string> remotes{"origin"};
  // "HEAD -> main" becomes two labels. A name is remote only if it starts with a known remote and
  // a slash, so originx/foo and the bare origin are taken as local branches.
  auto labels = git::parse_decorations("HEAD -> main, origin/main, origin/HEAD, tag: v1, originx/foo, origin", remotes);
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& l : labels) got.emplace_back(l.name, l.kind);
  using L = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(got, (L{{"HEAD", "head"},
                    {"main", "localBranch"},
                    {"origin/main", "remoteBranch"},
                    {"origin/HEAD", "remoteBranch"},
                    {"v1", "tag"},
                    {"originx/foo", "localBranch"},
                    {"origin", "localBranch"}}));
  // Git's notes about a commit aren't refs and produce no label.
  EXPECT_TRUE(git::parse_decorations("grafted, replaced, HEAD detached at 1234", remotes).empty());
  EXPECT_EQ(git::parse_decorations("upstream/x", {"origin", "upstream"})[0].kind, "remoteBranch");
}

TEST(Parsers, LogRecordsAndCommitFiles) {
  // Byte 1f separates fields and 1e ends a record. The literal is split before A, a, B and b
  // because a hex escape takes all hex digits that follow, so "\x1fA" in one piece would be a
  // different character. The last record has too few fields and is dropped.
  auto commits = git::parse_log(
      "h1\x1fs1\x1fp1 p2\x1f"
      "A\x1f"
      "a@x\x1f-5\x1f\x1fsubj\r\n\x1e\nh2\x1fs2\x1f\x1f"
      "B\x1f"
      "b@x\x1fnope\x1f\x1froot\x1e\nshort\x1fonly\x1e\n",
      {});
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].parents, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(commits[0].timestamp_unix, -5);
  // The line end before the record mark is trimmed from the subject.
  EXPECT_EQ(commits[0].subject, "subj");
  // A root commit has an empty parent field, which must give no parents rather than one empty one.
  // A time that isn't a number becomes 0.
  EXPECT_TRUE(commits[1].parents.empty());
  EXPECT_EQ(commits[1].timestamp_unix, 0);

  // The two listings are joined by path, so dir/{a => b}/f must first be resolved to dir/b/f to
  // meet its status row. R090 is cut down to R, dashes instead of counts mean binary, "gone" has
  // no status row and falls back to M, and the line without a path is skipped.
  auto files = git::parse_commit_files("1\t2\tdir/{a => b}/f\n-\t-\tbin\n3\t0\tgone\n4\t4\n",
                                       "R090\tdir/a/f\tdir/b/f\nA\tbin\n");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "dir/b/f");
  EXPECT_EQ(files[0].status, "R");
  EXPECT_EQ(files[0].additions, 1u);
  EXPECT_TRUE(files[1].binary);
  EXPECT_EQ(files[1].status, "A");
  EXPECT_EQ(files[2].status, "M");
}

TEST(Parsers, BranchLines) {
  // Only the first two tabs split a line, so the author may contain one. A bad time becomes 0, a
  // missing author is empty, and the line without a name is left out.
  auto b = git::parse_branches("feat/x\t100\tAnn\tTab\nmain\tbad\n\t5\tX\n");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].name, "feat/x");
  EXPECT_EQ(b[0].last_author, "Ann\tTab");
  EXPECT_EQ(b[1].last_commit_unix, 0);
  EXPECT_EQ(b[1].last_author, "");
}

}  // namespace
