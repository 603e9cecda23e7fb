// Each application's notifications lead back to that application: two apps in one process
// post through a notification service on a private session bus, and a click on one app's
// notification reaches that app's windows only.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "shell_ui/clickable_notifications.h"
#include "support/fake_backend.h"
#include "support/wait_until.h"

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// GDBus checks incoming calls against this description, so the argument types must match what the
// application sends. ActionInvoked is not declared here; emitting a signal does not need it.
constexpr const char* kInterface = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)";

// A session bus of the test's own with a notification service on it that numbers from 1 and
// remembers each id by title. Its calls are served while the test waits.
class NotificationService {
 public:
  NotificationService() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) {
    // Starting the bus also points the process's session bus address at it, so the service must
    // exist before an app first connects.
    g_test_dbus_up(bus_);
    // A connection of its own, apart from the apps' connections, so posts and clicks really travel
    // over the bus. The message bus flag makes it register with the bus, without which it could
    // not own a name.
    peer_ = g_dbus_connection_new_for_address_sync(g_test_dbus_get_bus_address(bus_),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
    // up_ stays false and the test stops at its first assertion; the destructor copes with the
    // null members.
    if (!peer_) return;
    info_ = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable{&NotificationService::on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so whoever finds the name also finds
    // the object behind it.
    g_dbus_connection_register_object(peer_, kPath, info_->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        peer_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kName, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    up_ = owned != nullptr;
  }
  ~NotificationService() {
    // The service leaves the bus before the bus is stopped.
    if (peer_) g_object_unref(peer_);
    if (info_) g_dbus_node_info_unref(info_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  bool up() const { return up_; }
  // Serves pending calls until `done()` holds.
  template <class Pred>
  bool serve_until(Pred&& done) {
    // Each round drains what is ready without blocking, then asks done(). on_call runs inside
    // these iterations, on the test's own thread, so ids needs no lock.
    return test_support::wait_until([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {}
      return done();
    });
  }
  // Filled by on_call as posts arrive, so an id can be looked up once serve_until() has served its
  // post. A repeated title would keep the later id.
  std::map<std::string, std::uint32_t> ids;
  void click(std::uint32_t id) {
    // With no destination the signal is a broadcast: both apps can receive each click, and it is
    // up to them to tell whose it is. The flush then waits until the queued signal has been
    // written out.
    g_dbus_connection_emit_signal(peer_, nullptr, kPath, kName, "ActionInvoked", g_variant_new("(us)", id, "default"),
                                  nullptr);
    g_dbus_connection_flush_sync(peer_, nullptr, nullptr);
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* s = static_cast<NotificationService*>(self);
    // CloseNotification declares no result, so an empty reply completes the call.
    if (std::string(method) != "Notify") return g_dbus_method_invocation_return_value(invocation, nullptr);
    const gchar* title = nullptr;
    // Child 3 is the fourth argument of Notify, the title. "&s" borrows the text from params, so
    // nothing is freed here, and the map key makes its own copy.
    g_variant_get_child(params, 3, "&s", &title);
    // Counted up before use: last_ starts at 0, so the first two posts get 1 and 2.
    const std::uint32_t id = ++s->last_;
    s->ids[title] = id;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }

  GTestDBus* bus_;
  GDBusConnection* peer_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  bool up_ = false;
  std::uint32_t last_ = 0;
};

struct OneApp {
  test_support::FakeBackend backend{{"main"}};
  framework::App app{framework::AppPaths{}, &backend};
  bool delivered = false;
  // The center is managed before anything is posted; each app has its own, which is what keeps
  // their click targets apart.
  OneApp() { app.states().manage(std::make_shared<shell_ui::NotificationCenter>(), "NotificationCenter"); }
  ~OneApp() {
    framework::RunEvent exit{framework::RunEventKind::Exit, 0};
    // Runs before the members are destroyed, so the app hears of the exit while it and its backend
    // still exist.
    app.deliver_run_event(exit);
  }
  std::vector<std::string> clicks() const {
    std::vector<std::string> out;
    for (const auto& e : backend.emitted())
      if (e.event == "desktop-notification-clicked") out.push_back(e.payload);
    return out;
  }
};

TEST(NotificationCenter, AClickReachesOnlyTheAppThatPostedTheNotification) {
  NotificationService service;
  ASSERT_TRUE(service.up());
  {
    // The apps end with this block, ahead of the service and its bus.
    OneApp first, second;
    for (auto* one : {&first, &second}) {
      const std::string title = one == &first ? "first" : "second";
      // The title is also put into the payload, so a click that reached the wrong app would be
      // recognised by its text. The callback captures the pointer by value, as it runs after the
      // loop has moved on.
      shell_ui::notify_clickable(one->app, title, "B", nlohmann::json{{"from", title}}, std::nullopt, std::nullopt,
                                 [one](bool ok) { one->delivered = ok; });
    }
    ASSERT_TRUE(service.serve_until([&] { return first.delivered && second.delivered; }));

    service.click(service.ids.at("second"));
    EXPECT_TRUE(service.serve_until([&] { return !second.clicks().empty(); }));
    // Signals reach each app's bus in order: once the first app has its own click, it has
    // already passed over the second's.
    service.click(service.ids.at("first"));
    EXPECT_TRUE(service.serve_until([&] { return !first.clicks().empty(); }));
    // Comparing the full list catches a foreign click as well as a doubled one.
    EXPECT_EQ(first.clicks(), std::vector<std::string>{R"({"from":"first"})"});
    EXPECT_EQ(second.clicks(), std::vector<std::string>{R"({"from":"second"})"});
  }
}

}  // namespace
