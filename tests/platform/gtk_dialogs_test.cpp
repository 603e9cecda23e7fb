// The GTK dialogs on a display of their own: a question shows and returns at once, the main
// loop keeps serving timers and further calls while it is open, and the answer comes through
// the reply when a person presses a button.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "support/framework/desktop/x_clients.h"
#include "platform/dialogs/dialogs.h"
#include "platform/dialogs/windows.h"

namespace platform::dialogs {
namespace {

using namespace std::chrono_literals;

base::Status post_to_loop(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return {};
}

GtkWindow* mapped_question(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    if (GTK_IS_MESSAGE_DIALOG(w) && t && title == t && gtk_widget_get_mapped(GTK_WIDGET(w))) found = w;
  }
  g_list_free(all);
  return found;
}

GtkButton* button_labelled(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_BUTTON(widget)) {
    const char* l = gtk_button_get_label(GTK_BUTTON(widget));
    if (l && label == l) return GTK_BUTTON(widget);
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkButton* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = button_labelled(GTK_WIDGET(c->data), label);
  g_list_free(children);
  return found;
}

class GtkDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_test::XvfbDisplay::get().ok()) << "Xvfb did not start";
    service_ = desktop_dialogs();
    ASSERT_TRUE(service_);
    main_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(main_), "main");
    gtk_widget_show(main_);
    set_window_list([this] { return std::vector<LabelledWindow>{{"main", GTK_WINDOW(main_)}}; });
    // Should a question hold the loop in a nested run, the test's code does not run until it
    // is answered: this closes every question late, so such a failure fails instead of hanging.
    rescue_ = g_timeout_add(
        8000,
        [](gpointer) -> gboolean {
          GList* all = gtk_window_list_toplevels();
          for (GList* l = all; l; l = l->next) {
            if (GTK_IS_MESSAGE_DIALOG(l->data)) gtk_window_close(GTK_WINDOW(l->data));
          }
          g_list_free(all);
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
  void TearDown() override {
    if (rescue_) g_source_remove(rescue_);
    set_window_list({});
    if (main_) gtk_widget_destroy(main_);
  }

  // A question asked from a worker, as a command asks it; the worker waits for the reply.
  std::future<base::Result<std::optional<bool>>> ask_from_worker(Question q) {
    return std::async(std::launch::async, [service = service_, q = std::move(q)] {
      return wait_on_main<bool>(post_to_loop, [service, q](Reply<bool> reply) { service->ask(q, std::move(reply)); });
    });
  }

  static bool ready(const std::future<base::Result<std::optional<bool>>>& f) {
    return f.wait_for(0s) == std::future_status::ready;
  }
  // The worker's answer once the loop has delivered it; nullopt when it never came.
  static std::optional<bool> answer_of(std::future<base::Result<std::optional<bool>>>& f) {
    if (!desktop_test::pump_until([&] { return ready(f); })) return std::nullopt;
    auto got = f.get();
    if (!got || !*got) return std::nullopt;
    return **got;
  }

  std::shared_ptr<DialogService> service_;
  GtkWidget* main_ = nullptr;
  guint rescue_ = 0;
};

TEST_F(GtkDialogsTest, AnOpenQuestionLeavesTheLoopServingTimersAndCallsAndAnswersThroughItsReply) {
  auto first = ask_from_worker({"Erste Frage", "Ordner freigeben?", "Freigeben", "Abbrechen"});
  ASSERT_TRUE(desktop_test::pump_until([] { return mapped_question("Erste Frage") != nullptr; }));
  GtkWindow* first_dialog = mapped_question("Erste Frage");
  EXPECT_EQ(gtk_window_get_transient_for(first_dialog), GTK_WINDOW(main_));
  EXPECT_FALSE(ready(first));

  bool timer_ran = false;
  g_timeout_add(
      20,
      [](gpointer ran) -> gboolean {
        *static_cast<bool*>(ran) = true;
        return G_SOURCE_REMOVE;
      },
      &timer_ran);
  EXPECT_TRUE(desktop_test::pump_until([&] { return timer_ran; }));
  EXPECT_TRUE(mapped_question("Erste Frage"));

  // A second call is served while the first question waits.
  auto second = ask_from_worker({"Zweite Frage", "Noch einmal?", "Ja", "Nein"});
  ASSERT_TRUE(desktop_test::pump_until([] { return mapped_question("Zweite Frage") != nullptr; }));
  GtkButton* no = button_labelled(GTK_WIDGET(mapped_question("Zweite Frage")), "Nein");
  ASSERT_TRUE(no);
  gtk_button_clicked(no);
  EXPECT_EQ(answer_of(second), false);
  EXPECT_FALSE(ready(first));
  EXPECT_TRUE(mapped_question("Erste Frage"));

  GtkButton* yes = button_labelled(GTK_WIDGET(mapped_question("Erste Frage")), "Freigeben");
  ASSERT_TRUE(yes);
  gtk_button_clicked(yes);
  EXPECT_EQ(answer_of(first), true);
  EXPECT_TRUE(desktop_test::pump_until([] { return mapped_question("Erste Frage") == nullptr; }));
}

TEST_F(GtkDialogsTest, OnlyTheConfirmButtonSaysYes) {
  struct Case {
    const char* press;  // a button's label, or nothing to close the dialog's window
    bool yes;
  };
  for (const Case& c : {Case{"Freigeben", true}, Case{"Abbrechen", false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.press ? c.press : "closed");
    auto asked = ask_from_worker({"Frage", "Ordner freigeben?", "Freigeben", "Abbrechen"});
    ASSERT_TRUE(desktop_test::pump_until([] { return mapped_question("Frage") != nullptr; }));
    GtkWindow* dialog = mapped_question("Frage");
    if (c.press) {
      GtkButton* b = button_labelled(GTK_WIDGET(dialog), c.press);
      ASSERT_TRUE(b);
      gtk_button_clicked(b);
    } else {
      gtk_window_close(dialog);
    }
    EXPECT_EQ(answer_of(asked), c.yes);
    EXPECT_TRUE(desktop_test::pump_until([] { return mapped_question("Frage") == nullptr; }));
  }
}

}  // namespace
}  // namespace platform::dialogs

// Fontconfig keeps the fonts the dialogs' text needed for the life of the process; no leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
