// The desktop's dialogs through GTK: the native folder chooser and a two-button message dialog,
// transient for the window labelled "main" when the back end tagged one.
#include <gtk/gtk.h>

#include <cstdlib>

#include "platform/dialogs/dialogs.h"

namespace platform::dialogs {
namespace {

// The back end marks each window with its label under this key.
constexpr const char* kLabelKey = "ambrel-window-label";

GtkWindow* main_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next) {
    auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), kLabelKey));
    if (label && std::string_view(label) == "main") found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

class GtkDialogs : public DialogService {
 public:
  base::Result<FolderAnswer> pick_folder(const std::optional<std::filesystem::path>& start) override {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, main_window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (!chooser) return std::unexpected(std::string("no chooser"));
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), FALSE);
    if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
    FolderAnswer answer;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        answer = {FolderAnswer::Kind::Path, file};
        g_free(file);
      } else if (char* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(chooser))) {
        // Not a local path (a network location without a mounted path).
        answer = {FolderAnswer::Kind::Url, uri};
        g_free(uri);
      }
    }
    g_object_unref(chooser);
    return answer;
  }

  bool ask(const Question& q) override {
    GtkWidget* dialog = gtk_message_dialog_new(main_window(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                               "%s", q.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), q.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), q.cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), q.confirm.c_str(), GTK_RESPONSE_ACCEPT);
    const bool yes = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
    gtk_widget_destroy(dialog);
    return yes;
  }
};

}  // namespace

std::shared_ptr<DialogService> desktop_dialogs() {
  if (!gdk_display_get_default()) return nullptr;
  return std::make_shared<GtkDialogs>();
}

}  // namespace platform::dialogs
