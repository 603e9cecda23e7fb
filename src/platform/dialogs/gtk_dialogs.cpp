// The desktop's dialogs through GTK: the native folder, open and save choosers and a two-button
// message dialog, each transient for the window of the caller's label (the folder chooser and the
// question for "main") when the back end has one.
#include <gtk/gtk.h>

#include <cstdlib>
#include <utility>

#include "base/panic_barrier.h"
#include "platform/dialogs/dialogs.h"
#include "platform/dialogs/windows.h"

namespace platform::dialogs {
namespace {

GtkWindow* main_window() { return window_for_label("main"); }

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Runs `answered` with a dialog's response, once. The handler holds it until the dialog goes.
using Answered = std::function<void(gint response)>;
void on_response(gpointer dialog, Answered answered) {
  auto handler = +[](gpointer, gint response, gpointer data) {
    // Taken out first: the dialog is released from inside this call.
    Answered now = std::exchange(*static_cast<Answered*>(data), nullptr);
    if (now) base::guard_os_callback("dialog", [&] { now(response); });
  };
  GClosureNotify release = [](gpointer data, GClosure*) { delete static_cast<Answered*>(data); };
  g_signal_connect_data(dialog, "response", G_CALLBACK(handler), new Answered(std::move(answered)), release,
                        GConnectFlags(0));
}

// Shows a chooser as run modally would, and hands it with its response to `answered`; the
// chooser is released after that.
void show_chooser(GtkFileChooserNative* native, std::function<void(GtkFileChooser*, bool accepted)> answered) {
  on_response(native, [native, answered = std::move(answered)](gint response) {
    g_autoptr(GtkFileChooserNative) chooser = native;  // the response is the chooser's end
    answered(GTK_FILE_CHOOSER(chooser), response == GTK_RESPONSE_ACCEPT);
  });
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// The chosen local paths (none when cancelled).
std::vector<std::string> chosen_paths(GtkFileChooser* chooser, bool accepted) {
  std::vector<std::string> out;
  if (!accepted) return out;
  g_autoptr(GSList) files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* l = files; l; l = l->next) {
    g_autofree char* name = static_cast<char*>(l->data);  // each name is ours, the list frees itself
    out.emplace_back(name);
  }
  return out;
}

class GtkDialogs : public DialogService {
 public:
  void pick_folder(const std::optional<std::filesystem::path>& start,
                   Reply<base::Result<FolderAnswer>> reply) override {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, main_window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (!chooser) return reply(std::unexpected(std::string("no chooser")));
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), FALSE);
    if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
    show_chooser(chooser, [reply = std::move(reply)](GtkFileChooser* fc, bool accepted) {
      FolderAnswer answer;
      if (accepted) {
        if (g_autofree char* file = gtk_file_chooser_get_filename(fc)) {
          answer = {FolderAnswer::Kind::Path, file};
        } else if (g_autofree char* uri = gtk_file_chooser_get_uri(fc)) {
          // Not a local path (a network location without a mounted path).
          answer = {FolderAnswer::Kind::Url, uri};
        }
      }
      reply(std::move(answer));
    });
  }

  void save_file(const SaveRequest& request, Reply<base::Result<std::optional<std::string>>> reply) override {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                                                window_for_label(request.parent_label),
                                                                GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    if (!chooser) return reply(std::unexpected(std::string("no chooser")));
    auto* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (request.start_folder) gtk_file_chooser_set_current_folder(fc, request.start_folder->c_str());
    if (!request.suggested_name.empty()) gtk_file_chooser_set_current_name(fc, request.suggested_name.c_str());
    add_filters(fc, request.filters);
    show_chooser(chooser, [reply = std::move(reply)](GtkFileChooser* shown, bool accepted) {
      auto chosen = chosen_paths(shown, accepted);
      if (chosen.empty()) return reply(std::nullopt);
      reply(std::move(chosen.front()));
    });
  }

  void open_files(const OpenRequest& request, Reply<base::Result<std::vector<std::string>>> reply) override {
    const auto action = request.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                    window_for_label(request.parent_label), action, nullptr, nullptr);
    if (!chooser) return reply(std::unexpected(std::string("no chooser")));
    auto* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, request.multiple);
    if (request.start_folder) gtk_file_chooser_set_current_folder(fc, request.start_folder->c_str());
    add_filters(fc, request.filters);
    show_chooser(chooser, [reply = std::move(reply)](GtkFileChooser* shown, bool accepted) {
      reply(chosen_paths(shown, accepted));
    });
  }

  void ask(const Question& q, Reply<bool> reply) override {
    GtkWidget* dialog = gtk_message_dialog_new(main_window(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                               "%s", q.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), q.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), q.cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), q.confirm.c_str(), GTK_RESPONSE_ACCEPT);
    on_response(dialog, [dialog, reply = std::move(reply)](gint response) {
      reply(response == GTK_RESPONSE_ACCEPT);
      gtk_widget_destroy(dialog);
    });
    gtk_widget_show(dialog);
  }
};

}  // namespace

std::shared_ptr<DialogService> desktop_dialogs() {
  if (!gdk_display_get_default()) return nullptr;
  return std::make_shared<GtkDialogs>();
}

}  // namespace platform::dialogs
