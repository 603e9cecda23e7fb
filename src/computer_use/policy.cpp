/*
 * Sorts applications into tiers by matching their bundle identifier and name against constant
 * tables, and finds risky words in labels. tier_of is the centre: it asks the built-in deny list,
 * then the user's own, then the browser and terminal tables, and the first match wins. Identifiers
 * are compared by prefix and case-sensitively, while names and labels are lower-cased first, so
 * the word tables must be written in lower case. Nothing here changes state, and the views handed
 * out point into the tables or to literals, so they stay valid for the whole run.
 */
#include "computer_use/internal/policy.h"

#include <algorithm>
#include <array>

#include "base/unicode_text.h"
#include "framework/app.h"

namespace computer_use::policy {
namespace {

using namespace std::string_view_literals;

// Our own bundle identifier without its last component.
constexpr std::string_view kSelf[] = {"dev.ambrel."};
// Ties the entry to the identifier the program is built with. If that changed alone, the "self"
// category would no longer match and the agent could operate this application.
static_assert(framework::kBundleId.starts_with(kSelf[0]));

// A final dot demands a further component: "com.lastpass." covers everything below that name but
// not "com.lastpass" itself. Without the dot, the entry matches the bare identifier and any longer
// one.
constexpr std::string_view kCredentials[] = {"com.agilebits.onepassword", "com.1password.", "com.apple.Passwords",
                                             "com.apple.keychainaccess", "com.bitwarden.", "org.keepassxc.",
                                             "com.lastpass.", "com.dashlane.", "com.enpass.", "in.sinew.Enpass",
                                             "com.nordpass.", "com.proton.pass",
                                             // The desktop's own keyrings and wallets.
                                             "org.gnome.seahorse", "org.kde.kwalletmanager"};
// "org.gnome.Settings" has no final dot and so also covers an identifier such as
// "org.gnome.SettingsDaemon".
constexpr std::string_view kSystem[] = {"com.apple.systempreferences", "com.apple.Settings", "com.apple.SecurityAgent",
                                        "com.apple.loginwindow",       "org.gnome.Settings", "org.kde.systemsettings"};
constexpr std::string_view kRemote[] = {
    "com.apple.ScreenSharing", "com.teamviewer.",     "com.anydesk.",         "com.realvnc.", "com.parsec.",
    "com.splashtop.",          "org.remmina.Remmina", "org.gnome.Connections"};
// The final dots keep short entries from reaching too far: "com.db." does not match "com.dbx.app".
// For the same reason "de.ing." does not cover "de.ingdiba.", which has its own entry.
constexpr std::string_view kFinance[] = {"com.apple.Wallet",   "com.moneymoney-app.",
                                         "com.outbankapp.",    "de.outbank.",
                                         "com.starfinanz.",    "de.starfinanz.",
                                         "de.sparkasse.",      "de.dkb.",
                                         "de.comdirect.",      "de.ing.",
                                         "de.ingdiba.",        "com.n26.",
                                         "de.number26.",       "com.buhl.",
                                         "de.buhl.",           "de.subsembly.",
                                         "com.subsembly.",     "de.traderepublic.",
                                         "com.traderepublic.", "de.consorsbank.",
                                         "de.postbank.",       "de.commerzbank.",
                                         "de.deutsche-bank.",  "com.db.",
                                         "com.revolut.",       "com.paypal.",
                                         "com.coinbase.",      "com.binance.",
                                         "com.kraken.",        "com.ledger.",
                                         "io.exodus.",         "com.bitpanda."};

// The order matters only to readers of deny_categories; is_default_denied gives the same answer in
// any order.
constexpr DenyCategory kCategories[] = {
    {"self", kSelf}, {"credentials", kCredentials}, {"system", kSystem}, {"remote", kRemote}, {"finance", kFinance}};

// Looked for anywhere in the name, so "Passwortmanager" is caught although "passwort" is only a
// part of the word.
constexpr std::string_view kNameSubstrings[] = {"password", "passwort", "onlinebanking"};
// These must be whole words, as they are short or common inside others: "Meine Bank" is denied,
// "Databank" is not.
constexpr std::string_view kNameWords[] = {"bank",          "banking",   "sparkasse", "volksbank", "raiffeisenbank",
                                           "schlüsselbund", "keychain",  "wallet",    "broker",    "crypto",
                                           "krypto",        "passwords", "passwörter"};

// Identifiers that get the Read tier. "com.apple.Safari" also covers
// "com.apple.SafariTechnologyPreview", and "firefox" covers "firefox-esr".
constexpr std::string_view kBrowsers[] = {
    "com.apple.Safari", "com.google.Chrome", "org.chromium.Chromium", "org.mozilla.firefox", "org.mozilla.nightly",
    "com.microsoft.edgemac", "com.brave.Browser", "company.thebrowser.", "com.operasoftware.", "com.vivaldi.",
    "app.zen-browser.", "com.kagi.kagimacOS", "org.torproject.", "com.duckduckgo.",
    // Desktop-file ids of the common Linux browsers.
    "firefox", "chromium", "google-chrome", "org.gnome.Epiphany"};

// Identifiers that get the Click tier: a command typed into one of these would run outside the
// agent's own command tool. Short entries reach far, since "code" covers any identifier that
// begins with these four letters, such as "code-oss".
constexpr std::string_view kTerminals[] = {
    "com.apple.Terminal", "com.googlecode.iterm2", "dev.warp.", "com.mitchellh.ghostty", "net.kovidgoyal.kitty",
    "io.alacritty", "org.alacritty", "com.github.wez.wezterm", "co.zeit.hyper", "com.microsoft.VSCode",
    "com.visualstudio.code", "com.vscodium", "com.todesktop.230313mzl4w4u92", "com.exafunction.windsurf",
    "com.jetbrains.", "com.apple.dt.Xcode", "com.google.android.studio", "dev.zed.", "com.sublimetext.",
    "com.panic.Nova", "com.barebones.bbedit",
    // Desktop-file ids of the common Linux terminals and editors.
    "org.gnome.Terminal", "org.kde.konsole", "xterm", "kitty", "code", "jetbrains-"};

// Compared as whole strings and case-sensitively. Static text, headings and images are listed
// beside the controls.
constexpr std::string_view kRoles[] = {"AXButton",
                                       "AXTextField",
                                       "AXTextArea",
                                       "AXSearchField",
                                       "AXCheckBox",
                                       "AXRadioButton",
                                       "AXPopUpButton",
                                       "AXComboBox",
                                       "AXMenuButton",
                                       "AXMenuItem",
                                       "AXLink",
                                       "AXTab",
                                       "AXSlider",
                                       "AXIncrementor",
                                       "AXColorWell",
                                       "AXDateField",
                                       "AXSegmentedControl",
                                       "AXDisclosureTriangle",
                                       "AXCell",
                                       "AXRow",
                                       "AXImage",
                                       "AXStaticText",
                                       "AXHeading"};

// The first entry that matches is returned, so the order decides which one is reported: "Jetzt
// kaufen" gives "kaufen", which stands before the phrase. Phrases need exactly one blank between
// their words, because the label is joined that way. "reply all" is there as a phrase so that a
// plain "Reply" passes.
constexpr std::string_view kRisky[] = {"send",
                                       "senden",
                                       "absenden",
                                       "versenden",
                                       "submit",
                                       "abschicken",
                                       "buy",
                                       "kaufen",
                                       "jetzt kaufen",
                                       "bestellen",
                                       "order",
                                       "place order",
                                       "pay",
                                       "bezahlen",
                                       "zahlen",
                                       "zahlungspflichtig",
                                       "purchase",
                                       "checkout",
                                       "kasse",
                                       "überweisen",
                                       "transfer",
                                       "delete",
                                       "löschen",
                                       "entfernen",
                                       "remove",
                                       "trash",
                                       "papierkorb",
                                       "erase",
                                       "empty trash",
                                       "papierkorb leeren",
                                       "sign",
                                       "unterschreiben",
                                       "signieren",
                                       "publish",
                                       "veröffentlichen",
                                       "post",
                                       "posten",
                                       "share",
                                       "teilen",
                                       "reply all",
                                       "allen antworten",
                                       "forward",
                                       "weiterleiten"};
// Adding or removing an entry fails the build until this number is changed with it.
static_assert(std::size(kRisky) == 43);

// An empty table matches nothing and gives false.
bool any_prefix(std::string_view id, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return has_prefix(id, p); });
}

}  // namespace

