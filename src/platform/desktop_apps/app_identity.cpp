// Which application a process is: desktop files matched against what /proc says the process runs.
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/ascii.h"
#include "base/io_error.h"
#include "platform/desktop_apps/internal/app_identity.h"
#include "platform/desktop_apps/internal/installed_packages.h"
#include "platform/opener/opener.h"

namespace platform::desktop_apps::internal {
namespace {

std::int64_t stamp(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec : -1;
}

bool is_env_assignment(std::string_view word) {
  const auto eq = word.find('=');
  return eq != std::string_view::npos && eq > 0 && !word.substr(0, eq).contains('/');
}

bool is_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

bool is_script(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[2] = {0, 0};
  return in.read(magic, 2) && magic[0] == '#' && magic[1] == '!';
}

// A process argument as a path we can look at: a relative one is relative to its working folder.
std::string seen_from(const Process& process, const std::string& arg) {
  return arg.starts_with('/') ? arg : process.cwd + "/" + arg;
}

// An Exec operand and a process argument are the same when they read the same, or name the
// same file.
bool same_word(const Process& process, const std::string& operand, const std::string& arg) {
  if (operand == arg) return true;
  if (!operand.starts_with('/')) return false;
  auto a = file_id(operand);
  return a && a == file_id(seen_from(process, arg));
}

}  // namespace

bool roots(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

bool roots(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && roots(st);
}

std::optional<std::pair<dev_t, ino_t>> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

std::optional<std::string> program_of(const ExecLine& exec) {
  if (exec.words.empty()) return std::nullopt;
  const std::string& word = exec.words.front();
  if (word.contains('/')) return word;
  g_autofree char* found = g_find_program_in_path(word.c_str());
  if (!found) return std::nullopt;
  return std::string(found);
}

const std::vector<DesktopEntry>& DesktopEntries::get() {
  const auto folders = opener::application_folders();
  std::vector<std::int64_t> stamps;
  for (const auto& f : folders) stamps.push_back(stamp(f));
  if (folders == folders_ && stamps == stamps_) return entries_;
  folders_ = folders;
  stamps_ = stamps;
  entries_.clear();
  std::vector<DesktopEntry> user;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // The first folder is the user's own, whoever owns it.
    const bool system_folder = i > 0 && roots(folders[i]);
    std::error_code ec;
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folders[i], ec))
      if (entry.path().extension() == ".desktop") paths.push_back(entry.path());
    std::ranges::sort(paths);
    for (const auto& path : paths) {
      DesktopEntry e;
      e.id = path.stem().string();
      e.path = path;
      e.system = system_folder && roots(path);
      g_autoptr(GKeyFile) key_file = g_key_file_new();
      if (!g_key_file_load_from_file(key_file, path.c_str(), G_KEY_FILE_NONE, nullptr)) continue;
      g_autofree char* name = g_key_file_get_locale_string(key_file, "Desktop Entry", "Name", nullptr, nullptr);
      g_autofree char* wm_class = g_key_file_get_string(key_file, "Desktop Entry", "StartupWMClass", nullptr);
      g_autofree char* exec = g_key_file_get_string(key_file, "Desktop Entry", "Exec", nullptr);
      e.name = name ? name : "";
      e.wm_class = wm_class ? wm_class : "";
      if (exec) e.exec = parse_exec(exec);
      (e.system ? entries_ : user).push_back(std::move(e));
    }
  }
  // An id the system has is the system's, whatever the user's folder says about it; else the
  // first folder's file of an id hides the later ones.
  std::vector<DesktopEntry> merged;
  auto has = [&](const std::string& id) {
    return std::ranges::any_of(merged, [&](const DesktopEntry& m) { return m.id == id; });
  };
  for (auto& e : entries_)
    if (!has(e.id)) merged.push_back(std::move(e));
  for (auto& e : user)
    if (!has(e.id)) merged.push_back(std::move(e));
  entries_ = std::move(merged);
  return entries_;
}

ExecLine parse_exec(const std::string& exec) {
  int argc = 0;
  char** argv = nullptr;
  ExecLine out;
  if (!g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) return out;
  for (int i = 0; i < argc; ++i) {
    std::string word;
    bool field_code = false;
    for (const char* c = argv[i]; *c; ++c) {
      if (*c != '%') {
        word.push_back(*c);
      } else if (c[1] == '%') {
        word.push_back('%');
        ++c;
      } else if (c[1]) {
        field_code = true;
        ++c;
      }
    }
    // A word with a field code stands for what the launcher fills in.
    if (field_code) {
      out.fills_in = true;
    } else if (!word.empty()) {
      out.words.push_back(std::move(word));
    }
  }
  g_strfreev(argv);
  auto& words = out.words;
  if (!words.empty() && words.front() == "env") {
    auto first =
        std::find_if(words.begin() + 1, words.end(), [](const std::string& w) { return !is_env_assignment(w); });
    words.erase(words.begin(), first);
  }
  return out;
}

