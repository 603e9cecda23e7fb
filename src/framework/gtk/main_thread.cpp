/*
 * Queues closures on the GLib main loop, or runs them in place when the caller is already there;
 * destroy_posted frees each queued closure.
 */
#include "framework/gtk/internal/main_thread.h"

#include <glib.h>

#include "base/panic_barrier.h"

namespace framework::gtk::internal {
namespace {

gboolean run_posted(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  base::guard_os_callback("main-loop", [&] { (*task)(); });
  return G_SOURCE_REMOVE;
}
void destroy_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

base::Status MainThread::post(std::function<void()> task) {
  if (ended_) return base::fail("the event loop has ended");
  // Default priority puts tasks level with GTK's events rather than behind redraws, as the usual
  // idle priority would.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)), destroy_posted);
  return {};
}

void MainThread::run(std::function<void()> task) {
  if (here()) {
    task();
  } else {
    (void)post(std::move(task));
  }
}

}  // namespace framework::gtk::internal
