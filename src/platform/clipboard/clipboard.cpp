/*
 * Talks to the desktop clipboard through GTK's callback-based calls. A read puts the caller's
 * callback in a heap record, passes that to GTK as user data, and the GTK callback that answers
 * takes it back and frees it. A write hands GTK a finished text or image, or, for HTML, a heap
 * offer that GTK calls back to render and later to release. Parsing and the callers' callbacks run
 * inside base::guard_os_callback when GTK is the one calling.
 */
#include "platform/clipboard/clipboard.h"

#include <gtk/gtk.h>

#include <limits>
#include <memory>
#include <optional>

#include "base/panic_barrier.h"
#include "platform/clipboard/internal/shared.h"

namespace platform::clipboard {
namespace {

// One file-path read, which may span two GTK requests; the callback that ends it frees it through
// `answer`.
struct Request {
  std::function<void(std::vector<std::string>)> done;
  GtkClipboard* clipboard = nullptr;
};

// Takes ownership of `r` before calling out, so callers must not touch it afterwards.
void answer(Request* r, std::vector<std::string> paths) {
  std::unique_ptr<Request> owned(r);
  base::guard_os_callback("clipboard", [&] { owned->done(std::move(paths)); });
}

// The paths of one clipboard answer, read by `parse`.
std::vector<std::string> selection_paths(GtkSelectionData* data, std::vector<std::string> (*parse)(std::string_view)) {
  std::vector<std::string> paths;
  base::guard_os_callback("clipboard", [&] {
    // GTK reports a failed conversion as a negative length, so this test must come before the cast
    // to size_t, where -1 would become a huge size.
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

// Either answers, which frees `r`, or passes `r` on to the second request, never both. A list with
// only non-file URIs parses to nothing and so also falls through.
void on_uri_list(GtkClipboard* clipboard, GtkSelectionData* data, gpointer user) {
  auto* r = static_cast<Request*>(user);
  auto paths = selection_paths(data, paths_from_uri_list);
  if (!paths.empty()) return answer(r, std::move(paths));
  gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string("x-special/gnome-copied-files"),
                                 on_copied_files, r);
}

}  // namespace

void request_file_paths(std::function<void(std::vector<std::string>)> done) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return done({});
  // A raw pointer, because the record must outlive this call until GTK's answer arrives.
  auto* r = new Request{std::move(done), gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD)};
  gtk_clipboard_request_contents(r->clipboard, gdk_atom_intern_static_string("text/uri-list"), on_uri_list, r);
}

namespace {

GtkClipboard* desktop_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

// Lives as long as GTK may still ask for the contents: `offer_html` only reads it, since each
// paste can ask again, and `drop_html` deletes it.
struct HtmlOffer {
  std::string html;
  std::optional<std::string> alt_text;
};

// These numbers are registered with the targets in `write_html` and come back as `info` in
// `offer_html`.
enum TargetInfo : guint { kHtmlTarget = 0, kTextTarget = 1 };

void offer_html(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  const auto* offer = static_cast<const HtmlOffer*>(user);
  base::guard_os_callback("clipboard", [&] {
    if (info == kHtmlTarget) {
      // The 8 is the unit size in bits, meaning plain bytes. GTK copies them, so the offer keeps
      // its own string.
      gtk_selection_data_set(data, gdk_atom_intern_static_string("text/html"), 8,
                             reinterpret_cast<const guchar*>(offer->html.data()),
                             static_cast<gint>(offer->html.size()));
    } else if (offer->alt_text) {
      // Converts the UTF-8 text to the encoding of whichever text target was asked for.
      gtk_selection_data_set_text(data, offer->alt_text->data(), static_cast<gint>(offer->alt_text->size()));
    }
  });
}

void drop_html(GtkClipboard*, gpointer user) { delete static_cast<HtmlOffer*>(user); }

template <class T>
struct Pending {
  std::function<void(std::optional<T>)> done;
};

// `T` must match the `Pending<T>` that was allocated, since the void pointer carries no type to
// check the cast against.
template <class T>
void finish(gpointer user, std::optional<T> value) {
  std::unique_ptr<Pending<T>> pending(static_cast<Pending<T>*>(user));
  base::guard_os_callback("clipboard", [&] { pending->done(std::move(value)); });
}

}  // namespace

base::Status write_text(std::string_view text) {
  GtkClipboard* clipboard = desktop_clipboard();
  if (!clipboard) return internal::no_display();
  // GTK takes the length as a gint and reads a negative one as "NUL-terminated", which a
  // string_view need not be. A size of 2147483648 would wrap to such a value.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<gint>::max())) return base::fail("text too large");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return {};
}

base::Status write_html(std::string html, std::optional<std::string> alt_text) {
  GtkClipboard* clipboard = desktop_clipboard();
  if (!clipboard) return internal::no_display();
  g_autoptr(GtkTargetList) list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, kHtmlTarget);
  // Has to run before `alt_text` is moved into the offer below. One call adds several text
  // targets, so `count` can exceed two.
  if (alt_text) gtk_target_list_add_text_targets(list, kTextTarget);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  auto* offer = new HtmlOffer{std::move(html), std::move(alt_text)};
  // On success GTK owns the offer and releases it through `drop_html`. On failure it ignores both
  // callbacks, so the offer is deleted here.
  const bool owned =
      gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), offer_html, drop_html, offer);
  gtk_target_table_free(targets, count);
  if (!owned) {
    delete offer;
    return base::fail("the clipboard could not be taken over");
  }
  return {};
}

base::Status write_image(const RgbaImage& image) {
  GtkClipboard* clipboard = desktop_clipboard();
  if (!clipboard) return internal::no_display();
  constexpr std::uint32_t kMaxEdge = 1u << 15;
  // The edge limit keeps the row length within int: 32768 * 4 is 131072. Widening to size_t first
  // keeps the product from wrapping in 32 bits. A 2×3 image must bring exactly 24 bytes.
  if (image.width == 0 || image.height == 0 || image.width > kMaxEdge || image.height > kMaxEdge ||
      image.rgba.size() != std::size_t(image.width) * image.height * 4)
    return base::fail("the image's " + std::to_string(image.rgba.size()) + " bytes do not make " +
                      std::to_string(image.width) + "×" + std::to_string(image.height) + " RGBA pixels");
  // Copies the pixels, because the clipboard keeps the pixbuf after this call while `image`
  // belongs to the caller.
  g_autoptr(GBytes) bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  g_autoptr(GdkPixbuf) pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  gtk_clipboard_set_image(clipboard, pixbuf);
  return {};
}

void request_text(std::function<void(std::optional<std::string>)> done) {
  GtkClipboard* clipboard = desktop_clipboard();
  if (!clipboard) return done(std::nullopt);
  gtk_clipboard_request_text(
      clipboard,
      [](GtkClipboard*, const gchar* text, gpointer user) {
        // Null means no text could be had; an empty string still counts as an answer.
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
        // Stays empty when GTK has no image. The pixbuf is GTK's, so its pixels are copied out
        // during this callback, and `finish` sits outside the guarded block because it must also
        // free the record.
        std::optional<RgbaImage> image;
        base::guard_os_callback("clipboard", [&] {
          if (pixbuf) image = internal::rgba_of(pixbuf);
        });
        finish<RgbaImage>(user, std::move(image));
      },
      new Pending<RgbaImage>{std::move(done)});
}

}  // namespace platform::clipboard
