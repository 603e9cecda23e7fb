// The plugins that tell about the application, its system and its paths, and the
// events the front end raises itself.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>

#include "framework/app.h"
#include "framework/plugins/deep_link.h"
#include "framework/plugins/internal/shared.h"
#include "framework/plugins/plugin_registry.h"
#include "framework/run_blocking.h"
#include "framework/runtime.h"
#include "framework/task.h"

namespace framework::plugins {
namespace internal {
namespace {

namespace fs = std::filesystem;

// The framework library's own version.
constexpr std::string_view kFrameworkVersion = "1.0.0";

// Coroutine behind add_blocking. `body` and `inv` are taken by value, so they live in the
// coroutine frame; that is what lets the closure below hold them by reference while a pool thread
// runs it. Making either parameter a reference would leave the closure pointing at the caller's
// dead locals.
Task blocking_task(std::function<base::Result<Json>(const IpcInvocation&, const ArgReader&)> body, IpcInvocation inv) {
  auto run = [&inv, &body]() -> base::Result<Json> {
    // The argument reader is built inside the closure, so the arguments are read on the pool
    // thread too and only the finished result comes back.
    ArgReader args(inv);
    return body(inv, args);
  };
  auto result = co_await framework::run_blocking<Json>(std::move(run));
  // The call is answered only after the awaited work has returned, with its value or its error, so
  // `inv` must stay whole until this line.
  answer(inv.resolver, result);
}

// Takes the first VERSION_ID line found; /usr/lib/os-release is consulted only when
// /etc/os-release cannot be opened or has no such line. A file that fails to open simply yields no
// lines, so it needs no check of its own.
std::optional<std::string> os_release_version() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("VERSION_ID=")) continue;
      // "VERSION_ID=" is 11 characters long. From VERSION_ID="24.04" this leaves "24.04" with its
      // quotes, and the next line cuts them off to give 24.04.
      std::string v = line.substr(11);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace

// Registers a command that runs to its end on the thread that dispatches the call, so the body
// must be quick and must not wait for the main thread. The table key has the form plugin:os|arch.
// The body's value or error becomes the answer, which means a body never touches the resolver
// itself.
void add(CommandTable& table, std::string_view plugin, std::string_view command,
         std::function<base::Result<Json>(IpcInvocation&, const ArgReader&)> body) {
  table.add("plugin:" + std::string(plugin) + "|" + std::string(command),
            [body = std::move(body)](IpcInvocation&& inv) {
              ArgReader args(inv);
              answer(inv.resolver, body(inv, args));
            });
}

// As add, but the body runs on the blocking pool, for work that waits on a service, a dialog or
// the main thread. The body sees the invocation as const, since the coroutine still needs it for
// the answer.
void add_blocking(CommandTable& table, std::string_view plugin, std::string_view command,
                  std::function<base::Result<Json>(const IpcInvocation&, const ArgReader&)> body) {
  table.add("plugin:" + std::string(plugin) + "|" + std::string(command),
            [body = std::move(body)](IpcInvocation&& inv) {
              // `body` is copied, not moved, because the table keeps this handler for later calls;
              // the invocation belongs to this one call and is moved.
              runtime().spawn(blocking_task(body, std::move(inv)), "plugin");
            });
}

// "de_DE.UTF-8" → "de-DE"; "C" and "POSIX" have no language.
std::optional<std::string> bcp47_locale() {
  // The order is the POSIX precedence: LC_ALL beats LC_MESSAGES, which beats LANG.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // A variable that is set but empty counts as unset, so the next one is tried.
    if (!v || !*v) continue;
    std::string s(v);
    // Cuts the encoding and the modifier, whichever comes first: "de_DE.UTF-8" and "de_DE@euro"
    // both become "de_DE".
    if (auto dot = s.find_first_of(".@"); dot != std::string::npos) s.resize(dot);
    // The first non-empty variable decides. With LC_ALL=C and LANG=de_DE.UTF-8 the result is no
    // language, not German.
    if (s.empty() || s == "C" || s == "POSIX") return std::nullopt;
    for (char& c : s) {
      if (c == '_') c = '-';
    }
    return s;
  }
  return std::nullopt;
}

// Normalises by text alone: the disk is not read and symbolic links are not followed.
// "a/./b/../c/" becomes "a/c", and "a/.." becomes ".". The result is never empty.
std::string lexically_normal_text(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = fs::path(path).lexically_normal().string();
  // lexically_normal keeps a trailing slash, which would make filename() empty for basename and
  // parent_path() drop only the slash for dirname. The size test keeps the root "/" whole.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// The user folders of xdg-user-dirs by their names here, with the usual folder under home.
struct UserFolder {
  // `name` is what the front end sends, `key` the entry in user-dirs.dirs, and `fallback` the
  // folder under home when that entry gives no usable path.
  std::string_view name;
  const char* key;
  const char* fallback;
};
constexpr UserFolder kUserFolders[] = {
    {"desktop", "XDG_DESKTOP_DIR", "Desktop"},     {"document", "XDG_DOCUMENTS_DIR", "Documents"},
    {"download", "XDG_DOWNLOAD_DIR", "Downloads"}, {"picture", "XDG_PICTURES_DIR", "Pictures"},
    {"video", "XDG_VIDEOS_DIR", "Videos"},         {"audio", "XDG_MUSIC_DIR", "Music"},
    {"public", "XDG_PUBLICSHARE_DIR", "Public"},   {"template", "XDG_TEMPLATES_DIR", "Templates"},
};

// Maps a front-end directory name to a path without creating it or checking that it exists. The
// XDG names read the environment on each call, while data, cache, log, temp and runtime folders of
// the application come from AppPaths. "runtime" answers the parent of the application's own
// runtime folder.
base::Result<fs::path> directory_of(std::string_view name, const App& app) {
  const AppPaths& p = app.paths();
  auto env = [](const char* var) -> fs::path {
    const char* v = std::getenv(var);
    // A relative value is treated as unset, as the XDG base directory specification asks.
    return (v && *v && v[0] == '/') ? fs::path(v) : fs::path();
  };
  auto xdg = [&](const char* var, const char* fallback) -> fs::path {
    fs::path v = env(var);
    if (!v.empty()) return v;
    // Without a home the result stays empty, so the check at the end can turn it into an error;
    // joining anyway would give a relative path such as ".config".
    return p.home.empty() ? fs::path() : p.home / fallback;
  };
  // The user folders of xdg-user-dirs, else the usual names under home.
  auto user_dir = [&](const char* key, const char* fallback) -> fs::path {
    // If the file is missing the loop reads nothing and the fallback is used.
    std::ifstream in(xdg("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
    std::string line, prefix = std::string(key) + "=\"";
    while (std::getline(in, line)) {
      if (!line.starts_with(prefix) || line.back() != '"') continue;
      std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
      // "$HOME/" is 6 characters; the rest is joined to the application's idea of home, not to the
      // environment variable. A value that is neither under $HOME/ nor absolute is passed over and
      // the search goes on.
      if (value.starts_with("$HOME/")) return p.home / value.substr(6);
      if (value.starts_with("/")) return value;
    }
    return p.home.empty() ? fs::path() : p.home / fallback;
  };
  const std::string id(kBundleId);
  fs::path out;
  if (name == "home")
    out = p.home;
  else if (name == "config")
    out = xdg("XDG_CONFIG_HOME", ".config");
  else if (name == "data" || name == "localData")
    out = xdg("XDG_DATA_HOME", ".local/share");
  else if (name == "cache")
    out = xdg("XDG_CACHE_HOME", ".cache");
  else if (name == "appConfig")
    out = xdg("XDG_CONFIG_HOME", ".config") / id;
  else if (name == "appData" || name == "appLocalData")
    out = p.data_dir;
  else if (name == "appCache")
    out = p.cache_dir;
  else if (name == "appLog")
    out = p.log_dir;
  else if (name == "temp")
    out = p.temp_dir;
  else if (name == "runtime")
    out = p.runtime_dir.empty() ? fs::path() : p.runtime_dir.parent_path();
  else if (auto folder = std::ranges::find(kUserFolders, name, &UserFolder::name); folder != std::end(kUserFolders))
    out = user_dir(folder->key, folder->fallback);
  else
    return base::fail("unknown directory: " + std::string(name));
  // The name is known but has no location here, for instance "home" when no home folder was found.
  // An unknown name has already failed above with its own message.
  if (out.empty()) return base::fail("unknown path");
  return out;
}

void register_app_plugins(CommandTable& table) {
  add(table, "app", "version",
      [](IpcInvocation& inv, const ArgReader&) -> base::Result<Json> { return app_info(*inv.app).version; });
  add(table, "app", "name",
      [](IpcInvocation& inv, const ArgReader&) -> base::Result<Json> { return app_info(*inv.app).product_name; });
  add(table, "app", "identifier",
      [](IpcInvocation& inv, const ArgReader&) -> base::Result<Json> { return app_info(*inv.app).identifier; });
  add(table, "app", "framework_version",
      [](IpcInvocation&, const ArgReader&) -> base::Result<Json> { return std::string(kFrameworkVersion); });
  // Not installed from a package format this build knows.
  add(table, "app", "bundle_type", [](IpcInvocation&, const ArgReader&) -> base::Result<Json> { return nullptr; });
  add(table, "app", "supports_multiple_windows",
      [](IpcInvocation&, const ArgReader&) -> base::Result<Json> { return true; });
  // The application events of other platforms (back button and the like) never fire here.
  for (const char* cmd : {"register_listener", "remove_listener"}) {
    add(table, "app", cmd, [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
      // The event name is still required, so a malformed call fails instead of passing unnoticed.
      ASSIGN_OR_RETURN(auto event, args.string("event"));
      (void)event;
      return nullptr;
    });
  }

  // event: emit {event, payload?}, emit_to {target, event, payload?}; listen {event} answers an
  // id (the page keeps its handlers), unlisten {event, eventId}.
  add(table, "event", "emit", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto event, args.string("event"));
    ASSIGN_OR_RETURN(auto payload, args.opt_json("payload"));
    // The payload travels as JSON text; a call without one sends the text null, so that listeners
    // still get valid JSON.
    inv.app->emit(event, payload ? payload->dump() : "null");
    return nullptr;
  });
  add(table, "event", "emit_to", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto target, args.string("target"));
    ASSIGN_OR_RETURN(auto event, args.string("event"));
    ASSIGN_OR_RETURN(auto payload, args.opt_json("payload"));
    // Same payload rule as emit, but delivery is limited to `target`.
    inv.app->emit_to(target, event, payload ? payload->dump() : "null");
    return nullptr;
  });
  add(table, "event", "listen", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    // One counter serves all events and windows, so an id is never handed out twice while the
    // process runs. It is atomic because no lock guards it; the ids start at 1.
    static std::atomic<std::uint64_t> next{1};
    ASSIGN_OR_RETURN(auto event, args.string("event"));
    (void)event;
    return next.fetch_add(1);
  });
  add(table, "event", "unlisten", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto event, args.string("event"));
    // Both arguments are checked, but there is nothing to remove: listen stores nothing on this
    // side.
    ASSIGN_OR_RETURN(auto id, args.u64("eventId"));
    (void)event;
    (void)id;
    return nullptr;
  });

  add(table, "os", "platform", [](IpcInvocation&, const ArgReader&) -> base::Result<Json> { return "linux"; });
  add(table, "os", "os_type", [](IpcInvocation&, const ArgReader&) -> base::Result<Json> { return "linux"; });
  add(table, "os", "arch", [](IpcInvocation&, const ArgReader&) -> base::Result<Json> {
    struct utsname u;
    // A failed uname answers "unknown" and not an error, as the version command does when it finds
    // no release file.
    if (::uname(&u) != 0) return "unknown";
    return std::string(u.machine);
  });
  add(table, "os", "version", [](IpcInvocation&, const ArgReader&) -> base::Result<Json> {
    auto v = os_release_version();
    return v ? Json(*v) : Json("unknown");
  });
  add(table, "os", "locale", [](IpcInvocation&, const ArgReader&) -> base::Result<Json> {
    auto l = bcp47_locale();
    return l ? Json(*l) : Json(nullptr);
  });
  add(table, "os", "hostname", [](IpcInvocation&, const ArgReader&) -> base::Result<Json> {
    char name[256] = {};
    // One byte less than the buffer is offered, and the buffer starts zeroed, so the name ends in
    // a NUL even if it was cut at 255 bytes.
    if (::gethostname(name, sizeof name - 1) != 0) return base::fail("hostname unavailable");
    return std::string(name);
  });

  // path: resolve_directory {directory, path?}; basename {path, ext?}; dirname, extname,
  // is_absolute, normalize {path}; join, resolve {paths}.
  add(table, "path", "resolve_directory", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto directory, args.string("directory"));
    ASSIGN_OR_RETURN(auto sub, args.opt_string("path"));
    ASSIGN_OR_RETURN(auto dir, directory_of(directory, *inv.app));
    // The sub-path is joined but not normalised, so ".." parts stay in the answer; the page can
    // send the result through normalize.
    return (sub ? dir / *sub : dir).string();
  });
  add(table, "path", "basename", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto path, args.string("path"));
    ASSIGN_OR_RETURN(auto ext, args.opt_string("ext"));
    std::string name = fs::path(lexically_normal_text(path)).filename().string();
    // The suffix is compared as given, dot included: "report.txt" with ".txt" gives "report", with
    // "txt" it gives "report.". The size test keeps a name that equals the suffix, so ".txt" does
    // not become empty.
    if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
      name.resize(name.size() - ext->size());
    return name;
  });
  add(table, "path", "dirname", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto path, args.string("path"));
    // Normalising first makes "/a/b/" answer "/a". A bare file name has no parent and fails below,
    // while the root is its own parent and answers "/".
    fs::path parent = fs::path(lexically_normal_text(path)).parent_path();
    if (parent.empty()) return base::fail("Couldn't get the parent directory");
    return parent.string();
  });
  add(table, "path", "extname", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto path, args.string("path"));
    // Only the last extension counts, so "a.tar.gz" gives "gz". A dot file such as ".bashrc" has
    // no extension by the rules of std::filesystem and fails.
    std::string ext = fs::path(path).extension().string();
    if (ext.empty()) return base::fail("Couldn't get the extension of the file");
    // Drops the leading dot that extension() includes.
    return ext.substr(1);
  });
  add(table, "path", "is_absolute", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto path, args.string("path"));
    return fs::path(path).is_absolute();
  });
  add(table, "path", "normalize", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto path, args.string("path"));
    return lexically_normal_text(path);
  });
  add(table, "path", "join", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto parts, args.strings("paths"));
    fs::path out;
    for (const auto& p : parts) out /= p;
    // An empty list leaves an empty path, which is answered as ".".
    return lexically_normal_text(out.string());
  });
  add(table, "path", "resolve", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto parts, args.strings("paths"));
    std::error_code ec;
    fs::path out = fs::current_path(ec);
    // An absolute part replaces all that came before it, as operator/= does. From /w, the parts
    // "a" and "../b" give "/w/b", while "a" and "/etc" give "/etc".
    for (const auto& p : parts) out /= p;
    return lexically_normal_text(out.string());
  });
}

}  // namespace internal

// Fills the application's own command table. The handlers take the application from each
// invocation, not from here.
void register_builtin_plugins(App& app) {
  CommandTable& table = app.plugins().commands;
  internal::register_app_plugins(table);
  internal::register_process_plugins(table);
  internal::register_store_plugin(table);
  internal::register_window_plugin(table);
  internal::register_menu_group(table);
  internal::register_net_group(table);
  internal::register_desktop_group(table);
  internal::register_opener_plugin(table);
  internal::register_deep_link_plugin(table);
}

}  // namespace framework::plugins
