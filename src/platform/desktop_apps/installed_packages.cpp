// Which installed package brought a desktop file and a process's program, from dpkg's database.
#include "platform/desktop_apps/internal/installed_packages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "base/capped_read.h"

namespace platform::desktop_apps::internal {
namespace {

constexpr std::size_t kReadCap = std::size_t(256) << 20;

// The folders of commands: what lies there is run by name, interpreters for anyone's scripts
// among them.
constexpr std::array<std::string_view, 8> kCommandFolders = {
    "/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/games", "/usr/local/bin", "/usr/local/sbin", "/usr/local/games",
};

// Whether the file at the kernel's path of the executable is still it, root's alone, in folders
// nobody but root can change below it.
bool rooted(const Process& process) {
  const std::filesystem::path exe = process.exe;
  if (!exe.is_absolute()) return false;
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0 || st.st_dev != process.dev || st.st_ino != process.ino || !S_ISREG(st.st_mode) ||
      !roots(st))
    return false;
  for (auto folder = exe.parent_path();; folder = folder.parent_path()) {
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    // In a sticky folder, only an entry's owner moves it.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    if (folder == folder.root_path()) return true;
  }
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Calls `f` with each line of `text`, without its line feed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// A regular file of root's alone, read from one descriptor (`name` beneath `folder`, its final
// link refused).
std::optional<std::string> read_roots(int folder, const char* name) {
  base::UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !roots(st)) return std::nullopt;
  auto text = base::read_capped_regular(std::move(fd), kReadCap);
  if (!text) return std::nullopt;
  return *std::move(text);
}

std::string_view field(std::string_view line, std::string_view name) {
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') return {};
  auto value = line.substr(name.size() + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value;
}

}  // namespace

InstalledPackages::InstalledPackages(std::filesystem::path database) : database_(std::move(database)) {}

bool InstalledPackages::installed_together(const DesktopEntry& entry, const Process& process) {
  if (!entry.system || entry.path.empty()) return false;
  const auto program = program_of(entry.exec);
  if (program && file_id(*program) == std::pair{process.dev, process.ino}) return false;
  if (!rooted(process)) return false;
  refresh();
  const auto owners = owners_of(entry.path);
  if (owners.empty()) return false;
  for (std::size_t p : owners)
    if (lists(p, process)) return true;

  const auto folder = std::filesystem::path(process.exe).parent_path();
  if (!program || std::ranges::find(kCommandFolders, folder.native()) != kCommandFolders.end()) return false;
  std::error_code ec;
  const auto launcher = std::filesystem::canonical(*program, ec);
  if (ec || launcher.parent_path() != folder) return false;
  for (std::size_t p : owners)
    for (std::size_t sibling : siblings_of(p))
      if (lists(sibling, process)) return true;
  return false;
}

void InstalledPackages::refresh() {
  const timespec before = base::stamp_clock_now();
  const auto info = base::lstamp((database_ / "info").c_str());
  const auto status = base::lstamp((database_ / "status").c_str());
  if (indexed_ && !stale_ && info == info_stamp_ && status == status_stamp_) return;
  info_stamp_ = info;
  status_stamp_ = status;
  stale_ = (info && !base::is_settled(*info, before)) || (status && !base::is_settled(*status, before));
  index();
}

void InstalledPackages::index() {
  indexed_ = true;
  packages_.clear();
  desktop_files_.clear();
  sources_read_ = false;
  source_of_.clear();
  by_source_.clear();
  info_.reset(::open((database_ / "info").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!info_ || ::fstat(info_.get(), &st) != 0 || !roots(st)) {
    info_.reset();
    return;
  }
  const int copy = ::dup(info_.get());
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!dir) {
    if (copy >= 0) ::close(copy);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.size() > 5 && name.ends_with(".list")) names.emplace_back(name);
  }
  ::closedir(dir);
  std::ranges::sort(names);
  // Only which desktop files a package brought, for now: a package's whole list is read when a
  // question needs it.
  for (const auto& name : names) {
    const auto text = read_roots(info_.get(), name.c_str());
    if (!text) continue;
    const std::size_t index = packages_.size();
    packages_.push_back({name.substr(0, name.size() - 5), false, {}});
    // Looked for, not read line by line: the lists hold a few hundred thousand lines in all.
    const std::string_view all = *text;
    constexpr std::string_view kDesktop = ".desktop\n";
    for (auto at = all.find(kDesktop); at != std::string_view::npos; at = all.find(kDesktop, at + 1)) {
      const std::size_t start = all.rfind('\n', at) + 1;  // 0 for the first line (npos + 1)
      const auto line = all.substr(start, at + kDesktop.size() - 1 - start);
      desktop_files_.emplace(std::string(file_name(line)), Listed{std::string(line), index});
    }
  }
}

