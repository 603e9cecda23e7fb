// The inspector window's pure rules: its title, where it may navigate, its host page and label,
// and which host pages would lie on an origin of the app.
#include "preview_inspect/preview_devtools.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/app.h"
#include "support/fake_backend.h"

namespace {

using namespace preview_inspect;

// Control characters are removed first, then blanks at the ends are trimmed, the text is cut to
// 120 characters and trimmed once more. If nothing is left, or there was no title, the fallback
// name is used.
TEST(InspectWindowTitle, CleanedTrimmedAndCut) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  };
  const std::string long_title(300, 'x');
  // 119 letters, a blank at 120: the cut leaves a trailing blank, trimmed again.
  const std::string blank_at_cut = std::string(119, 'a') + " bcd";
  // Two-byte letters count as one character each.
  std::string umlauts;
  // Each round adds one two-byte letter, giving 130 characters in 260 bytes.
  for (int i = 0; i < 130; ++i) umlauts += "\xC3\xA4";
  // Some literals are split before the letter b because a hex escape in C++ takes in all the hex
  // digits that follow it, and b is one.
  for (const Case& c : {
           Case{std::nullopt, "Ambrel"},
           Case{"", "Ambrel"},
           Case{"   \t ", "Ambrel"},
           Case{"\x01\x02\x1F\x7F", "Ambrel"},
           Case{"\xC2\x85\xC2\x9F", "Ambrel"},          // U+0085 and U+009F, C1 controls
           Case{"  Seite\x07 eins\n ", "Seite eins"},   // controls go, blanks at the ends too
           Case{"\xC2\xA0Titel\xE3\x80\x80", "Titel"},  // Unicode white space trimmed
           Case{"a\xC2\xA0"
                "b",
                "a\xC2\xA0"
                "b"},  // inner white space stays
           Case{long_title, std::string(120, 'x')},
           Case{blank_at_cut, std::string(119, 'a')},
       }) {
    EXPECT_EQ(inspect_window_title(c.in), c.out) << c.in.value_or("(none)");
  }
  const std::string cut = inspect_window_title(umlauts);
  // 120 letters of two bytes are 240 bytes. A cut that counted bytes would stop at 60 letters.
  EXPECT_EQ(cut.size(), 240u);
  EXPECT_EQ(cut, umlauts.substr(0, 240));
}

// The window may show the host page, anything on the page's own origin, and two about: addresses.
// The host page must match in scheme, host, port and path and carry no user name, while its query
// and fragment are free. For the page only scheme, host and port count, so a user name or any path
// is accepted there.
TEST(InspectWindowMayLoad, HostPagePageOriginAndAboutOnly) {
  const base::Url base = host_page_base(40100, "tok123");
  // The token is part of the path, so a host page with another token does not match.
  EXPECT_EQ(base.href(), "http://localhost:40100/tok123/__zorv-inspect");
  struct Case {
    const char* url;
    bool allowed;
  };
  // A blob: address is judged by the origin written inside it: the one with port 40200 passes, and
  // port 40201 or null does not. localhost:40200 fails although it may reach the same machine,
  // because origins are compared by host name.
  for (const Case& c : {
           Case{"http://localhost:40100/tok123/__zorv-inspect", true},
           Case{"http://localhost:40100/tok123/__zorv-inspect?url=x#frag", true},
           Case{"http://LOCALHOST:40100/tok123/__zorv-inspect", true},  // the host as parsed
           Case{"http://localhost:40100/tok123/__zorv-inspect/", false},
           Case{"http://localhost:40100/other/__zorv-inspect", false},
           Case{"http://localhost:40101/tok123/__zorv-inspect", false},
           Case{"https://localhost:40100/tok123/__zorv-inspect", false},
           Case{"http://u:p@localhost:40100/tok123/__zorv-inspect", false},
           Case{"http://127.0.0.1:40200/", true},
           Case{"http://127.0.0.1:40200/deep/page.html?q=1#x", true},
           Case{"http://u@127.0.0.1:40200/", true},  // the origin is what counts
           Case{"http://127.0.0.1:40201/", false},
           Case{"http://127.0.0.1/", false},
           Case{"https://127.0.0.1:40200/", false},
           Case{"http://localhost:40200/", false},
           Case{"blob:http://127.0.0.1:40200/0b6e2f3c-1111-2222-3333-444455556666", true},
           Case{"blob:http://127.0.0.1:40201/0b6e2f3c", false},
           Case{"blob:null/0b6e2f3c", false},
           Case{"about:blank", true},
           Case{"about:srcdoc", true},
           Case{"about:config", false},
           Case{"file:///etc/passwd", false},
           Case{"data:text/html,<p>x</p>", false},
           Case{"javascript:alert(1)", false},
           Case{"ws://127.0.0.1:40200/", false},
           Case{"not a url", false},
       }) {
    EXPECT_EQ(inspect_window_may_load(c.url, base, 40200), c.allowed) << c.url;
  }
}

