#include "platform/clipboard/clipboard.h"

#include <gtk/gtk.h>

#include <memory>
#include <optional>

#include "base/panic_barrier.h"

namespace platform::clipboard {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "file:///p" or "file://localhost/p" → "/p", percent-decoded; other URIs give nothing.
std::optional<std::string> local_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || g_ascii_strncasecmp(uri.data(), kScheme.data(), kScheme.size()) != 0)
    return std::nullopt;
  uri.remove_prefix(kScheme.size());
  if (uri.starts_with("localhost/")) uri.remove_prefix(9);
  if (!uri.starts_with('/')) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size()) {
      int hi = hex_value(uri[i + 1]), lo = hex_value(uri[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += uri[i];
  }
  // A NUL would cut the path short everywhere it is used.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::vector<std::string> file_lines(std::string_view text, bool skip_first) {
  std::vector<std::string> out;
  bool first = true;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::exchange(first, false) && skip_first) continue;
    if (line.empty() || line.front() == '#') continue;
    if (auto p = local_path(line)) out.push_back(std::move(*p));
  }
  return out;
}

struct Request {
  std::function<void(std::vector<std::string>)> done;
  GtkClipboard* clipboard = nullptr;
};

void answer(Request* r, std::vector<std::string> paths) {
  std::unique_ptr<Request> owned(r);
  base::guard_os_callback("clipboard", [&] { owned->done(std::move(paths)); });
}

// The paths of one clipboard answer, read by `parse`.
std::vector<std::string> selection_paths(GtkSelectionData* data, std::vector<std::string> (*parse)(std::string_view)) {
  std::vector<std::string> paths;
  base::guard_os_callback("clipboard", [&] {
    if (data && gtk_selection_data_get_length(data) > 0) {
      auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
      paths = parse({bytes, static_cast<std::size_t>(gtk_selection_data_get_length(data))});
    }
  });
  return paths;
}

void on_copied_files(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  answer(static_cast<Request*>(user), selection_paths(data, paths_from_copied_files));
}

void on_uri_list(GtkClipboard* clipboard, GtkSelectionData* data, gpointer user) {
  auto* r = static_cast<Request*>(user);
  auto paths = selection_paths(data, paths_from_uri_list);
  if (!paths.empty()) return answer(r, std::move(paths));
  gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string("x-special/gnome-copied-files"),
                                 on_copied_files, r);
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view text) { return file_lines(text, false); }

std::vector<std::string> paths_from_copied_files(std::string_view text) { return file_lines(text, true); }

void request_file_paths(std::function<void(std::vector<std::string>)> done) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return done({});
  auto* r = new Request{std::move(done), gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD)};
  gtk_clipboard_request_contents(r->clipboard, gdk_atom_intern_static_string("text/uri-list"), on_uri_list, r);
}

}  // namespace platform::clipboard