// Denied leaves the switch and shares the last return, so a value without a case of its own is
// reported as "denied" too.
std::string_view tier_name(Tier tier) {
  switch (tier) {
    case Tier::Full: return "full";
    case Tier::Read: return "read";
    case Tier::Click: return "click";
    case Tier::Denied: break;
  }
  return "denied";
}

std::span<const DenyCategory> deny_categories() { return kCategories; }

bool has_prefix(std::string_view bundle_id, std::string_view prefix) { return bundle_id.starts_with(prefix); }

// The identifier is tried first, then the name. The name catches applications whose identifier is
// in no table, for example an unknown vendor's "Crypto Wallet".
bool is_default_denied(std::string_view bundle_id, std::string_view name) {
  for (const auto& c : kCategories)
    if (any_prefix(bundle_id, c.prefixes)) return true;
  const std::string lower = base::unicode_lower(name);
  for (auto s : kNameSubstrings)
    if (lower.find(s) != std::string::npos) return true;
  for (auto word : base::unicode_words(lower))
    if (std::find(std::begin(kNameWords), std::end(kNameWords), word) != std::end(kNameWords)) return true;
  return false;
}

Tier tier_of(std::string_view bundle_id, std::string_view name, const std::vector<std::string>& user_denied) {
  // An application without an identifier is denied, because it would match no table below and end
  // up as Full.
  if (bundle_id.empty() || is_default_denied(bundle_id, name)) return Tier::Denied;
  // The user's entries must equal the identifier exactly; they are not prefixes like the built-in
  // ones. They come before the browser and terminal tables, so a browser the user has denied is
  // Denied and not Read.
  if (std::find(user_denied.begin(), user_denied.end(), bundle_id) != user_denied.end()) return Tier::Denied;
  // Browsers are tried before terminals, so an identifier found in both tables would get Read, the
  // stricter tier for acting.
  if (any_prefix(bundle_id, kBrowsers)) return Tier::Read;
  if (any_prefix(bundle_id, kTerminals)) return Tier::Click;
  return Tier::Full;
}