// The whole page address travels as the value of a single "url" pair. Its own ampersands, percent
// signs and # have to be escaped, or q=1 and r would be read as pairs of the host page.
TEST(InspectHostPage, UrlCarriesThePageAsOneFormPair) {
  const base::Url base = host_page_base(40100, "tok");
  // The address has a blank, an escaped ampersand and a fragment, the parts most easily lost or
  // decoded twice on the way.
  auto page = base::Url::parse("http://127.0.0.1:40200/a b/x.html?__zorv_nav=abc&q=1&r=%26#part");
  ASSERT_TRUE(page);
  const base::Url url = host_page_url(base, *page);
  ASSERT_TRUE(url.query);
  const auto pairs = base::form_urlencoded_parse(*url.query);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "url");
  // Compared with href and not with the literal, since parsing may have changed the spelling, such
  // as the blank in the path.
  EXPECT_EQ(pairs[0].second, page->href());
  EXPECT_EQ(url.path, base.path);
  // #part belongs to the inspected page and sits inside the query value, so the host page's URL
  // has no fragment of its own.
  EXPECT_FALSE(url.fragment);
  // The URL built here has to pass the window's own navigation check, or the window could not open
  // it.
  EXPECT_TRUE(inspect_window_may_load(url.href(), base, 40200));
  EXPECT_EQ(inspect_window_label(40200), "preview-inspect-40200");
}

// The app owns the origin of its development server and its fixed localhost names. Port 3030
// matches and 3031 does not, so another local server is not taken for the app.
TEST(InspectHostPage, AppOrigins) {
  const auto url = [](const char* text) { return *base::Url::parse(text); };
  const std::optional<base::Url> dev = url("http://localhost:3030/");
  struct Case {
    const char* url;
    bool app;
  };
  for (const Case& c : {
           Case{"http://localhost:3030/tok/__zorv-inspect", true},
           Case{"http://localhost:3031/tok/__zorv-inspect", false},
           Case{"http://ambrel.localhost/x", true},
           Case{"https://ambrel.localhost/x", true},
           Case{"ambrel://localhost/x", true},
           Case{"http://localhost:40100/tok/__zorv-inspect", false},
       }) {
    EXPECT_EQ(is_app_origin(url(c.url), dev), c.app) << c.url;
  }
  // Without a development server the same address is an ordinary local page.
  EXPECT_FALSE(is_app_origin(url("http://localhost:3030/"), std::nullopt));
  // The embedded configuration's development server is the one the check knows.
  ASSERT_TRUE(development_url());
  EXPECT_TRUE(is_app_origin(url("http://localhost:3030/a"), development_url()));
}

// A back end that makes external-page windows and records what is done to them.
class WindowBackend : public test_support::FakeBackend {
 public:
  // The failure comes before anything is stored or recorded, so a failed build leaves `made` and
  // the list of effects as they were. On success the window is registered as not shown, which lets
  // a later call find it by its label.
  base::Status create_window(const framework::WindowSpec& spec) override {
    if (fail_next) return base::fail("cannot make the window");
    made = spec;
    add_window(spec.label, Shown::kNo);
    record("create " + spec.label + " " + (spec.external ? spec.external->url : spec.url));
    return {};
  }
  // Like create_window, it records nothing when told to fail; tests rely on that to see that no
  // later step ran.
  base::Status navigate(std::string_view label, std::string_view url) override {
    if (fail_next) return base::fail("cannot load");
    record("navigate " + std::string(label) + " " + std::string(url));
    return {};
  }
  base::Status set_title(std::string_view label, std::string_view title) override {
    record("title " + std::string(label) + " " + std::string(title));
    return {};
  }
  base::Status show_web_inspector(std::string_view label) override {
    record("inspector " + std::string(label));
    return {};
  }
  // Holds the last specification that was built, so a test can look at it and call its may_load
  // check; empty until a window is made.
  std::optional<framework::WindowSpec> made;
  // Affects building and navigating, and stays on until a test turns it off.
  bool fail_next = false;
};

