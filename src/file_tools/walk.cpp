/*
 * Walks start folders and hands the selected files to a visitor, keeping a stack of open folder
 * frames instead of recursing. Each start is configured and opened, the ignore files above it are
 * loaded, and folders entered below it push their own rules, which are cut off again when their
 * frame ends. Links to folders inside the start's base are queued as further starts, not entered
 * on the spot. One stop flag, set by a limit or by the visitor, ends both the outer and the inner
 * loop.
 */
#include "file_tools/internal/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "base/ascii.h"
#include "base/capped_read.h"
#include "base/clock.h"
#include "base/component_path.h"
#include "base/confined_walk.h"
#include "base/unique_fd.h"
#include "file_tools/internal/ignore_rules.h"

namespace file_tools {

namespace fs = std::filesystem;
using internal::IgnoreMatch;
using internal::IgnoreRules;

// Each glob is parsed alone first, so a bad or empty one fails before override_text_ changes. Line
// breaks are refused because the globs are joined by one: "*.cpp" then "!a.cpp" becomes a two-line
// set, and a break inside a glob would add a rule.
base::Status WalkerSettings::add_override(std::string_view glob) {
  if (glob.find('\n') != std::string_view::npos || glob.find('\r') != std::string_view::npos)
    return base::fail("a glob cannot hold a line break");
  ASSIGN_OR_RETURN(IgnoreRules rules, IgnoreRules::parse(glob, internal::BadLines::Refuse));
  if (rules.empty()) return base::fail("the glob is empty");
  if (overrides) {
    // Several globs form one set; rebuild from the combined text.
    override_text_ += '\n';
  }
  override_text_ += glob;
  ASSIGN_OR_RETURN(IgnoreRules all, IgnoreRules::parse(override_text_, internal::BadLines::Refuse));
  overrides = std::make_shared<const IgnoreRules>(std::move(all));
  return {};
}

namespace {

constexpr std::size_t kIgnoreFileCap = 16u << 20;

// Tested on bare names, files and folders alike, before overrides and ignore rules, so neither an
// override nor IncludeIgnored::Yes brings such an entry back. Start folders are not tested, and
// enter still finds .git in the raw listing.
bool pruned_name(std::string_view name) {
  return name == ".git" || name == "dist" || name == ".next" || name == ".DS_Store" || name == "node_modules" ||
         name.starts_with(".zorivu-tmp-");
}

// A small regular file, never through a link and never blocking on a FIFO.
std::optional<std::string> read_small_file(int dir, const char* name) {
  auto text = base::read_capped_regular(dir, name, kIgnoreFileCap);
  if (!text) return std::nullopt;
  return *std::move(text);
}

std::shared_ptr<const IgnoreRules> rules_from(int dir, const char* name) {
  auto text = read_small_file(dir, name);
  if (!text) return nullptr;
  auto rules = IgnoreRules::parse(*text);
  if (!rules || rules->empty()) return nullptr;
  return std::make_shared<const IgnoreRules>(std::move(*rules));
}

std::shared_ptr<const IgnoreRules> rules_at(const std::string& path) { return rules_from(AT_FDCWD, path.c_str()); }

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The path below `folder` ("" for the folder itself); `path` must lie inside it.
std::string_view below(std::string_view path, std::size_t folder_len) {
  if (path.size() <= folder_len) return {};
  if (folder_len == 1) return path.substr(1);  // the root "/"
  return path.substr(folder_len + 1);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string expand_home(std::string value) {
  if (value.starts_with("~/")) return env_or_empty("HOME") + value.substr(1);
  return value;
}

// core.excludesFile of one git config file, when set there.
std::optional<std::string> excludes_file_in(const std::string& config) {
  auto text = read_small_file(AT_FDCWD, config.c_str());
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t nl = text->find('\n', start);
    if (nl == std::string::npos) nl = text->size();
    std::string_view line(text->data() + start, nl - start);
    start = nl + 1;
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // "[core]" has its closing bracket at 5, so 4 characters are taken: "core". A subsection
      // such as [core "x"] yields a longer text and does not count as core.
      std::string section(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
      in_core = base::ascii_lower(section) == "core";
      continue;
    }
    if (!in_core) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && blank(key.back())) key.remove_suffix(1);
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // No early return: a later setting in the same file replaces an earlier one.
    if (base::ascii_lower(std::string(key)) == "excludesfile") found = expand_home(std::string(value));
  }
  return found;
}

// The user's global excludes: core.excludesFile, else $XDG_CONFIG_HOME/git/ignore.
std::shared_ptr<const IgnoreRules> global_excludes() {
  std::string xdg = env_or_empty("XDG_CONFIG_HOME");
  if (xdg.empty()) xdg = env_or_empty("HOME") + "/.config";
  std::optional<std::string> file = excludes_file_in(xdg + "/git/config");
  // Read second so that ~/.gitconfig wins when both files name one; the default path is used only
  // when neither does.
  if (auto home = excludes_file_in(env_or_empty("HOME") + "/.gitconfig")) file = home;
  return rules_at(file.value_or(xdg + "/git/ignore"));
}

struct Entry {
  std::string name;
  unsigned char type;
};

// Lists a folder without "." and "..", sorted by name, which fixes the visiting order and is what
// the binary search in has_entry relies on. A folder that cannot be listed comes back empty, so
// the walk passes it without an error.
std::vector<Entry> read_entries(int fd) {
  std::vector<Entry> out;
  // closedir closes the descriptor given to fdopendir, so a copy is used; the frame still needs fd
  // for openat. Both share one read position, so fd is left at the end of the listing.
  const int copy = ::dup(fd);
  if (copy < 0) return out;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    out.push_back({n, e->d_type});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

bool has_entry(const std::vector<Entry>& entries, std::string_view name) {
  auto it = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  return it != entries.end() && it->name == name;
}

// Ignore files of one folder. Its length is enough to place it: a level stays on the stack only
// while paths inside that folder are tested, so below can cut by length alone.
struct Level {
  std::size_t folder_len;
  std::shared_ptr<const IgnoreRules> dot_ignore;
  std::shared_ptr<const IgnoreRules> git_ignore;
};

struct Repo {
  std::size_t root_len;
  std::shared_ptr<const IgnoreRules> exclude;
};

class Walk {
 public:
  // limits, exclusion and visitor are kept as references and must outlive the walk. The clock
  // starts here, so one time limit covers all starts and links together.
  Walk(IncludeIgnored include_ignored, const WalkLimits& limits,
       const std::optional<workspace_access::WalkExclusion>& exclusion, const FileVisitor& visitor)
      : include_ignored_(include_ignored == IncludeIgnored::Yes),
        limits_(limits),
        exclusion_(exclusion),
        visitor_(visitor),
        start_(base::clock().steady_now()) {}

  // Starts are pushed in reverse so the first is popped first; a link target queued during a walk
  // lands on top and comes before the remaining starts. Each popped folder that is not excluded
  // gets fresh settings, link targets included, and an error from configure ends the whole run.
  base::Result<WalkSummary> run(const std::vector<fs::path>& starts, const ConfigureHook& configure) {
    for (const auto& s : starts) visited_.insert(s.string());
    // visited_ begins with the starts, so the 64 left over are for link targets: with 2 distinct
    // starts the budget is 66, and follow_link gives up once visited_ holds 66.
    const std::size_t link_budget = starts.size() + 64;
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) stack_.push_back({it->string(), it->string()});
    while (!stack_.empty() && !stopped_) {
      auto [folder, base] = std::move(stack_.back());
      stack_.pop_back();
      if (excluded(folder)) continue;
      WalkerSettings settings;
      if (configure) TRY(configure(settings, fs::path(folder)));
      settings_ = &settings;
      link_budget_ = link_budget;
      walk_start(folder, base);
      settings_ = nullptr;
    }
    return summary_;
  }

 private:
  struct Frame {
    std::string path;
    base::UniqueFd fd;
    std::vector<Entry> entries;
    std::size_t next = 0;
    std::size_t levels = 0;  // levels_ and repos_ sizes to go back to when the frame ends
    std::size_t repos = 0;
  };

  bool excluded(const std::string& path) const { return exclusion_ && (**exclusion_)(path); }

  // The time and file limits before each file; false once the walk stops.
  bool within_limits() {
    if (base::clock().steady_now() - start_ >= limits_.time_limit) {
      summary_.timed_out = true;
      stopped_ = true;
      return false;
    }
    // Tested before a file is taken, so with max_files 100 the 100th still counts and the flag is
    // set only when a 101st turns up.
    if (summary_.files_seen >= limits_.max_files) {
      summary_.file_limit_hit = true;
      stopped_ = true;
      return false;
    }
    return true;
  }

  // A file the settings pass over: seen, never opened.
  bool passed_over(const std::string& path) {
    if (!settings_->pass_over || !settings_->pass_over(path)) return false;
    if (within_limits()) ++summary_.files_seen;
    return true;
  }

  // Time, file limit, visitor; false once the walk stops.
  bool visit(const std::string& base, const std::string& path, base::UniqueFd* fd = nullptr,
             const struct stat* status = nullptr, int folder_fd = -1, const char* name = nullptr) {
    if (!within_limits()) return false;
    WalkedFile file{base, path, fd, status, folder_fd, name};
    const bool stop = visitor_(file);
    ++summary_.files_seen;
    if (stop) stopped_ = true;
    return !stop;
  }

  // A .ignore rule at any level beats every .gitignore rule, which beats info/exclude, which beats
  // the global excludes; within one kind the deepest folder decides (the line searcher's order).
  IgnoreMatch ignore_rules_match(const std::string& path, bool is_dir) const {
    // The first match that is not None decides, a whitelisting one included. With "*.log" in
    // /w/.gitignore and "!x.log" in /w/a/.gitignore, /w/a/x.log meets the deeper rule first and is
    // kept; "x.log" in /w/.ignore would still hide it, since that kind is scanned first.
    for (auto kind : {&Level::dot_ignore, &Level::git_ignore}) {
      for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
        if (const auto& rules = (*it).*kind)
          if (auto m = rules->match(below(path, it->folder_len), is_dir); m != IgnoreMatch::None) return m;
      }
    }
    // Outside a repository neither info/exclude nor the global excludes apply; in nested ones only
    // the innermost root's exclude file is asked.
    if (!repos_.empty()) {
      const std::string_view rel = below(path, repos_.back().root_len);
      if (repos_.back().exclude)
        if (auto m = repos_.back().exclude->match(rel, is_dir); m != IgnoreMatch::None) return m;
      if (global_ && *global_)
        if (auto m = (*global_)->match(rel, is_dir); m != IgnoreMatch::None) return m;
    }
    return IgnoreMatch::None;
  }