// The text also points the model to the tool meant for the job. evaluate asks for it only with
// Read, Click or Denied; Full would get the text for a locked application.
std::string tier_refusal(Tier tier, std::string_view name) {
  std::string out(name);
  switch (tier) {
    case Tier::Read: return out + " ist ein Browser: nur Bildschirmfotos. Für Webseiten gibt es die Browser-Werkzeuge.";
    case Tier::Click:
      return out +
             " ist ein Terminal oder eine Entwicklungsumgebung: klicken und scrollen, aber nicht tippen. Für Befehle "
             "gibt es runCommand.";
    default: return out + " ist gesperrt und kann nicht bedient werden.";
  }
}

bool is_listed_role(std::string_view role) {
  return std::find(std::begin(kRoles), std::end(kRoles), role) != std::end(kRoles);
}

std::string_view risky_phrase_in(std::string_view label) {
  const std::string lower = base::unicode_lower(label);
  const auto words = base::unicode_words(lower);
  // The words are joined again with single blanks, so that a phrase is found whatever separated
  // its words in the label.
  std::string joined;
  for (auto w : words) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  for (auto entry : kRisky) {
    // Only entries with a blank are searched for in the joined text. Single words are compared
    // with whole words, so "Posteingang" does not count as "post".
    if (entry.find(' ') != std::string_view::npos) {
      if (joined.find(entry) != std::string::npos) return entry;
    } else if (std::find(words.begin(), words.end(), entry) != words.end()) {
      // The view returned is the table's entry and not a part of `lower`, which ends with this
      // call.
      return entry;
    }
  }
  return {};
}

}  // namespace computer_use::policy
