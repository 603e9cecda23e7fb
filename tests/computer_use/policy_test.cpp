// The fixed policy: tiers of applications, the built-in deny list and the risky words.
#include "computer_use/internal/policy.h"

#include <gtest/gtest.h>

namespace {

using computer_use::policy::Tier;
namespace policy = computer_use::policy;

TEST(Tiers, ByBundleIdentifierAndName) {
  struct Case {
    const char* id;
    const char* name;
    Tier want;
  };
  // Names are compared without regard to case and mostly by whole words: "Meine Bank" is denied,
  // "Datenbank" and "Bankett" are not. Hyphen and underscore end a word, the superscript in
  // "Bank²" does not. Some terms also match inside a word, as in "MyPasswords". Identifiers match
  // by case-sensitive prefix, so com.microsoft.VSCodeInsiders gets the click tier, while
  // com.vivaldi is too short for its prefix and stays full.
  const std::vector<Case> cases{
      {"", "Notizen", Tier::Denied},  // no bundle identifier
      {"org.example.Notes", "Meine Bank", Tier::Denied},
      {"org.example.Db", "Datenbank Pro", Tier::Full},
      {"org.example.Party", "Bankett", Tier::Full},
      {"org.example.B", "Bank²", Tier::Full},
      {"org.example.V", "Volksbank-App", Tier::Denied},
      {"org.example.X", "bank_x", Tier::Denied},
      {"org.example.C", "Crypto Wallet", Tier::Denied},
      {"org.example.S", "Schlüsselbund", Tier::Denied},
      {"org.example.P", "Passwörter", Tier::Denied},
      {"org.example.M", "MyPasswords", Tier::Denied},
      {"org.example.O", "ONLINEBANKING plus", Tier::Denied},
      {"com.apple.Safari", "Safari", Tier::Read},
      {"com.apple.Safari.Beta", "Safari Beta", Tier::Read},
      {"com.apple.safari", "Safari", Tier::Full},  // prefixes are case-sensitive
      {"com.vivaldi", "Vivaldi", Tier::Full},
      {"com.vivaldi.Vivaldi", "Vivaldi", Tier::Read},
      {"com.microsoft.VSCodeInsiders", "Code", Tier::Click},
      // The Linux ids.
      {"firefox", "Firefox", Tier::Read},
      {"firefox-esr", "Firefox ESR", Tier::Read},
      {"chromium", "Chromium", Tier::Read},
      {"google-chrome", "Google Chrome", Tier::Read},
      {"org.gnome.Epiphany", "Web", Tier::Read},
      {"org.gnome.Terminal", "Terminal", Tier::Click},
      {"org.kde.konsole", "Konsole", Tier::Click},
      {"xterm", "XTerm", Tier::Click},
      {"kitty", "kitty", Tier::Click},
      {"code", "Visual Studio Code", Tier::Click},
      {"jetbrains-idea", "IntelliJ IDEA", Tier::Click},
      {"org.gnome.terminal", "Terminal", Tier::Full},  // as the desktop file spells it, only
      {"org.keepassxc.KeePassXC", "KeePassXC", Tier::Denied},
      {"org.gnome.seahorse.Application", "Seahorse", Tier::Denied},
      {"org.kde.kwalletmanager5", "KWallet", Tier::Denied},
      {"org.gnome.Settings", "Einstellungen", Tier::Denied},
      {"org.kde.systemsettings", "Systemeinstellungen", Tier::Denied},
      {"org.remmina.Remmina", "Remmina", Tier::Denied},
      {"org.gnome.Connections", "Verbindungen", Tier::Denied},
      {"dev.ambrel.desktop", "Ambrel", Tier::Denied},
      {"dev.ambrel.other", "Anything", Tier::Denied},
      {"org.example.Fixture", "CU Fixture", Tier::Full},
  };
  // The user's list is empty, so the fixed rules alone decide.
  for (const auto& c : cases) EXPECT_EQ(policy::tier_of(c.id, c.name, {}), c.want) << c.id << " / " << c.name;
}

TEST(Tiers, TheUserListDeniesExactIdentifiersOnly) {
  // "firefox" is also a known browser, which shows that the user's denial outranks the read tier.
  // org.example.AppPro merely begins with a listed identifier and stays full, unlike with the
  // built-in prefixes.
  const std::vector<std::string> user{"firefox", "org.example.App"};
  EXPECT_EQ(policy::tier_of("firefox", "Firefox", user), Tier::Denied);
  EXPECT_EQ(policy::tier_of("org.example.AppPro", "App Pro", user), Tier::Full);
  EXPECT_EQ(policy::tier_of("org.example.App", "App", user), Tier::Denied);
}

TEST(Tiers, NamesAndRefusals) {
  // These names go out in the results of the listing and access tools, so changing one changes
  // what callers receive.
  EXPECT_EQ(policy::tier_name(Tier::Full), "full");
  EXPECT_EQ(policy::tier_name(Tier::Read), "read");
  EXPECT_EQ(policy::tier_name(Tier::Click), "click");
  EXPECT_EQ(policy::tier_name(Tier::Denied), "denied");
  // The app's name is placed in front unchanged, and the rest depends on the tier, telling the
  // caller what is still possible or which tool to use instead.
  EXPECT_EQ(policy::tier_refusal(Tier::Read, "Firefox"),
            "Firefox ist ein Browser: nur Bildschirmfotos. Für Webseiten gibt es die Browser-Werkzeuge.");
  EXPECT_EQ(policy::tier_refusal(Tier::Click, "Terminal"),
            "Terminal ist ein Terminal oder eine Entwicklungsumgebung: klicken und scrollen, aber nicht tippen. Für "
            "Befehle gibt es runCommand.");
  EXPECT_EQ(policy::tier_refusal(Tier::Denied, "KeePassXC"), "KeePassXC ist gesperrt und kann nicht bedient werden.");
}

TEST(DenyCategories, FiveKeysInOrderWithOurOwnPrefix) {
  std::vector<std::string_view> keys;
  for (const auto& c : policy::deny_categories()) keys.push_back(c.key);
  // The order counts, because the deny list shows its category rows in this same sequence.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"self", "credentials", "system", "remote", "finance"}));
  // The complete list is compared, so a second prefix under "self" would fail too. The trailing
  // dot makes the prefix end at a name boundary: dev.ambrel.other matches, dev.ambrelx would not.
  EXPECT_EQ(std::vector<std::string_view>(policy::deny_categories()[0].prefixes.begin(),
                                          policy::deny_categories()[0].prefixes.end()),
            std::vector<std::string_view>{"dev.ambrel."});
}

TEST(Roles, WholeNamesCaseSensitive) {
  EXPECT_TRUE(policy::is_listed_role("AXButton"));
  EXPECT_TRUE(policy::is_listed_role("AXHeading"));
  // A secure text field is not a listed role, and neither is the lower-case spelling or an empty
  // string.
  for (const char* r : {"AXGroup", "AXWindow", "axbutton", "AXSecureTextField", ""})
    EXPECT_FALSE(policy::is_listed_role(r)) << r;
}

TEST(RiskyLabels, WholeWordsAndPhrases) {
  struct Case {
    const char* label;
    const char* want;
  };
  // The result is the phrase found, in lower case, or an empty string when nothing matches. Case
  // folding covers umlauts, so "ÜBERWEISEN" gives "überweisen". Punctuation separates words, which
  // is why "Place-Order" yields "order" and the ellipsis after "senden" does no harm. Runs of
  // spaces count as one, so "Reply   all" still matches the two-word phrase. "Deleted" is a
  // different word from "delete" and does not match.
  const std::vector<Case> cases{
      {"Jetzt kaufen", "kaufen"},  // the word comes first in the list
      {"E-Mail senden…", "senden"},
      {"Undo Delete", "delete"},
      {"Deleted items", ""},
      {"Signal", ""},
      {"Papierkorb leeren", "papierkorb"},
      {"Löschen", "löschen"},
      {"ÜBERWEISEN", "überweisen"},
      {"Reply   all", "reply all"},
      {"Place-Order", "order"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::risky_phrase_in(c.label), c.want) << c.label;
}

}  // namespace