std::vector<std::size_t> InstalledPackages::owners_of(const std::filesystem::path& file) const {
  std::vector<std::size_t> out;
  const auto id = file_id(file);
  if (!id) return out;
  auto [from, to] = desktop_files_.equal_range(file.filename().string());
  for (auto it = from; it != to; ++it)
    if (file_id(it->second.path) == id && std::ranges::find(out, it->second.package) == out.end())
      out.push_back(it->second.package);
  return out;
}

bool InstalledPackages::lists(std::size_t package, const Process& process) {
  Package& p = packages_[package];
  if (!p.read) {
    p.read = true;
    if (const auto text = read_roots(info_.get(), (p.list + ".list").c_str()))
      for_each_line(*text, [&](std::string_view line) {
        if (!line.empty()) p.files.emplace(std::string(file_name(line)), std::string(line));
      });
  }
  // A list names the path as the package has it; the kernel's may lead through a linked folder.
  auto [from, to] = p.files.equal_range(std::string(file_name(process.exe)));
  for (auto it = from; it != to; ++it)
    if (it->second == process.exe || file_id(it->second) == std::pair{process.dev, process.ino}) return true;
  return false;
}

std::vector<std::size_t> InstalledPackages::siblings_of(std::size_t package) {
  if (!sources_read_) {
    sources_read_ = true;
    source_of_.assign(packages_.size(), {});
    const std::string text = read_roots(AT_FDCWD, (database_ / "status").c_str()).value_or("");
    // Each installed package's source and version, by "name:arch" and by name.
    std::unordered_map<std::string, std::string> source;
    std::string_view name, arch, version, from, state;
    auto stanza_end = [&] {
      if (!name.empty() && state.ends_with(" installed")) {
        std::string_view source_name = from.empty() ? name : from.substr(0, from.find(' '));
        std::string_view source_version = version;
        if (const auto open = from.find(" ("); open != std::string_view::npos && from.ends_with(')'))
          source_version = from.substr(open + 2, from.size() - open - 3);
        std::string key = std::string(source_name) + " " + std::string(source_version);
        source.emplace(std::string(name) + ":" + std::string(arch), key);
        source.emplace(std::string(name), std::move(key));
      }
      name = arch = version = from = state = {};
    };
    for_each_line(text, [&](std::string_view line) {
      if (line.empty()) stanza_end();
      if (auto v = field(line, "Package"); !v.empty()) name = v;
      if (auto v = field(line, "Architecture"); !v.empty()) arch = v;
      if (auto v = field(line, "Version"); !v.empty()) version = v;
      if (auto v = field(line, "Source"); !v.empty()) from = v;
      if (auto v = field(line, "Status"); !v.empty()) state = v;
    });
    stanza_end();
    for (std::size_t i = 0; i < packages_.size(); ++i)
      if (auto it = source.find(packages_[i].list); it != source.end()) {
        source_of_[i] = it->second;
        by_source_[it->second].push_back(i);
      }
  }
  std::vector<std::size_t> out;
  if (source_of_[package].empty()) return out;
  for (std::size_t i : by_source_[source_of_[package]])
    if (i != package) out.push_back(i);
  return out;
}

}  // namespace platform::desktop_apps::internal