  // Overrides, then the ignore files. An override glob selects (a "!" one excludes) and beats
  // the ignore files; selecting globs never keep the walk out of a folder.
  bool passes(const std::string& path, bool is_dir) const {
    // Ignore here means a plain glob matched, so the path is selected; Whitelist means a "!" glob
    // matched. With the one glob "*.cpp", a.cpp passes even if .gitignore names it, a.h fails
    // through has_positive, and a folder src falls through to the ignore files. Globs are matched
    // relative to the current start or link target, not to base.
    if (settings_->overrides) {
      switch (settings_->overrides->match(below(path, start_len_), is_dir)) {
        case IgnoreMatch::Ignore: return true;
        case IgnoreMatch::Whitelist: return false;
        case IgnoreMatch::None:
          if (!is_dir && settings_->overrides->has_positive()) return false;
      }
    }
    if (include_ignored_) return true;
    return ignore_rules_match(path, is_dir) != IgnoreMatch::Ignore;
  }

  bool name_selected(std::string_view name) const {
    if (!settings_->name_filter) return true;
    for (const auto& g : *settings_->name_filter)
      if (g.matches(name)) return true;
    return false;
  }

  // An engaged global_ holding null means the excludes were looked up and none found, so the
  // lookup runs at most once per walk, and only if a repository is met.
  void ensure_global() {
    if (!global_) global_ = global_excludes();
  }

