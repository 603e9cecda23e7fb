// The desktop's dialogs through GTK: the native folder, open and save choosers and a two-button
// message dialog, each transient for the window of the caller's label (the folder chooser and the
// question for "main") when the back end has one.
#include <gtk/gtk.h>

#include <cstdlib>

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

// Runs the chooser modally and answers the chosen local paths (none when cancelled).
std::vector<std::string> run_chooser(GtkFileChooserNative* native) {
  std::vector<std::string> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* l = files; l; l = l->next) {
      out.emplace_back(static_cast<const char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
  }
  return out;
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

  base::Result<std::optional<std::string>> save_file(const SaveRequest& request) override {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                    window_for_label(request.parent_label), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    if (!chooser) return std::unexpected(std::string("no chooser"));
    auto* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (request.start_folder) gtk_file_chooser_set_current_folder(fc, request.start_folder->c_str());
    if (!request.suggested_name.empty()) gtk_file_chooser_set_current_name(fc, request.suggested_name.c_str());
    add_filters(fc, request.filters);
    auto chosen = run_chooser(chooser);
    g_object_unref(chooser);
    if (chosen.empty()) return std::nullopt;
    return std::move(chosen.front());
  }

  base::Result<std::vector<std::string>> open_files(const OpenRequest& request) override {
    const auto action = request.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        request.title.empty() ? nullptr : request.title.c_str(), window_for_label(request.parent_label), action,
        nullptr, nullptr);
    if (!chooser) return std::unexpected(std::string("no chooser"));
    auto* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, request.multiple);
    if (request.start_folder) gtk_file_chooser_set_current_folder(fc, request.start_folder->c_str());
    add_filters(fc, request.filters);
    auto chosen = run_chooser(chooser);
    g_object_unref(chooser);
    return chosen;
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
