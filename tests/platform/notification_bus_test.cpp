// The notification bus's D-Bus handlers behind the barrier, on a private session bus of the
// test's own: a throw in the reply or the signal handler drops only that call.
#include "platform/notifications/notification_bus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "base/panic_barrier.h"
#include "support/wait_until.h"

namespace {

namespace pn = platform::notifications;

base::Guarded<std::vector<std::string>> g_labels;  // the barrier's hook, from the bus thread

// A session bus of the test's own, with a second connection that plays the service's signals.
class PrivateBus {
 public:
  PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) {
    g_test_dbus_up(bus_);
    peer_ = g_dbus_connection_new_for_address_sync(g_test_dbus_get_bus_address(bus_),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
  }
  ~PrivateBus() {
    if (peer_) g_object_unref(peer_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  bool up() const { return peer_ != nullptr; }
  void action_invoked(std::uint32_t id) {
    g_dbus_connection_emit_signal(peer_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
    g_dbus_connection_flush_sync(peer_, nullptr, nullptr);
  }

 private:
  GTestDBus* bus_;
  GDBusConnection* peer_ = nullptr;
};

TEST(NotificationBus, AThrowingReplyOrSignalHandlerDropsOnlyThatCall) {
  PrivateBus session;
  ASSERT_TRUE(session.up());
  base::set_callback_panic_hook(
      +[](std::string_view label) { g_labels.with_lock([&](auto& l) { l.emplace_back(label); }); });
  base::Guarded<std::vector<std::string>> seen;
  std::atomic<bool> action_thrown{false}, reply_thrown{false};
  auto bus = pn::NotificationBus::start(
      [&](std::uint32_t id, const std::string& key) {
        if (!action_thrown.exchange(true)) throw std::runtime_error("the first click failed");
        seen.with_lock([&](auto& s) { s.push_back("action " + std::to_string(id) + " " + key); });
      },
      [](std::uint32_t) {});
  ASSERT_TRUE(bus.has_value()) << bus.error();
  auto post = [&] {
    (*bus)->post({"Ambrel", "T", "B", {}, true}, [&](base::Result<std::uint32_t> id) {
      if (!reply_thrown.exchange(true)) throw std::runtime_error("the first reply failed");
      seen.with_lock([&](auto& s) { s.push_back(id ? "reply " + std::to_string(*id) : "reply failed"); });
    });
  };
  auto labels = [] { return g_labels.with_lock([](auto& l) { return l; }); };
  auto seen_now = [&] { return seen.with_lock([](auto& s) { return s; }); };

  testing::internal::CaptureStderr();
  // No service on this bus: each reply is the failure.
  post();
  EXPECT_TRUE(test_support::wait_until([&] { return labels().size() == 1; }));
  post();
  EXPECT_TRUE(test_support::wait_until([&] { return seen_now().size() == 1; }));
  // The bus thread subscribed before its first call: both signals reach the handler.
  session.action_invoked(7);
  EXPECT_TRUE(test_support::wait_until([&] { return labels().size() == 2; }));
  session.action_invoked(8);
  EXPECT_TRUE(test_support::wait_until([&] { return seen_now().size() == 2; }));
  bus->reset();
  const auto err = testing::internal::GetCapturedStderr();
  base::set_callback_panic_hook(nullptr);

  EXPECT_EQ(labels(), (std::vector<std::string>{"notification-reply", "notification-signal"}));
  EXPECT_EQ(seen_now(), (std::vector<std::string>{"reply failed", "action 8 default"}));
  for (const std::string label : {"notification-reply", "notification-signal"}) {
    const std::string line = "panic in OS callback '" + label + "' \u2014 event dropped\n";
    ASSERT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;
  }
}

}  // namespace
