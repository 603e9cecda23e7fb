// process: exit {code?}, restart; autostart: enable, disable, is_enabled.

#include <atomic>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "framework/app.h"
#include "framework/plugins/internal/shared.h"
#include "framework/plugins/plugin_registry.h"

namespace framework::plugins {
namespace {

namespace fs = std::filesystem;

// Set by the restart command and read through restart_requested(); atomic, so the reader may be on
// another thread.
std::atomic<bool> g_restart{false};

// The exit code a restart asks for, so listeners can tell it from a plain exit.
constexpr int kRestartExitCode = 2147483647;

// Quotes one argument of an Exec line: inside double quotes, `"`, `` ` ``, `$` and `\` are
// escaped with a backslash; then the value's own escaping doubles every backslash, and a
// literal "%" is written "%%".
std::string exec_argument(std::string_view arg) {
  // Traced: a$b becomes "a\$b" in the first pass and "a\\$b" in the second, quotes included. A
  // single backslash ends up as four, and 50% as "50%%".
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The second pass runs over the finished quoted text because it must also double the backslashes
  // that the first pass added.
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

fs::path autostart_entry() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the base directory specification asks, and the path
  // falls back to .config under HOME.
  fs::path base = (config && config[0] == '/') ? fs::path(config) : fs::path();
  if (base.empty()) {
    const char* home = std::getenv("HOME");
    // The empty path means that no folder is known: is_enabled then answers false, enable fails,
    // and disable succeeds without touching anything.
    if (!home || !*home) return {};
    base = fs::path(home) / ".config";
  }
  return base / "autostart" / (std::string(kBundleId) + ".desktop");
}

// Built on first use and not locked, so it must be set before a handler can read it through
// self_path().
std::string& autostart_program() {
  static std::string path;
  return path;
}

// The program set at start-up wins over the running executable. If the /proc link cannot be read,
// the bare name is left to be found through PATH.
std::string self_path() {
  if (!autostart_program().empty()) return autostart_program();
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("ambrel-desktop") : p.string();
}

}  // namespace

bool restart_requested() { return g_restart.load(); }

void set_autostart_program(std::string path) { autostart_program() = std::move(path); }

namespace internal {

std::string desktop_exec_line(std::string_view binary) { return exec_argument(binary) + " --autostart"; }

void register_process_plugins(CommandTable& table) {
  add(table, "process", "exit", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto code, args.opt_i64("code"));
    inv.app->request_exit(int(code.value_or(0)));
    return nullptr;
  });
  add(table, "process", "restart", [](IpcInvocation& inv, const ArgReader&) -> base::Result<Json> {
    // Set before the exit is requested, so whatever runs on the exit path already sees
    // restart_requested() as true.
    g_restart = true;
    inv.app->request_exit(kRestartExitCode);
    return nullptr;
  });

  add_blocking(table, "autostart", "is_enabled", [](const IpcInvocation&, const ArgReader&) -> base::Result<Json> {
    auto entry = autostart_entry();
    std::error_code ec;
    // The error_code overload does not throw: an entry that cannot be examined counts as not
    // enabled.
    return !entry.empty() && fs::is_regular_file(entry, ec);
  });
  add_blocking(table, "autostart", "enable", [](const IpcInvocation& inv, const ArgReader&) -> base::Result<Json> {
    auto entry = autostart_entry();
    if (entry.empty()) return base::fail("HOME is not set");
    std::error_code ec;
    // Folders that exist already are no error here.
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return base::fail(base::IoError::from_errno(ec.value()).text());
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + app_info(*inv.app).product_name +
                       "\nExec=" + desktop_exec_line(self_path()) +
                       "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    // Written beside and renamed, so a session start never reads half an entry.
    base::AtomicFileOptions o;
    o.mode = std::nullopt;
    if (!base::write_file_atomically(entry, text, o)) return base::fail("cannot write " + entry.string());
    return nullptr;
  });
  add_blocking(table, "autostart", "disable", [](const IpcInvocation&, const ArgReader&) -> base::Result<Json> {
    auto entry = autostart_entry();
    std::error_code ec;
    // Removing a file that is not there leaves `ec` clear, so disabling twice succeeds.
    if (!entry.empty()) fs::remove(entry, ec);
    if (ec) return base::fail(base::IoError::from_errno(ec.value()).text());
    return nullptr;
  });
}

}  // namespace internal
}  // namespace framework::plugins
