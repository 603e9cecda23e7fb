#include "platform/clipboard/clipboard.h"

#include <gtk/gtk.h>

#include <limits>
#include <memory>
#include <optional>

#include "base/panic_barrier.h"
#include "base/url.h"

namespace platform::clipboard {
namespace {

// "file:///p" or "file://localhost/p" → "/p", percent-decoded; other URIs give nothing.
std::optional<std::string> local_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || g_ascii_strncasecmp(uri.data(), kScheme.data(), kScheme.size()) != 0)
    return std::nullopt;
  uri.remove_prefix(kScheme.size());
  if (uri.starts_with("localhost/")) uri.remove_prefix(9);
  if (!uri.starts_with('/')) return std::nullopt;
  std::string out = base::percent_decode(uri);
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

namespace {

GtkClipboard* desktop_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

base::Status no_display() { return base::fail("the clipboard is not available without a display"); }

struct HtmlOffer {
  std::string html;
  std::optional<std::string> alt_text;
};

enum TargetInfo : guint { kHtmlTarget = 0, kTextTarget = 1 };

void offer_html(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  const auto* offer = static_cast<const HtmlOffer*>(user);
  base::guard_os_callback("clipboard", [&] {
    if (info == kHtmlTarget) {
      gtk_selection_data_set(data, gdk_atom_intern_static_string("text/html"), 8,
                             reinterpret_cast<const guchar*>(offer->html.data()), static_cast<gint>(offer->html.size()));
    } else if (offer->alt_text) {
      gtk_selection_data_set_text(data, offer->alt_text->data(), static_cast<gint>(offer->alt_text->size()));
    }
  });
}

void drop_html(GtkClipboard*, gpointer user) { delete static_cast<HtmlOffer*>(user); }

RgbaImage rgba_of(GdkPixbuf* pixbuf) {
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  out.rgba.reserve(std::size_t(out.width) * out.height * 4);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const guint8* row = pixels + std::size_t(y) * stride;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const guint8* p = row + std::size_t(x) * channels;
      out.rgba.insert(out.rgba.end(), {p[0], p[1], p[2], alpha ? p[3] : guint8{255}});
    }
  }
  return out;
}

template <class T>
struct Pending {
  std::function<void(std::optional<T>)> done;
};

template <class T>
void finish(gpointer user, std::optional<T> value) {
  std::unique_ptr<Pending<T>> pending(static_cast<Pending<T>*>(user));
  base::guard_os_callback("clipboard", [&] { pending->done(std::move(value)); });
}

}  // namespace

base::Status write_text(std::string_view text) {
  GtkClipboard* clipboard = desktop_clipboard();
  if (!clipboard) return no_display();
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<gint>::max())) return base::fail("text too large");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return {};
}

base::Status write_html(std::string html, std::optional<std::string> alt_text) {
  GtkClipboard* clipboard = desktop_clipboard();
  if (!clipboard) return no_display();
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, kHtmlTarget);
  if (alt_text) gtk_target_list_add_text_targets(list, kTextTarget);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  auto* offer = new HtmlOffer{std::move(html), std::move(alt_text)};
  const bool owned = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), offer_html, drop_html, offer);
  gtk_target_table_free(targets, count);
  gtk_target_list_unref(list);
  if (!owned) {
    delete offer;
    return base::fail("the clipboard could not be taken over");
  }
  return {};
}

base::Status write_image(const RgbaImage& image) {
  GtkClipboard* clipboard = desktop_clipboard();
  if (!clipboard) return no_display();
  constexpr std::uint32_t kMaxEdge = 1u << 15;
  if (image.width == 0 || image.height == 0 || image.width > kMaxEdge || image.height > kMaxEdge ||
      image.rgba.size() != std::size_t(image.width) * image.height * 4)
    return base::fail("the image's " + std::to_string(image.rgba.size()) + " bytes do not make " +
                      std::to_string(image.width) + "×" + std::to_string(image.height) + " RGBA pixels");
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  gtk_clipboard_set_image(clipboard, pixbuf);
  g_object_unref(pixbuf);
  return {};
}

void request_text(std::function<void(std::optional<std::string>)> done) {
  GtkClipboard* clipboard = desktop_clipboard();
  if (!clipboard) return done(std::nullopt);
  gtk_clipboard_request_text(
      clipboard,
      [](GtkClipboard*, const gchar* text, gpointer user) {
        finish<std::string>(user, text ? std::optional<std::string>(text) : std::nullopt);
      },
      new Pending<std::string>{std::move(done)});
}

void request_image(std::function<void(std::optional<RgbaImage>)> done) {
  GtkClipboard* clipboard = desktop_clipboard();
  if (!clipboard) return done(std::nullopt);
  gtk_clipboard_request_image(
      clipboard,
      [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer user) {
        std::optional<RgbaImage> image;
        base::guard_os_callback("clipboard", [&] {
          if (pixbuf) image = rgba_of(pixbuf);
        });
        finish<RgbaImage>(user, std::move(image));
      },
      new Pending<RgbaImage>{std::move(done)});
}

base::Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // Close even after a failed write, which the loader requires; keep the first error.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  base::Result<RgbaImage> out = base::fail("not an image");
  if (pixbuf) {
    out = rgba_of(pixbuf);
  } else if (error) {
    out = base::fail(std::string("not an image: ") + error->message);
  }
  if (error) g_error_free(error);
  g_object_unref(loader);
  return out;
}

}  // namespace platform::clipboard