  // The ignore files of the folders above a start folder, and its repository.
  void load_ancestors(const std::string& folder) {
    // For /w/p/src the chain is "/", "/w", "/w/p". With .git in /w/p, repo_at is 2: .ignore files
    // are read from all three folders, .gitignore only from /w/p. If src itself holds .git,
    // repo_at is 3, no .gitignore above it applies, and enter pushes that repository.
    levels_.clear();
    repos_.clear();
    if (include_ignored_) return;
    std::vector<std::string> chain;  // outermost first, without the folder itself
    for (auto p = base::parent_path(fs::path(folder)); p && !p->empty(); p = base::parent_path(*p)) {
      chain.push_back(p->string());
      if (*p == "/") break;
    }
    std::reverse(chain.begin(), chain.end());
    std::optional<std::size_t> repo_at;  // index into chain, or chain.size() for the folder itself
    struct stat st {};
    if (::lstat(join(folder, ".git").c_str(), &st) == 0) {
      repo_at = chain.size();
    } else {
      for (std::size_t i = chain.size(); i-- > 0;)
        if (::lstat(join(chain[i], ".git").c_str(), &st) == 0) {
          repo_at = i;
          break;
        }
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
      Level level{chain[i].size(), rules_at(join(chain[i], ".ignore")), nullptr};
      if (repo_at && i >= *repo_at) level.git_ignore = rules_at(join(chain[i], ".gitignore"));
      if (level.dot_ignore || level.git_ignore) levels_.push_back(std::move(level));
    }
    if (repo_at && *repo_at < chain.size()) {
      ensure_global();
      repos_.push_back({chain[*repo_at].size(), rules_at(join(chain[*repo_at], ".git/info/exclude"))});
    }
  }

