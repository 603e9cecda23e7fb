/*
 * Turns a Launch into a running bwrap process. spawn has places resolve the launch's paths into
 * one ordered list, and bwrap_args spells that list out twice, as mounts and as arguments for the
 * helper, so the two cannot drift apart. Order carries meaning: bwrap works through its operations
 * from left to right, so a later mount covers an earlier one, and each "--" hands the rest of the
 * line to the next program.
 */
#include "platform/sandbox/sandbox.h"

#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "base/log.h"

namespace platform::sandbox {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRo = "--ro";
constexpr std::string_view kRw = "--rw";
constexpr std::string_view kEx = "--ex";

// Read-only system files a program needs: the loader's cache, time zone, account lookups, fonts,
// MIME tables.
constexpr std::string_view kEtcFiles[] = {"/etc/ld.so.cache",   "/etc/localtime", "/etc/passwd",    "/etc/group",
                                          "/etc/nsswitch.conf", "/etc/fonts",     "/etc/mime.types"};

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// A path that does not exist or cannot be resolved is dropped silently; bwrap would refuse to
// start on a plain bind with a missing source.
void add(std::vector<Place>& out, const fs::path& p, Access access) {
  if (auto c = canonical_or_none(p)) out.push_back({*c, access});
}

std::string_view option(Access a) {
  switch (a) {
    case Access::Read: return kRo;
    case Access::ReadWrite: return kRw;
    case Access::Execute: return kEx;
  }
  return kRo;
}

}  // namespace

std::vector<Place> places(const Launch& launch, const fs::path& home) {
  std::vector<Place> out;
  for (const auto& p : launch.read_only) add(out, p, Access::Read);
  // Executable places enter the list twice, here for reading and at the end for execution:
  // bwrap_args mounts the first entry and turns the second into an --ex argument only.
  for (const auto& p : launch.exec) add(out, p, Access::Read);
  if (!home.empty()) {
    add(out, home / ".local/share/fonts", Access::Read);
    add(out, home / ".fonts", Access::Read);
  }
  // Debian links LibreOffice's registry into /etc/libreoffice.
  if (launch.program.filename() == "soffice") add(out, "/etc/libreoffice", Access::Read);
  // After the read places, so that a writable folder inside a read-only one, say /a/out within /a,
  // is bound over it and stays writable.
  for (const auto& p : launch.read_write) add(out, p, Access::ReadWrite);
  for (const auto& p : launch.exec) add(out, p, Access::Execute);
  return out;
}

std::vector<std::string> bwrap_args(const Launch& launch, const std::vector<Place>& list, const fs::path& helper) {
  std::vector<std::string> a = {"--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL",
                                "--clearenv",    "--ro-bind",         "/usr",          "/usr"};
  // Merged /usr: the top-level folders are links into it, as on the host.
  for (std::string_view top : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
    std::error_code ec;
    const fs::path host = fs::path("/") / top;
    // A host where /bin is a real folder gets no link for it; a merged one yields for example
    // --symlink usr/bin /bin.
    if (!fs::is_symlink(host, ec)) continue;
    const auto target = fs::read_symlink(host, ec);
    if (ec) continue;
    a.insert(a.end(), {"--symlink", target.string(), host.string()});
  }
  for (std::string_view f : kEtcFiles) a.insert(a.end(), {"--ro-bind-try", std::string(f), std::string(f)});
  a.insert(a.end(),
           {"--ro-bind-try", "/var/cache/fontconfig", "/var/cache/fontconfig", "--dev", "/dev", "--proc", "/proc"});
  for (const auto& p : list) {
    if (p.access == Access::Execute) continue;  // mounted as a read place already
    a.insert(a.end(), {p.access == Access::ReadWrite ? "--bind" : "--ro-bind", p.path.string(), p.path.string()});
  }
  if (!launch.pipe_tmp.empty()) {
    for (const auto& p : list) {
      // The list holds canonical paths, so pipe_tmp must be written in that form and be a
      // read_write place too, else /var/tmp is not bound.
      if (p.access == Access::ReadWrite && p.path == launch.pipe_tmp)
        a.insert(a.end(), {"--bind", p.path.string(), "/var/tmp"});
    }
  }
  // The root turns read-only after the last mount, since bwrap must still create mount points in
  // it. The remount does not reach the mounts below, so read-write places stay writable.
  a.insert(a.end(), {"--ro-bind", helper.string(), kHelperInside, "--remount-ro", "/"});
  if (!launch.cwd.empty()) a.insert(a.end(), {"--chdir", launch.cwd.string()});
  a.emplace_back("--");
  a.emplace_back(kHelperInside);
  for (const auto& p : list) a.insert(a.end(), {std::string(option(p.access)), p.path.string()});
  for (const auto& [name, value] : launch.env) a.insert(a.end(), {"--env", name + "=" + value});
  a.emplace_back("--");
  a.push_back(launch.program.string());
  a.insert(a.end(), launch.args.begin(), launch.args.end());
  return a;
}

fs::path default_helper() {
  std::error_code ec;
  const auto dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  const auto beside = dir / kHelperName;
  const auto sibling = dir.parent_path() / "libexec" / "ambrel-desktop" / kHelperName;
  return fs::exists(beside, ec) || !fs::exists(sibling, ec) ? beside : sibling;
}

std::expected<process::Child, base::IoError> spawn(const Launch& launch) {
  // Asked once per process, so the log line comes at most once; the answer changes nothing in the
  // launch.
  static const bool landlock = [] {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) base::log("doc-sandbox", "no Landlock on this kernel: bubblewrap alone confines local runs");
    return abi >= 1;
  }();
  (void)landlock;
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe): read only
  const auto list = places(launch, home ? fs::path(home) : fs::path());
  process::SpawnOptions o;
  o.program = kBwrap;
  o.args = bwrap_args(launch, list, launch.helper.empty() ? default_helper() : launch.helper);
  o.stdin_mode = process::Stdio::null();
  o.stdout_mode = process::Stdio::pipe();
  o.stderr_mode = process::Stdio::pipe();
  return process::spawn(std::move(o));
}

}  // namespace platform::sandbox
