#include "agent_cli/secret_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/io_error.h"
#include "base/private_files.h"
#include "base/unique_fd.h"
#include "framework/app.h"

namespace vizari_cli_access {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDirName = "vizari-cli-credentials";
constexpr std::string_view kNoCacheDir = "Der Cache-Ordner der App ist nicht verfügbar.";

// Test values of the stand-in for the organisation kinds: nothing here grants access anywhere.
constexpr std::string_view kTestApiKey = "ambrel-test-org-api-key";
constexpr std::string_view kTestCloudRegion = "europe-west4";
constexpr std::string_view kTestCloudProject = "ambrel-test-project";
constexpr std::string_view kTestServiceAccount =
    R"({"type":"service_account","project_id":"ambrel-test-project","client_email":"test@ambrel-test-project.invalid"})";

// The folder once the first caller of this run has emptied it; the lock is held through the
// removal so that no caller gets the path before the old files are gone.
base::Guarded<std::optional<fs::path>>& located() {
  static base::Guarded<std::optional<fs::path>> dir;
  return dir;
}

// Per-process file number; the process id in the name keeps runs apart.
std::atomic<std::uint64_t> g_counter{0};

std::unexpected<std::string> write_failed(std::string detail) {
  return base::fail(fmt::format("Die Zugangsdaten konnten nicht abgelegt werden: {}", detail));
}

}  // namespace

std::optional<AccessKind> access_kind_from(std::string_view text) {
  if (text == "subscription") return AccessKind::Subscription;
  if (text == "org_api_key") return AccessKind::OrgApiKey;
  if (text == "org_cloud") return AccessKind::OrgCloud;
  return std::nullopt;
}

std::string_view access_kind_name(AccessKind kind) {
  switch (kind) {
    case AccessKind::Subscription: return "subscription";
    case AccessKind::OrgApiKey: return "org_api_key";
    case AccessKind::OrgCloud: return "org_cloud";
  }
  return "subscription";
}

base::Result<AccessEnv> access_env(const framework::App& app, AccessKind kind) {
  AccessEnv env;
  env.kind = kind;
  switch (kind) {
    case AccessKind::Subscription: break;
    case AccessKind::OrgApiKey: env.set.emplace_back("ZIRURUDEZ_API_KEY", kTestApiKey); break;
    case AccessKind::OrgCloud: {
      ASSIGN_OR_RETURN(auto key_file, write_secret_file(app, "vertex.json", kTestServiceAccount));
      env.files.push_back(key_file);
      env.set.emplace_back("VIZARI_CODE_USE_VERTEX", "1");
      env.set.emplace_back("CLOUD_ML_REGION", kTestCloudRegion);
      env.set.emplace_back("ZIRURUDEZ_VERTEX_PROJECT_ID", kTestCloudProject);
      env.set.emplace_back("GOOGLE_APPLICATION_CREDENTIALS", key_file.string());
      break;
    }
  }
  return env;
}

std::optional<fs::path> secret_file_dir(const framework::App& app) {
  const auto& cache = app.paths().cache_dir;
  if (cache.empty()) return std::nullopt;
  return located().with_lock([&](std::optional<fs::path>& dir) {
    if (!dir) {
      const auto path = cache / kDirName;
      std::error_code ec;
      fs::remove_all(path, ec);  // what an earlier run left; a failure leaves it to the writers
      dir = path;
    }
    return *dir;
  });
}

std::optional<fs::path> located_secret_file_dir() {
  return located().with_lock([](const std::optional<fs::path>& dir) { return dir; });
}

base::Result<fs::path> write_secret_file(const framework::App& app, std::string_view name, std::string_view content) {
  const auto dir = secret_file_dir(app);
  if (!dir) return base::fail(std::string(kNoCacheDir));
  const auto path = *dir / fmt::format("{}-{}.{}", ::getpid(), g_counter.fetch_add(1) + 1, name);

  if (auto made = base::create_private_dirs(*dir); !made) return write_failed(made.error());
  // A folder left wider by someone else is narrowed before a secret goes in.
  if (::chmod(dir->c_str(), 0700) != 0) return write_failed(base::os_error_text(errno));

  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return write_failed(base::os_error_text(errno));
  int err = base::write_all(fd.get(), content);
  // A close that fails can lose the written bytes: the file is then as unusable as a short one.
  if (const int closed = fd.close(); err == 0) err = closed;
  if (err != 0) {
    ::unlink(path.c_str());
    return write_failed(base::os_error_text(err));
  }
  return path;
}

void remove_secret_files(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) ::unlink(p.c_str());
}

}  // namespace vizari_cli_access
