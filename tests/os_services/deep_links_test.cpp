// The deep-link handler's two phases and the URL texts it hands on.
#include <gtest/gtest.h>

#include "os_services/deep_links.h"
#include "shell_ui/hidden_launch.h"
#include "shell_ui/main_window.h"
#include "support/fake_backend.h"

namespace {

using test_support::FakeBackend;

// Starts in the state of a hidden launch before the first paint: hidden is set, painted is not and
// no links are queued. The handler finds both objects through the app's managed states, while the
// tests keep their own pointers to set flags and read results.
class DeepLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.states().manage(pending_ptr, "PendingDeepLinks");
    launch->hidden = true;
    app.states().manage(launch, "HiddenLaunch");
  }

  FakeBackend backend{{"main", "quick-input"}};
  framework::App app{framework::AppPaths{}, &backend};
  std::shared_ptr<PendingDeepLinks> pending_ptr = std::make_shared<PendingDeepLinks>();
  PendingDeepLinks& pending = *pending_ptr;
  std::shared_ptr<HiddenLaunch> launch = std::make_shared<HiddenLaunch>();
};

TEST_F(DeepLinksTest, BeforeThePaintALinkOnlyClearsTheHiddenFlag) {
  deep_link_handler(app, {"dev.ambrel.desktop:a", "dev.ambrel.desktop:b"});
  EXPECT_FALSE(launch->hidden.load());
  EXPECT_TRUE(backend.effects().empty());  // no event, no focus yet
  // Taking empties the queue, so the second call finds nothing.
  EXPECT_EQ(take_pending_deep_links(pending),
            (std::vector<std::string>{"dev.ambrel.desktop:a", "dev.ambrel.desktop:b"}));
  EXPECT_TRUE(take_pending_deep_links(pending).empty());
}

TEST_F(DeepLinksTest, AfterThePaintALinkFocusesMainAtOnce) {
  launch->painted = true;
  deep_link_handler(app, {"dev.ambrel.desktop:a"});
  EXPECT_FALSE(launch->hidden.load());
  // The link is still queued although the window is shown: only a first take ends the queueing,
  // not the paint.
  EXPECT_EQ(backend.effects(), (std::vector<std::string>{"show main", "focus main"}));
  EXPECT_EQ(take_pending_deep_links(pending).size(), 1u);
}

TEST_F(DeepLinksTest, OnceTakenLinksAreEmittedAndNeverQueued) {
  (void)take_pending_deep_links(pending);
  // The take above returned nothing, yet it switched the handler to emitting. Both links go out as
  // one event with a JSON array, after the window is shown and focused.
  deep_link_handler(app, {"dev.ambrel.desktop:one", "dev.ambrel.desktop:two"});
  EXPECT_EQ(backend.effects(),
            (std::vector<std::string>{"show main", "focus main",
                                      R"(deep-link ["dev.ambrel.desktop:one","dev.ambrel.desktop:two"])"}));
  EXPECT_TRUE(take_pending_deep_links(pending).empty());
}

TEST_F(DeepLinksTest, ARequestWithAnUnparsableUrlChangesNothing) {
  // One bad URL rejects the whole request, the good link before it included. The take two lines
  // down also switches to emitting, so the second request checks the same rule in that phase.
  deep_link_handler(app, {"dev.ambrel.desktop:ok", "not a url"});
  EXPECT_TRUE(launch->hidden.load());
  EXPECT_TRUE(take_pending_deep_links(pending).empty());
  deep_link_handler(app, {"dev.ambrel.desktop:ok", "also bad"});
  EXPECT_TRUE(backend.effects().empty());
}

TEST_F(DeepLinksTest, WithoutTheStateLinksAreDropped) {
  // This app has no managed states at all, so there is neither a queue nor a flag to work with.
  FakeBackend other{{"main"}};
  framework::App bare{framework::AppPaths{}, &other};
  deep_link_handler(bare, {"dev.ambrel.desktop:a"});
  EXPECT_TRUE(other.effects().empty());
}

// The texts of the WHATWG serialisation (node's `new URL(u).href`).
TEST_F(DeepLinksTest, UrlsAreReserialised) {
  // The scheme is lowercased, but the host keeps its case because the scheme is not one of the
  // special web ones. With a // part, spaces become %20 and a/../b shrinks to b. In an opaque path
  // the spaces stay, while ä still turns into its UTF-8 bytes %C3%A4.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"dev.ambrel.desktop://Auth/x y?q=\xc3\xa4", "dev.ambrel.desktop://Auth/x%20y?q=%C3%A4"},
      {"dev.ambrel.desktop:open?x=1", "dev.ambrel.desktop:open?x=1"},
      {"dev.ambrel.desktop://HOST/a/../b#Fr\xc3\xa4 g", "dev.ambrel.desktop://HOST/b#Fr%C3%A4%20g"},
      {"DEV.Ambrel.Desktop:Opaque Path \xc3\xa4", "dev.ambrel.desktop:Opaque Path %C3%A4"},
  };
  std::vector<std::string> in, out;
  for (const auto& c : cases) {
    in.emplace_back(c.in);
    out.emplace_back(c.out);
  }
  deep_link_handler(app, in);
  EXPECT_EQ(take_pending_deep_links(pending), out);
}

TEST_F(DeepLinksTest, RevealIfPaintedWaitsForBothFlags) {
  // Neither condition holds at first, then only painted does. The window is shown once it is
  // painted and no longer hidden.
  reveal_if_painted(app);
  launch->painted = true;
  reveal_if_painted(app);  // still hidden
  EXPECT_TRUE(backend.effects().empty());
  launch->hidden = false;
  reveal_if_painted(app);
  EXPECT_EQ(backend.effects(), (std::vector<std::string>{"show main", "focus main"}));
}

}  // namespace
