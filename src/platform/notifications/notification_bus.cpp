#include "platform/notifications/notification_bus.h"

#include <gio/gio.h>

#include <thread>

#include "base/panic_barrier.h"
#include "base/signal_stack.h"
#include "platform/internal/glib_owner.h"

namespace platform::notifications {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The service answers at once; a hung one must not keep replies waiting for ever.
constexpr int kCallTimeoutMs = 5000;

// Runs `fn` once on `context`'s thread.
void invoke(GMainContext* context, std::function<void()> fn) {
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        base::guard_os_callback("notification-bus", [&] { (*static_cast<std::function<void()>*>(p))(); });
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace

struct NotificationBus::Loop {
  GlibOwner<GMainContext, &g_main_context_unref> context{g_main_context_new()};
  GlibOwner<GMainLoop, &g_main_loop_unref> loop{g_main_loop_new(context.get(), FALSE)};
  // Touched on the bus thread only.
  GObjectOwner<GDBusConnection> bus;
  std::string bus_error;
  guint action_sub = 0, closed_sub = 0;
  // Cancelled at the stop, so every call in flight ends and frees its reply.
  GObjectOwner<GCancellable> cancellable{g_cancellable_new()};
  int calls_in_flight = 0;
  OnAction on_action;
  OnClosed on_closed;
  std::thread thread;

  void run() {
    g_main_context_push_thread_default(context.get());
    g_autoptr(GError) error = nullptr;
    bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
      bus_error = std::string("no session bus: ") + (error ? error->message : "unknown error");
    } else {
      action_sub = g_dbus_connection_signal_subscribe(bus.get(), nullptr, kName, "ActionInvoked", kPath, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, &Loop::on_signal, this, nullptr);
      closed_sub = g_dbus_connection_signal_subscribe(bus.get(), nullptr, kName, "NotificationClosed", kPath, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, &Loop::on_signal, this, nullptr);
    }
    g_main_loop_run(loop.get());
    g_cancellable_cancel(cancellable.get());
    while (calls_in_flight > 0) g_main_context_iteration(context.get(), TRUE);
    if (bus) {
      g_dbus_connection_signal_unsubscribe(bus.get(), action_sub);
      g_dbus_connection_signal_unsubscribe(bus.get(), closed_sub);
      bus.reset();
    }
    g_main_context_pop_thread_default(context.get());
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* params, gpointer self) {
    base::guard_os_callback("notification-signal", [&] {
      auto* loop = static_cast<Loop*>(self);
      if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const gchar* key = nullptr;
        g_variant_get(params, "(u&s)", &id, &key);
        if (loop->on_action) loop->on_action(id, key);
      } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0, reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
        if (loop->on_closed) loop->on_closed(id);
      }
    });
  }
};

base::Result<std::unique_ptr<NotificationBus>> NotificationBus::start(OnAction on_action, OnClosed on_closed) {
  std::unique_ptr<NotificationBus> self(new NotificationBus());
  self->loop_ = std::make_unique<Loop>();
  self->loop_->on_action = std::move(on_action);
  self->loop_->on_closed = std::move(on_closed);
  try {
    self->loop_->thread = base::start_thread(
        [loop = self->loop_.get()] { base::guard_os_callback("notification-bus", [&] { loop->run(); }); });
  } catch (const std::system_error& e) {
    return base::fail(std::string("the notification thread could not be started: ") + e.what());
  }
  return self;
}

NotificationBus::~NotificationBus() {
  if (!loop_) return;
  if (loop_->thread.joinable()) {
    GMainLoop* loop = loop_->loop.get();
    invoke(loop_->context.get(), [loop] { g_main_loop_quit(loop); });
    loop_->thread.join();
  }
}

void NotificationBus::post(ActionNotification n, Reply reply) {
  Loop* loop = loop_.get();
  invoke(loop->context.get(), [loop, n = std::move(n), reply = std::move(reply)]() mutable {
    if (!loop->bus) return reply(base::fail("the notification was not shown: " + loop->bus_error));
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const auto& [key, caption] : n.actions) {
      g_variant_builder_add(&actions, "s", key.c_str());
      g_variant_builder_add(&actions, "s", caption.c_str());
    }
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (n.sound) {
      g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
    } else {
      g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    }
    ++loop->calls_in_flight;
    struct Pending {
      Loop* loop;
      Reply reply;
    };
    g_dbus_connection_call(
        loop->bus.get(), kName, kPath, kName, "Notify",
        g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), 0u, "", n.title.c_str(), n.body.c_str(), &actions, &hints,
                      -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, loop->cancellable.get(),
        +[](GObject* source, GAsyncResult* result, gpointer p) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
          --pending->loop->calls_in_flight;
          Reply* done = &pending->reply;
          base::guard_os_callback("notification-reply", [&] {
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (!answer)
              return (*done)(base::fail(std::string("the notification was not shown: ") +
                                        (error ? error->message : "unknown error")));
            guint32 id = 0;
            g_variant_get(answer, "(u)", &id);
            (*done)(id);
          });
        },
        new Pending{loop, std::move(reply)});
  });
}

void NotificationBus::close(std::uint32_t id) {
  Loop* loop = loop_.get();
  invoke(loop->context.get(), [loop, id] {
    if (!loop->bus) return;
    ++loop->calls_in_flight;
    g_dbus_connection_call(
        loop->bus.get(), kName, kPath, kName, "CloseNotification", g_variant_new("(u)", id), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, loop->cancellable.get(),
        +[](GObject* source, GAsyncResult* result, gpointer p) {
          --static_cast<Loop*>(p)->calls_in_flight;
          g_autoptr(GVariant) answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        },
        loop);
  });
}

}  // namespace platform::notifications