// Describes a window as the command would. The host page sits at port 40100 with a fixed token, so
// two windows differ just in page, title and page port. The base has to be set before the URL,
// which is built from it. `page` must be a valid URL.
InspectWindow window_for(std::uint16_t page_port, std::string page, std::string title) {
  InspectWindow w;
  w.label = inspect_window_label(page_port);
  w.title = std::move(title);
  w.host_page_base = host_page_base(40100, "tok");
  w.host_page_url = host_page_url(w.host_page_base, *base::Url::parse(page));
  w.page_port = page_port;
  return w;
}

// The label comes from the page port, so a second call for 40200 finds the first window and steers
// it instead of making another, and closing needs nothing but the port.
TEST(InspectWindowOnTheFramework, BuiltOnceThenReusedAndClosedByPort) {
  WindowBackend backend;
  framework::App app(framework::AppPaths{}, &backend);
  const InspectWindow first = window_for(40200, "http://127.0.0.1:40200/a.html", "Erste");
  ASSERT_TRUE(show_inspect_window(app, first));
  ASSERT_TRUE(backend.made);
  const framework::WindowSpec& spec = *backend.made;
  EXPECT_EQ(spec.label, "preview-inspect-40200");
  EXPECT_EQ(spec.title, "Erste");
  ASSERT_TRUE(spec.external);
  EXPECT_EQ(spec.external->url, first.host_page_url.href());
  EXPECT_EQ(spec.external->all_frames_script, kInspectFlagScript);
  EXPECT_TRUE(spec.external->web_inspector);
  // The window's check is bound to the host page and the page port of the call that built it.
  ASSERT_TRUE(spec.external->may_load);
  EXPECT_TRUE(spec.external->may_load(first.host_page_url.href()));
  EXPECT_TRUE(spec.external->may_load("http://127.0.0.1:40200/other.html"));
  EXPECT_FALSE(spec.external->may_load("http://127.0.0.1:40201/"));
  // The order counts as well: the window is made, shown and focused before its inspector opens.
  EXPECT_EQ(backend.effects(), (std::vector<std::string>{"create preview-inspect-40200 " + first.host_page_url.href(),
                                                         "show preview-inspect-40200", "focus preview-inspect-40200",
                                                         "inspector preview-inspect-40200"}));

  // Empties the recorded effects while the window itself stays known, so the next call takes the
  // reuse path.
  backend.clear();
  const InspectWindow second = window_for(40200, "http://127.0.0.1:40200/b.html", "Zweite");
  ASSERT_TRUE(show_inspect_window(app, second));
  EXPECT_EQ(backend.effects(),
            (std::vector<std::string>{"navigate preview-inspect-40200 " + second.host_page_url.href(),
                                      "title preview-inspect-40200 Zweite", "show preview-inspect-40200",
                                      "focus preview-inspect-40200", "inspector preview-inspect-40200"}));

  // A failed navigation of the existing window is the command's error; nothing else happens.
  backend.clear();
  // With the window already there, the failure strikes the navigation. It comes first in the reuse
  // path, so title, show, focus and inspector must not follow.
  backend.fail_next = true;
  const auto failed = show_inspect_window(app, second);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot load");
  EXPECT_TRUE(backend.effects().empty());
  backend.fail_next = false;

  backend.clear();
  close_inspect_window(app, 40201);  // no window of that port
  EXPECT_TRUE(backend.effects().empty());
  close_inspect_window(app, 40200);
  EXPECT_EQ(backend.effects(), (std::vector<std::string>{"destroy preview-inspect-40200"}));
  // Once closed, the window is no longer found under its label.
  EXPECT_FALSE(app.window("preview-inspect-40200"));
}

// No window exists for port 40300, so the call goes to create_window and its message comes back
// unchanged. Nothing is shown or focused afterwards.
TEST(InspectWindowOnTheFramework, ABuildFailureIsTheError) {
  WindowBackend backend;
  framework::App app(framework::AppPaths{}, &backend);
  backend.fail_next = true;
  const auto failed = show_inspect_window(app, window_for(40300, "http://127.0.0.1:40300/", "T"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot make the window");
  EXPECT_TRUE(backend.effects().empty());
}

}  // namespace
