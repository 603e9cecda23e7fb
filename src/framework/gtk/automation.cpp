/*
 * Lets WebKit automation drive the application: a session that starts is given the application's
 * name, and its request for a web view is answered with whatever main_view returns.
 */
#include "framework/gtk/internal/automation.h"

namespace framework::gtk::internal {
namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) { return (*static_cast<MainView*>(data))(); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, "ambrel-desktop");
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

void allow_automation(WebKitWebContext* context, MainView main_view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // The closure owns the MainView and deletes it when disconnected. The create-web-view handlers
  // borrow the same pointer, so this connection has to outlast the sessions.
  g_signal_connect_data(
      context, "automation-started", G_CALLBACK(on_automation_started), new MainView(std::move(main_view)),
      [](gpointer p, GClosure*) { delete static_cast<MainView*>(p); }, GConnectFlags(0));
}

}  // namespace framework::gtk::internal