  void walk_start(const std::string& folder, const std::string& base) {
    base::UniqueFd fd = open_start(folder);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return;
    // A start that is a regular file skips overrides, ignore files, name filter and size limit;
    // only pass_over, the exclusion and the walk limits apply to it.
    if (S_ISREG(st.st_mode)) {
      if (!passed_over(folder)) visit(base, folder, &fd, &st);
      return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    start_len_ = folder.size();
    load_ancestors(folder);
    std::vector<Frame> frames;
    enter(frames, folder, std::move(fd));
    while (!frames.empty() && !stopped_) {
      Frame& top = frames.back();
      if (top.next == top.entries.size()) {
        // Drops what the ended folder pushed and keeps the rules of its ancestors; done before
        // pop_back, which destroys top.
        levels_.resize(top.levels);
        repos_.resize(top.repos);
        frames.pop_back();
        continue;
      }
      const Entry& e = top.entries[top.next++];
      if (pruned_name(e.name)) continue;
      std::string path = join(top.path, e.name);
      if (excluded(path)) continue;
      unsigned char type = e.type;
      struct stat est {};
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(top.fd.get(), e.name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        // Everything else becomes DT_FIFO, a type no branch below handles, so sockets, devices and
        // pipes are skipped.
        type = S_ISDIR(est.st_mode) ? DT_DIR : S_ISREG(est.st_mode) ? DT_REG : S_ISLNK(est.st_mode) ? DT_LNK : DT_FIFO;
      }
      if (type == DT_DIR) {
        if (!passes(path, true)) continue;
        base::UniqueFd child(::openat(top.fd.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) continue;
        // enter appends to frames, which may move them in memory, so top and e must not be used
        // after this call.
        enter(frames, std::move(path), std::move(child));
      } else if (type == DT_REG) {
        // passed_over comes last because it counts the file as seen; files refused by rules or by
        // name are not counted.
        if (!passes(path, false) || !name_selected(e.name) || passed_over(path)) continue;
        if (!settings_->max_file_size) {
          visit(base, path, nullptr, nullptr, top.fd.get(), e.name.c_str());
          continue;
        }
        // One open and fstat tell the size and serve the visitor; a file that cannot be opened
        // is still judged by its status, as the visitor reports it unreadable itself.
        base::UniqueFd file(::openat(top.fd.get(), e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file) {
          if (::fstat(file.get(), &est) != 0) continue;
        } else if (!have_stat && ::fstatat(top.fd.get(), e.name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
          continue;
        }
        if (std::uint64_t(est.st_size) > *settings_->max_file_size) continue;
        if (file)
          visit(base, path, &file, &est, top.fd.get(), e.name.c_str());
        else
          visit(base, path, nullptr, nullptr, top.fd.get(), e.name.c_str());
      } else if (type == DT_LNK) {
        // The link itself is judged, as a non-folder: when there are selecting globs, one must
        // match its path for it to be followed.
        if (!passes(path, false)) continue;
        follow_link(path, base);
      }
    }
  }

  // A start is canonical (a resolved path, or a link's target): a link met on the way to it was
  // swapped in after it was resolved, so it is opened with no link followed, never by its name.
  static base::UniqueFd open_start(const std::string& path) {
    // "/w/a" has three parts: the first two are opened as the parent folder, then "a" beneath it.
    // The root has one part and is opened as "." below itself. A relative path gives no
    // descriptor, and walk_start then skips that start silently. O_NONBLOCK keeps a FIFO from
    // hanging the open.
    const auto parts = base::path_components(path);
    if (parts.empty() || parts.front().kind != base::ComponentKind::Root) return {};
    const bool is_root = parts.size() == 1;
    auto folder = base::open_folder_no_links(parts, is_root ? 1 : parts.size() - 1);
    if (!folder) return {};
    auto fd = base::open_beneath(folder->get(), is_root ? "." : std::string(parts.back().text),
                                 O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    return fd ? std::move(*fd) : base::UniqueFd();
  }

  void enter(std::vector<Frame>& frames, std::string path, base::UniqueFd fd) {
    Frame f;
    f.entries = read_entries(fd.get());
    f.levels = levels_.size();
    f.repos = repos_.size();
    if (!include_ignored_) {
      const bool repo_here = has_entry(f.entries, ".git");
      if (repo_here) {
        ensure_global();
        repos_.push_back({path.size(), rules_at(join(path, ".git/info/exclude"))});
      }
      Level level{path.size(), nullptr, nullptr};
      if (has_entry(f.entries, ".ignore")) level.dot_ignore = rules_from(fd.get(), ".ignore");
      if (!repos_.empty() && has_entry(f.entries, ".gitignore")) level.git_ignore = rules_from(fd.get(), ".gitignore");
      if (level.dot_ignore || level.git_ignore) levels_.push_back(std::move(level));
    }
    f.path = std::move(path);
    f.fd = std::move(fd);
    frames.push_back(std::move(f));
  }

  // Queues a link's target instead of entering it, since a walk of its own resets start_len_,
  // levels_ and repos_. Dangling links, links to files and targets outside base are dropped. The
  // prefix test goes by component: with base /w, /w/lib passes and /work does not.
  void follow_link(const std::string& path, const std::string& base) {
    if (visited_.size() >= link_budget_) return;
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return;
    std::string target(real);
    std::free(real);
    if (!base::has_component_prefix(fs::path(target), fs::path(base))) return;
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (excluded(target)) return;
    // Comes last, so a rejected target uses up no budget. Starts and earlier targets are already
    // in the set, which ends link cycles.
    if (!visited_.insert(target).second) return;
    stack_.push_back({target, base});
  }

  const bool include_ignored_;
  const WalkLimits& limits_;
  const std::optional<workspace_access::WalkExclusion>& exclusion_;
  const FileVisitor& visitor_;
  const std::chrono::steady_clock::time_point start_;
  std::vector<std::pair<std::string, std::string>> stack_;  // (folder, base)
  std::unordered_set<std::string> visited_;
  std::size_t link_budget_ = 0;
  WalkSummary summary_;
  bool stopped_ = false;
  const WalkerSettings* settings_ = nullptr;
  std::size_t start_len_ = 0;
  std::vector<Level> levels_;
  std::vector<Repo> repos_;
  std::optional<std::shared_ptr<const IgnoreRules>> global_;
};

}  // namespace

base::Result<WalkSummary> walk_files(const std::vector<fs::path>& start_folders, IncludeIgnored include_ignored,
                                     const WalkLimits& limits,
                                     const std::optional<workspace_access::WalkExclusion>& exclusion,
                                     const ConfigureHook& configure, const FileVisitor& visitor) {
  return Walk(include_ignored, limits, exclusion, visitor).run(start_folders, configure);
}

base::Result<WalkSummary> walk_files(const std::vector<fs::path>& start_folders, IncludeIgnored include_ignored,
                                     const WalkLimits& limits,
                                     const std::optional<workspace_access::WalkExclusion>& exclusion,
                                     const ConfigureHook& configure, const WalkVisitor& visitor) {
  // by_path is already a FileVisitor, so the call below picks the other overload. It refers to
  // visitor and lives until that call returns.
  const FileVisitor by_path = [&](WalkedFile& file) { return visitor(file.base, file.path); };
  return walk_files(start_folders, include_ignored, limits, exclusion, configure, by_path);
}

std::optional<std::string> incomplete_walk_notice(const WalkSummary& summary, std::uint64_t max_files,
                                                  std::chrono::nanoseconds time_limit) {
  std::optional<std::string> first, second;
  if (summary.ignored_match)
    first =
        "No match in the searched files, but files skipped by .gitignore or .ignore rules do match. Search again "
        "with includeIgnored: true if those files matter.";
  if (summary.timed_out) {
    // Seconds are cut, not rounded: 2,500 ms reads as 2 s. Here files_seen tells how far the scan
    // came, while the other branch can name max_files itself.
    second = "Incomplete result: the scan stopped at its " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()) +
             " s time limit after " + std::to_string(summary.files_seen) +
             " files. What is missing here may still exist: narrow path or glob and search again.";
  } else if (summary.file_limit_hit) {
    second = "Incomplete result: the scan stopped after " + std::to_string(max_files) +
             " files. What is missing here may still exist: narrow path or glob and search again.";
  }
  return join_notices(std::move(first), std::move(second));
}

std::optional<std::string> join_notices(std::optional<std::string> first, std::optional<std::string> second) {
  if (first && second) return *first + " " + *second;
  if (first) return first;
  return second;
}

}  // namespace file_tools
