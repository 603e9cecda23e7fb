// clipboard-manager, dialog, notification and sentry: the desktop services behind the front
// end's plugin calls (arguments in desktop_group.h).
#include "framework/plugins/desktop_group.h"

#include <chrono>
#include <filesystem>
#include <future>

#include "base/panic_barrier.h"
#include "framework/app.h"
#include "framework/main_thread_call.h"
#include "framework/plugins/internal/image_resource.h"
#include "framework/plugins/internal/shared.h"
#include "framework/plugins/plugin_registry.h"
#include "platform/clipboard/clipboard.h"
#include "platform/dialogs/dialogs.h"
#include "platform/notifications/notifications.h"

namespace framework::plugins {
namespace {

namespace fs = std::filesystem;
using internal::Json;

// A clipboard owner that never answers must not hold a worker for ever.
constexpr auto kClipboardWait = std::chrono::seconds(30);

// The clipboard's answer, waited for on the blocking pool.
template <class T>
base::Result<T> on_main(App& app, std::function<void(std::function<void(T)>)> start) {
  // `start` runs on the main thread and gets a callback for its reply, while the calling thread
  // waits here up to kClipboardWait. Call it from a pool thread only: on the main thread it would
  // wait for work that cannot start.
  return framework::call_on_main<T>(app, "clipboard", kClipboardWait, "the clipboard did not answer", std::move(start));
}

base::Result<Json> clipboard_write(const IpcInvocation& inv, std::function<base::Status()> write) {
  // Two failures are kept apart: the macro returns when no reply came at all, and TRY below
  // returns when the write itself reported an error.
  ASSIGN_OR_RETURN(auto status,
                   on_main<base::Status>(*inv.app, [write = std::move(write)](auto done) { done(write()); }));
  TRY(status);
  return nullptr;
}

// Accepts an image in three forms, told apart by the first character of the raw JSON: '[' is the
// bytes of an encoded image file, '{' is bare pixels with their size, and anything else is read as
// the number of an image resource.
base::Result<platform::clipboard::RgbaImage> image_argument(const ArgReader& args) {
  constexpr std::string_view kKey = "image";
  ASSIGN_OR_RETURN(auto raw, args.raw(kKey, false));
  // An empty text has no front(); the NUL sends it to the resource branch.
  const char first = (*raw).empty() ? '\0' : (*raw).front();
  if (first == '[') {
    ASSIGN_OR_RETURN(auto bytes, args.bytes(kKey));
    auto decoded = platform::clipboard::decode_image(bytes);
    // wrap ties the decoder's message to the argument, so the page can tell which one was refused.
    if (!decoded) return base::fail(args.wrap(kKey, decoded.error()));
    return decoded;
  }
  if (first == '{') {
    ASSIGN_OR_RETURN(auto v, args.json(kKey));
    const auto width = v.find("width"), height = v.find("height"), rgba = v.find("rgba");
    // The presence tests come first because the iterators must not be dereferenced at end().
    // Negative and fractional sizes fail the unsigned test.
    if (width == v.end() || height == v.end() || rgba == v.end() || !width->is_number_unsigned() ||
        !height->is_number_unsigned() || !rgba->is_array())
      return base::fail(args.wrap(kKey, "expected {rgba, width, height}"));
    platform::clipboard::RgbaImage image{width->get<std::uint32_t>(), height->get<std::uint32_t>(), {}};
    image.rgba.reserve(rgba->size());
    for (const auto& b : *rgba) {
      // Compared as 64-bit before narrowing: 256 is refused here, whereas reading it straight as a
      // byte would turn it into 0.
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
        return base::fail(args.wrap(kKey, "rgba holds a value that is not a byte"));
      image.rgba.push_back(b.get<std::uint8_t>());
    }
    return image;
  }
  ASSIGN_OR_RETURN(auto rid, args.u64(kKey));
  auto resource = resource_as<ImageResource>(rid);
  if (!resource) return std::unexpected(resource.error());
  auto pixels = (*resource)->rgba();
  // The pixels are copied, so the image no longer depends on the resource once this returns.
  return platform::clipboard::RgbaImage{(*resource)->width(), (*resource)->height(), {pixels.begin(), pixels.end()}};
}

void register_clipboard(CommandTable& table) {
  internal::add_blocking(table, "clipboard-manager", "write_text",
                         [](const IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
                           ASSIGN_OR_RETURN(auto text, args.string("text"));
                           // The text is moved into the closure because the write happens later on
                           // the main thread, not in this body.
                           return clipboard_write(
                               inv, [text = std::move(text)] { return platform::clipboard::write_text(text); });
                         });
  internal::add_blocking(table, "clipboard-manager", "write_html",
                         [](const IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
                           ASSIGN_OR_RETURN(auto html, args.string("html"));
                           ASSIGN_OR_RETURN(auto alt, args.opt_string("altText"));
                           return clipboard_write(inv, [html = std::move(html), alt = std::move(alt)] {
                             return platform::clipboard::write_html(html, alt);
                           });
                         });
  internal::add_blocking(table, "clipboard-manager", "write_image",
                         [](const IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
                           ASSIGN_OR_RETURN(auto image, image_argument(args));
                           return clipboard_write(
                               inv, [image = std::move(image)] { return platform::clipboard::write_image(image); });
                         });
  internal::add_blocking(table, "clipboard-manager", "read_text",
                         [](const IpcInvocation& inv, const ArgReader&) -> base::Result<Json> {
                           // The reply is an optional: an empty one means the clipboard answered
                           // but has no text, which gets its own message below. A clipboard that
                           // stays silent fails in the macro with the timeout message.
                           ASSIGN_OR_RETURN(auto text, on_main<std::optional<std::string>>(*inv.app, [](auto done) {
                                              platform::clipboard::request_text(std::move(done));
                                            }));
                           if (!text) return base::fail("the clipboard holds no text");
                           return Json(std::move(*text));
                         });
  internal::add_blocking(
      table, "clipboard-manager", "read_image", [](const IpcInvocation& inv, const ArgReader&) -> base::Result<Json> {
        ASSIGN_OR_RETURN(auto image, on_main<std::optional<platform::clipboard::RgbaImage>>(*inv.app, [](auto done) {
                           platform::clipboard::request_image(std::move(done));
                         }));
        if (!image) return base::fail("the clipboard holds no image");
        // The pixels are not sent to the page. They are kept as an image resource, and the answer
        // is what add_resource returns for it.
        ASSIGN_OR_RETURN(auto resource, make_image_resource(image->width, image->height, std::move(image->rgba)));
        return add_resource(std::move(resource));
      });
}

// Turns [{name, extensions}] into glob filters. One bad entry refuses the whole list, and an
// absent argument gives no filters.
base::Result<std::vector<platform::dialogs::FileFilter>> filters_argument(const ArgReader& args) {
  constexpr std::string_view kKey = "filters";
  ASSIGN_OR_RETURN(auto v, args.opt_json(kKey));
  std::vector<platform::dialogs::FileFilter> out;
  if (!v) return out;
  if (!v->is_array()) return base::fail(args.wrap(kKey, "expected a list of {name, extensions}"));
  for (const auto& f : *v) {
    auto name = f.find("name"), extensions = f.find("extensions");
    // find on a JSON value that is not an object returns end(), so the lookups above are harmless
    // before is_object is tested. The order inside the condition matters, as name and extensions
    // are dereferenced only after their end() tests.
    if (!f.is_object() || name == f.end() || !name->is_string() || extensions == f.end() || !extensions->is_array())
      return base::fail(args.wrap(kKey, "expected a list of {name, extensions}"));
    platform::dialogs::FileFilter filter{name->get<std::string>(), {}};
    for (const auto& e : *extensions) {
      if (!e.is_string()) return base::fail(args.wrap(kKey, "an extension is not a string"));
      auto ext = e.get<std::string>();
      // The length 2 is given because the set includes a NUL; built from the bare literal, the
      // view would stop before it and only the slash would be refused. An extension with either
      // character could not match a file name.
      if (ext.empty() || ext.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return base::fail(args.wrap(kKey, "invalid extension \"" + ext + "\""));
      // "png" becomes "*.png"; a lone "*" stays as it is and matches every file, including those
      // without a dot.
      filter.patterns.push_back(ext == "*" ? ext : "*." + ext);
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// A default path that is a folder is where the dialog starts; otherwise its folder is, and its
// name the suggestion.
struct StartPoint {
  std::optional<fs::path> folder;
  std::string name;
};
// If /home/u exists as a folder, it is the start and no name is suggested. If /home/u/a.txt is not
// a folder, the start is /home/u and the name a.txt. A relative "a.txt" gives only the name, and
// an absent or empty path gives neither.
StartPoint start_point(const std::optional<std::string>& default_path) {
  StartPoint out;
  if (!default_path || default_path->empty()) return out;
  const fs::path p(*default_path);
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as not a folder
  // and is split below.
  if (p.is_absolute() && fs::is_directory(p, ec)) {
    out.folder = p;
    return out;
  }
  if (p.is_absolute() && p.has_parent_path()) out.folder = p.parent_path();
  out.name = p.filename().string();
  return out;
}

// The closure holds the application by reference, so it must not outlive it.
platform::dialogs::PostMain poster(App& app) {
  return [&app](std::function<void()> task) { return app.post_main(std::move(task)); };
}

// Shows a dialog from a pool thread and blocks that thread until the user is done. Unlike the
// clipboard calls it passes no time limit, since a dialog may rightly stay open for long. `show`
// runs on the main thread and must hand its outcome to the reply it is given.
template <class T>
base::Result<T> show_dialog(App& app, std::function<void(platform::dialogs::Reply<base::Result<T>>)> show) {
  ASSIGN_OR_RETURN(auto answer, platform::dialogs::wait_on_main<base::Result<T>>(poster(app), std::move(show)));
  if (!answer) return base::fail("the dialog could not be shown");
  return std::move(*answer);
}

void register_dialog(CommandTable& table) {
  internal::add_blocking(
      table, "dialog", "open", [](const IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
        platform::dialogs::OpenRequest request;
        ASSIGN_OR_RETURN(auto title, args.opt_string("title"));
        ASSIGN_OR_RETURN(auto default_path, args.opt_string("defaultPath"));
        ASSIGN_OR_RETURN(request.filters, filters_argument(args));
        ASSIGN_OR_RETURN(auto multiple, args.opt_bool("multiple"));
        ASSIGN_OR_RETURN(auto directory, args.opt_bool("directory"));
        request.title = title.value_or("");
        // Only the folder half is used: opening has no name to suggest, so for a default path that
        // names a file the dialog just starts beside it.
        request.start_folder = start_point(default_path).folder;
        request.multiple = multiple.value_or(false);
        request.folders = directory.value_or(false);
        // Names the window that made the call as the dialog's parent.
        request.parent_label = inv.caller.window_label;
        // The request is captured by copy because the closure runs on another thread and `request`
        // is read again below.
        ASSIGN_OR_RETURN(auto paths, show_dialog<std::vector<std::string>>(*inv.app, [request](auto reply) {
                           platform::dialogs::installed()->open_files(request, std::move(reply));
                         }));
        // An empty list means nothing was chosen; the page gets null, not an error.
        if (paths.empty()) return nullptr;
        // The shape follows the request, not the count: with multiple set, a single chosen file
        // still comes back as a list of one.
        if (request.multiple) return Json(paths);
        return Json(paths.front());
      });
  internal::add_blocking(
      table, "dialog", "save", [](const IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
        platform::dialogs::SaveRequest request;
        ASSIGN_OR_RETURN(auto title, args.opt_string("title"));
        ASSIGN_OR_RETURN(auto default_path, args.opt_string("defaultPath"));
        ASSIGN_OR_RETURN(request.filters, filters_argument(args));
        auto start = start_point(default_path);
        request.title = title.value_or("");
        request.start_folder = start.folder;
        request.suggested_name = start.name;
        request.parent_label = inv.caller.window_label;
        ASSIGN_OR_RETURN(auto path, show_dialog<std::optional<std::string>>(*inv.app, [request](auto reply) {
                           platform::dialogs::installed()->save_file(request, std::move(reply));
                         }));
        // No path means the user chose none, and is answered as null like in open.
        if (!path) return nullptr;
        return Json(*path);
      });
}

void register_notification(CommandTable& table) {
  internal::add_blocking(table, "notification", "is_permission_granted",
                         [](const IpcInvocation&, const ArgReader&) -> base::Result<Json> {
                           // There is no permission to look up here; whether a notification
                           // service is available stands in for it. That check runs on the pool so
                           // that it cannot hold up the main thread.
                           return platform::notifications::service_available();
                         });
  internal::add_blocking(table, "notification", "request_permission",
                         [](const IpcInvocation&, const ArgReader&) -> base::Result<Json> {
                           // Asks the user nothing: it makes the same test as
                           // is_permission_granted and answers in words.
                           return platform::notifications::service_available() ? "granted" : "denied";
                         });
  internal::add_blocking(table, "notification", "notify",
                         [](const IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
                           platform::notifications::Notification n;
                           ASSIGN_OR_RETURN(n.title, args.string("title"));
                           ASSIGN_OR_RETURN(auto body, args.opt_string("body"));
                           ASSIGN_OR_RETURN(auto icon, args.opt_string("icon"));
                           n.body = body.value_or("");
                           n.icon = icon.value_or("");
                           n.app_name = app_info(*inv.app).product_name;
                           // A notification that could not be sent fails the call, so the page
                           // learns of it.
                           TRY(platform::notifications::notify(n));
                           return nullptr;
                         });
}

// Returns a copy of the hooks, so they are called after the lock is released. A slow hook then
// holds up nobody, and set_error_client may swap the hooks in the meantime.
ErrorClientHooks error_client(App& app) {
  return app.plugins().error_client.with_lock([](const ErrorClientHooks& hooks) { return hooks; });
}

void register_sentry(CommandTable& table) {
  internal::add(table, "sentry", "breadcrumb", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto crumb, args.json("breadcrumb"));
    if (!crumb.is_object()) return base::fail(args.wrap("breadcrumb", "expected an object"));
    // With no hook set the crumb is dropped and the call still succeeds, so pages need not know
    // whether error reporting is on.
    if (auto client = error_client(*inv.app); client.add_breadcrumb) client.add_breadcrumb(crumb.dump());
    return nullptr;
  });
  internal::add(table, "sentry", "envelope", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    std::string envelope;
    // An envelope may arrive as the raw body of the call or as a text argument. The raw body is
    // copied byte for byte, without passing through JSON.
    if (inv.payload.is_bytes()) {
      const auto& body = inv.payload.byte_body();
      envelope.assign(body.begin(), body.end());
    } else {
      ASSIGN_OR_RETURN(envelope, args.string("envelope"));
    }
    // Each call fetches the hooks anew, so a client set after start-up is used from the next
    // envelope on.
    if (auto client = error_client(*inv.app); client.capture_envelope) client.capture_envelope(std::move(envelope));
    return nullptr;
  });
}

}  // namespace

// Replaces both hooks together; one left empty in `hooks` switches off that kind of report, even
// if it was set before.
void set_error_client(App& app, ErrorClientHooks hooks) {
  app.plugins().error_client.with_lock([&](ErrorClientHooks& held) { held = std::move(hooks); });
}

namespace internal {

void register_desktop_group(CommandTable& table) {
  register_clipboard(table);
  register_dialog(table);
  register_notification(table);
  register_sentry(table);
}

}  // namespace internal
}  // namespace framework::plugins
