#include "base/temp_home.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <system_error>

namespace base {
namespace {

namespace fs = std::filesystem;

// A fixture that cannot set itself up leaves nothing sensible to test; stop loudly.
[[noreturn]] void die(std::string_view what, const std::string& detail) {
  std::fprintf(stderr, "temp fixture: %.*s: %s\n", static_cast<int>(what.size()), what.data(), detail.c_str());
  std::abort();
}

fs::path make_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp && *tmp) ? tmp : "/tmp";
  pattern += "/ambrel-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp " + pattern, std::strerror(errno));
  return fs::path(pattern);
}

// Gives the owner full access to every folder first, so that read-only subfolders left by a test
// of permission refusals do not block the removal.
void open_up(const fs::path& dir) {
  ::chmod(dir.c_str(), S_IRWXU);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) open_up(it->path());
}

void remove_tree(const fs::path& dir) {
  if (dir.empty()) return;
  open_up(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void make_dir(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) die("create " + p.string(), ec.message());
}

// In the order of the values set by the constructor.
constexpr std::array<const char*, 6> kNames = {
    "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
};

}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() { remove_tree(path_); }

TempHome::TempHome() : home_(root_.path() / "home") {
  const fs::path& root = root_.path();
  const std::array<fs::path, kNames.size()> values = {
      home_, home_ / ".local" / "share", home_ / ".config", home_ / ".cache", home_ / ".local" / "state", root / "run",
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (const char* old = std::getenv(kNames[i])) saved_[i] = old;
    make_dir(values[i]);
    ::setenv(kNames[i], values[i].c_str(), 1);
  }
  // The XDG base-directory rules require the runtime folder to be private to its owner.
  static_assert(kNames.size() == std::tuple_size_v<decltype(saved_)>);
  if (::chmod((root / "run").c_str(), S_IRWXU) != 0) die("chmod run", std::strerror(errno));
}

TempHome::~TempHome() {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (saved_[i])
      ::setenv(kNames[i], saved_[i]->c_str(), 1);
    else
      ::unsetenv(kNames[i]);
  }
}

}  // namespace base
