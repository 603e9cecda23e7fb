/*
 * Starts an X server, a session bus and a tray watcher as child processes, and sends plugin
 * commands through their registered handlers. A child reports by one line of output, which for the
 * first two holds the display number or address put into the environment for whatever connects
 * next. A command call hands over an invocation with a sink and turns the GTK loop until the sink
 * is done, so handlers may answer from later callbacks. The display must be open before a harness
 * makes windows.
 */
#include "framework_menu/gtk_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "framework/ipc.h"
#include "framework/plugins/plugin_registry.h"
#include "platform/dialogs/windows.h"

namespace menu_test {
namespace {

// A child whose first output line (on an inherited pipe) is what we wait for; killed at exit.
struct Daemon {
  // Stays -1 without a child, and the destructor must test for that: kill with -1 would signal
  // every process it may reach.
  pid_t pid = -1;
  std::string line;
  ~Daemon() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Runs argv with "{fd}" replaced by a pipe's write end and reads one line from it.
bool start_daemon(Daemon& d, std::vector<std::string> argv) {
  int fds[2];
  // The pipe is not close-on-exec, since the child writes to the inherited descriptor after exec.
  if (::pipe(fds) != 0) return false;
  bool to_stdout = true;
  for (auto& a : argv) {
    // With write end 7, "--print-address={fd}" becomes "--print-address=7". Without a placeholder
    // the child's standard output becomes the pipe.
    if (auto at = a.find("{fd}"); at != std::string::npos) {
      a.replace(at, 4, std::to_string(fds[1]));
      to_stdout = false;
    }
  }
  d.pid = ::fork();
  if (d.pid == 0) {
    ::close(fds[0]);
    if (to_stdout) {
      ::dup2(fds[1], 1);
      ::close(fds[1]);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now, so a child that dies silently ends the read with end
  // of file instead of blocking it.
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') d.line.push_back(c);
  ::close(fds[0]);
  // A failed exec exits with 127 and writes nothing, which gives false here; the pid stays set, so
  // the destructor still reaps the child.
  return !d.line.empty();
}

// Holds the answer for the polling call. Answer and flag change under one lock, so once done() is
// true, answer() returns a complete one, even if it came from another thread.
class Sink final : public framework::AnswerSink {
 public:
  void ok_json(std::string text) override { set(true, nlohmann::json::parse(text), {}); }
  void ok_bytes(std::vector<std::uint8_t> bytes) override { set(true, nullptr, std::move(bytes)); }
  void err_json(std::string text) override { set(false, nlohmann::json::parse(text), {}); }
  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  Answer answer() {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  void set(bool ok, nlohmann::json v, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    answer_ = {ok, std::move(v), std::move(bytes)};
    done_ = true;
  }
  std::mutex mutex_;
  bool done_ = false;
  Answer answer_;
};

}  // namespace

bool open_display() {
  static Daemon xvfb;
  // The static initialiser runs once, so a failed start is remembered and not tried again.
  static bool opened = [] {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    if (!start_daemon(xvfb, {"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"})) {
      return false;
    }
    ::setenv("DISPLAY", (":" + xvfb.line).c_str(), 1);
    // GTK reads DISPLAY here, so it must be set before: a line of "5" became ":5".
    return bool(gtk_init_check(nullptr, nullptr));
  }();
  return opened;
}

bool open_session_bus() {
  static Daemon bus;
  static bool opened = [] {
    // --nofork keeps the bus our direct child, so the stored pid is the one to kill.
    if (!start_daemon(bus, {"dbus-daemon", "--session", "--nofork", "--print-address={fd}"})) return false;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.line.c_str(), 1);
    return true;
  }();
  return opened;
}

bool start_sni_watcher() {
  static Daemon watcher;
  static bool started = [] {
    // The bus comes first, because the watcher inherits its address through the environment.
    return open_session_bus() && start_daemon(watcher, {"/usr/bin/python3", AMBREL_SNI_WATCHER}) &&
           watcher.line == "ready";
  }();
  return started;
}

bool pump_until(const std::function<bool()>& done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The iteration does not block, so the deadline is still checked when no event comes; the 2 ms
    // sleep keeps an idle loop from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) ::usleep(2000);
  }
  return true;
}

base::Status RecordingBackend::post_main(std::function<void()> task) {
  // The task is moved to the heap and runs on a later loop turn, not inside this call. The source
  // owns it: the destroy callback deletes it after its single run, or if the source is removed
  // unrun.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)), +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  return {};
}

std::vector<framework::WindowInfo> RecordingBackend::windows() const {
  std::vector<framework::WindowInfo> out;
  for (const auto& l : labels) out.push_back({l, true});
  return out;
}

PluginHarness::PluginHarness() {
  app = std::make_unique<framework::App>(framework::AppPaths::from_environment(), &backend);
  static std::once_flag registered;
  std::call_once(registered, [] { framework::plugins::register_builtin_plugins(); });
  // The harness's windows are the ones of ours, as the back end's would be.
  platform::dialogs::set_window_list([this] {
    // Built at each request, so windows made after the constructor are included.
    std::vector<platform::dialogs::LabelledWindow> out;
    for (std::size_t i = 0; i < windows.size(); ++i) out.push_back({window_labels[i], GTK_WINDOW(windows[i])});
    return out;
  });
}

PluginHarness::~PluginHarness() {
  // The installed callback captures this, so it has to go before the members do.
  platform::dialogs::set_window_list({});
  for (GtkWidget* w : windows) gtk_widget_destroy(w);
  // The condition is never true, so the loop turns for the full 0.05 s and pending callbacks run
  // while app and backend still exist.
  pump_until([] { return false; }, 0.05);
}

Answer PluginHarness::call(std::string_view plugin, std::string_view command, const nlohmann::json& args,
                           const std::string& window) {
  auto sink = std::make_shared<Sink>();
  framework::IpcInvocation inv;
  inv.name = "plugin:" + std::string(plugin) + "|" + std::string(command);
  inv.payload = framework::IpcPayload::json(args.dump());
  inv.caller.window_label = window;
  inv.caller.webview_label = window;
  inv.app = app.get();
  inv.resolver = framework::IpcResolver(sink);
  const auto* handler = framework::plugins::find_command(inv.name);
  // Answered at once as a failure, without the ten-second wait.
  if (!handler) return {false, "no handler for " + inv.name, {}};
  (*handler)(std::move(inv));
  if (!pump_until([&] { return sink->done(); }, 10)) return {false, "no answer", {}};
  return sink->answer();
}

nlohmann::json PluginHarness::ok(std::string_view plugin, std::string_view command, const nlohmann::json& args) {
  Answer a = call(plugin, command, args);
  // ADD_FAILURE records the failure and goes on; the fatal ASSERT macros cannot be used in a
  // function that returns a value.
  if (!a.ok) ADD_FAILURE() << plugin << "|" << command << " failed: " << a.value.dump();
  return a.value;
}

std::string PluginHarness::err(std::string_view plugin, std::string_view command, const nlohmann::json& args) {
  Answer a = call(plugin, command, args);
  if (a.ok) ADD_FAILURE() << plugin << "|" << command << " succeeded: " << a.value.dump();
  // A string is returned bare, as dump() would put it in JSON quotes.
  return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

GtkWidget* PluginHarness::make_window(const std::string& label, bool show) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 400, 300);
  GtkWidget* content = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(w), content);
  gtk_widget_show(content);
  if (show) {
    gtk_widget_show(w);
    pump_until([&] { return gtk_widget_get_mapped(w); });
  }
  windows.push_back(w);
  window_labels.push_back(label);
  // The backend starts with "main" in its list, so making that window must not list it twice.
  if (std::find(backend.labels.begin(), backend.labels.end(), label) == backend.labels.end()) {
    backend.labels.push_back(label);
  }
  return w;
}

std::vector<std::string> labels_of(GtkWidget* shell) {
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l; l = l->next) {
    out.push_back(GTK_IS_SEPARATOR_MENU_ITEM(l->data) ? "-" : caption(GTK_WIDGET(l->data)));
  }
  g_list_free(children);
  return out;
}

// An index past the end gives null. Freeing the list frees only its cells; the widgets stay with
// the shell.
GtkWidget* entry(GtkWidget* shell, int index) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  auto* w = static_cast<GtkWidget*>(g_list_nth_data(children, guint(index)));
  g_list_free(children);
  return w;
}

namespace {
// Searches depth first, since an icon item keeps its label inside a box; null if there is none.
GtkWidget* find_label(GtkWidget* w) {
  if (GTK_IS_LABEL(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* l = children; l && !found; l = l->next) found = find_label(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}
}  // namespace

std::string caption(GtkWidget* item) {
  GtkWidget* label = find_label(item);
  return label ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

}  // namespace menu_test

// Fontconfig and WebKit's JavaScript engine keep their caches for the life of the process;
// they are no leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\n";
}
