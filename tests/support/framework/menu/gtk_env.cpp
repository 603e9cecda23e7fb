/*
 * Gives plugin tests a private session bus, an application with the built-in plugins registered,
 * and readers for GTK menu shells. A call goes by name to the registered handler, and the GTK loop
 * is then pumped until a recorder holds the answer. The bus and the watcher are function statics,
 * started on first use and kept until the process exits, and a failed start is remembered too.
 */
#include "support/framework/menu/gtk_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "framework/ipc.h"
#include "framework/plugins/plugin_registry.h"
#include "platform/dialogs/windows.h"
#include "support/command_call.h"
#include "support/line_child.h"

namespace menu_test {

bool open_session_bus() {
  // LineChild swaps {fd} for the number of its pipe, so the first line read back is the bus
  // address.
  static test_support::LineChild bus({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"});
  static bool opened = [] {
    if (!bus.ready()) return false;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.line().c_str(), 1);
    return true;
  }();
  return opened;
}

bool start_sni_watcher() {
  static bool started = [] {
    // The bus comes first: the watcher inherits its address through the environment. Being built
    // later, the watcher is also stopped before the bus.
    if (!open_session_bus()) return false;
    static test_support::LineChild watcher({"/usr/bin/python3", AMBREL_SNI_WATCHER});
    return watcher.line() == "ready";
  }();
  return started;
}

PluginHarness::PluginHarness() {
  app = std::make_unique<framework::App>(framework::AppPaths::from_environment(), &backend);
  framework::plugins::register_builtin_plugins(*app);
  // The harness's windows are the ones of ours, as the back end's would be.
  platform::dialogs::set_window_list([this] {
    // Index i pairs a window with its label, so both vectors must grow together.
    std::vector<platform::dialogs::LabelledWindow> out;
    for (std::size_t i = 0; i < windows.size(); ++i) out.push_back({window_labels[i], GTK_WINDOW(windows[i])});
    return out;
  });
}

PluginHarness::~PluginHarness() {
  // The callback captures this and reads windows, so it goes before the windows are destroyed.
  platform::dialogs::set_window_list({});
  for (GtkWidget* w : windows) gtk_widget_destroy(w);
  // The condition never holds, so the loop runs for the whole limit and handles what the destroyed
  // windows left queued.
  pump_until([] { return false; }, 0.05);
}

Answer PluginHarness::call(std::string_view plugin, std::string_view command, const nlohmann::json& args,
                           const std::string& window) {
  auto sink = std::make_shared<test_support::AnswerRecorder>();
  auto inv = test_support::invocation(app.get(), "plugin:" + std::string(plugin) + "|" + std::string(command),
                                      args.dump(), sink, window);
  const auto* handler = framework::plugins::find_command(*app, inv.name);
  if (!handler) return {false, "no handler for " + inv.name, {}};
  (*handler)(std::move(inv));
  // A handler may answer later from the GTK loop, so returning from it is not enough.
  if (!pump_until([&] { return sink->answered(); }, 10)) return {false, "no answer", {}};
  auto got = sink->answers().front();
  using Kind = test_support::RecordedAnswer::Kind;
  // Raw bytes count as success, with a JSON null as the value.
  if (got.kind == Kind::kBytes) return {true, nullptr, std::move(got.bytes)};
  return {got.kind == Kind::kOk, nlohmann::json::parse(got.json), {}};
}

nlohmann::json PluginHarness::ok(std::string_view plugin, std::string_view command, const nlohmann::json& args) {
  Answer a = call(plugin, command, args);
  // ADD_FAILURE does not stop the test; the caller still gets the error value.
  if (!a.ok) ADD_FAILURE() << plugin << "|" << command << " failed: " << a.value.dump();
  return a.value;
}

std::string PluginHarness::err(std::string_view plugin, std::string_view command, const nlohmann::json& args) {
  Answer a = call(plugin, command, args);
  if (a.ok) ADD_FAILURE() << plugin << "|" << command << " succeeded: " << a.value.dump();
  // A string error comes back without JSON quotes; other values come back as JSON text.
  return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

GtkWidget* PluginHarness::make_window(const std::string& label, bool show) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 400, 300);
  GtkWidget* content = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(w), content);
  // Showing a window does not show its child, so the content is shown separately.
  gtk_widget_show(content);
  if (show) {
    gtk_widget_show(w);
    pump_until([&] { return gtk_widget_get_mapped(w); });
  }
  windows.push_back(w);
  window_labels.push_back(label);
  backend.add_window(label, test_support::FakeBackend::Shown::kYes);
  return w;
}

std::vector<std::string> labels_of(GtkWidget* shell) {
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l; l = l->next) {
    out.push_back(GTK_IS_SEPARATOR_MENU_ITEM(l->data) ? "-" : caption(GTK_WIDGET(l->data)));
  }
  // Frees only the list; the widgets still belong to the shell.
  g_list_free(children);
  return out;
}

GtkWidget* entry(GtkWidget* shell, int index) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  // An index past the end gives null.
  auto* w = static_cast<GtkWidget*>(g_list_nth_data(children, guint(index)));
  g_list_free(children);
  return w;
}

namespace {
GtkWidget* find_label(GtkWidget* w) {
  if (GTK_IS_LABEL(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  // Depth first, ending at the first label: for an item holding a box with an image and a label,
  // the image yields null and the label is returned.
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