std::optional<Process> read_process(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  auto exe = file_id(dir + "/exe");
  if (!exe) return std::nullopt;
  // A process gone meanwhile reads as no arguments.
  const std::string raw = base::read_file(std::filesystem::path(dir + "/cmdline")).value_or(std::string());
  Process out;
  std::error_code ec;
  out.exe = std::filesystem::read_symlink(dir + "/exe", ec).string();
  out.cwd = dir + "/cwd";
  out.dev = exe->first;
  out.ino = exe->second;
  for (std::size_t at = 0; at < raw.size();) {
    const auto end = raw.find('\0', at);
    out.args.push_back(raw.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

bool starts(const DesktopEntry& entry, const Process& process) {
  const auto& words = entry.exec.words;
  if (words.empty() || process.args.empty()) return false;
  const auto program = program_of(entry.exec);
  if (!program) return false;
  const auto id = file_id(*program);
  if (!id) return false;
  // Where the process's own arguments begin.
  std::size_t from = 0;
  if (*id == std::pair{process.dev, process.ino}) {
    from = 1;
  } else if (is_script(*program)) {
    // The kernel runs a script as its interpreter, an optional interpreter argument, the script.
    for (std::size_t i = 1; i <= 2 && i < process.args.size() && !from; ++i)
      if (file_id(seen_from(process, process.args[i])) == id) from = i + 1;
    if (!from) return false;
  } else {
    return false;
  }
  for (std::size_t w = 1; w < words.size(); ++w) {
    const auto& operand = words[w];
    if (is_option(operand)) continue;
    while (from < process.args.size() && !same_word(process, operand, process.args[from])) ++from;
    if (from == process.args.size()) return false;
    ++from;
  }
  // An operand the Exec does not account for came from elsewhere, unless the launcher filled it in.
  return entry.exec.fills_in || from == process.args.size() || is_option(process.args[from]);
}

RunningApp identify(std::int32_t pid, const std::optional<Process>& process, std::span<const Claim> claims,
                    const std::vector<DesktopEntry>& entries, InstalledPackages* packages) {
  std::vector<const DesktopEntry*> starting;
  if (process)
    for (const auto& e : entries)
      if (starts(e, *process)) starting.push_back(&e);
  const bool system_starts = std::ranges::any_of(starting, [](const DesktopEntry* e) { return e->system; });
  if (system_starts) std::erase_if(starting, [](const DesktopEntry* e) { return !e->system; });

  // The desktop file a window claims, as the window manager's conventions would find it among
  // those `eligible` lets through.
  auto claimed = [&](const Claim& c, auto eligible) -> const DesktopEntry* {
    auto first = [&](auto names) -> const DesktopEntry* {
      for (const auto& e : entries)
        if (names(e) && eligible(e)) return &e;
      return nullptr;
    };
    if (!c.app_id.empty()) return first([&](const DesktopEntry& e) { return e.id == c.app_id; });
    if (const DesktopEntry* found = first([&](const DesktopEntry& e) {
          return !e.wm_class.empty() && ((!c.klass.empty() && base::ascii_iequals(e.wm_class, c.klass)) ||
                                         (!c.instance.empty() && base::ascii_iequals(e.wm_class, c.instance)));
        }))
      return found;
    for (const std::string& key : {c.klass, c.instance}) {
      if (key.empty()) continue;
      if (const DesktopEntry* found = first([&](const DesktopEntry& e) { return base::ascii_iequals(e.id, key); }))
        return found;
    }
    return nullptr;
  };
  auto any = [](const DesktopEntry&) { return true; };
  auto app = [&](const DesktopEntry& e, const std::string& klass, bool verified) {
    return RunningApp{e.id, e.name.empty() ? klass : e.name, pid, verified};
  };

  const std::string klass = claims.empty() ? std::string() : claims.front().klass;
  // A launcher that handed over to another program of its package: the window's claim picks
  // which of the package's applications it is, never one of another package.
  if (!system_starts && packages && process) {
    auto installed_together = [&](const DesktopEntry& e) {
      return e.system && packages->installed_together(e, *process);
    };
    for (const auto& c : claims)
      if (const DesktopEntry* e = claimed(c, installed_together)) return app(*e, klass, true);
  }

  // The windows' claims that agree with the process; windows that claim different ones decide
  // nothing.
  const DesktopEntry* agreed = nullptr;
  bool conflicting = false;
  for (const auto& c : claims) {
    const DesktopEntry* e = claimed(c, any);
    if (!e || std::ranges::find(starting, e) == starting.end()) continue;
    if (agreed && agreed != e) conflicting = true;
    agreed = e;
  }
  if (agreed && !conflicting) return app(*agreed, klass, true);
  if (!starting.empty()) {
    const DesktopEntry* best = starting.front();
    for (const DesktopEntry* e : starting)
      if (e->exec.words.size() > best->exec.words.size()) best = e;
    return app(*best, klass, true);
  }
  if (claims.empty()) return {"", "", pid, false};
  const Claim& first = claims.front();
  if (const DesktopEntry* e = claimed(first, any)) return app(*e, klass, false);
  if (!first.app_id.empty()) return {first.app_id, klass, pid, false};
  return {klass, klass, pid, false};
}

}  // namespace platform::desktop_apps::internal
