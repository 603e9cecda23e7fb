/*
 * Turns the stored credentials of an access kind into the environment of a run. access_env takes
 * the keychain lock and passes a Keychain to access_env_blocking, which reads the secret and
 * builds the variables. A Vertex service account also goes through write_secret_file into the
 * folder that SecretFileDir remembers. The paths of such files travel in AccessEnv::files, to be
 * handed to remove_secret_files once the run no longer needs them.
 */
#include "model_access/access_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/io_error.h"
#include "base/private_files.h"
#include "base/unique_fd.h"
#include "framework/app.h"
#include "os_services/keychain.h"

namespace model_access {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDirName = "vizari-cli-credentials";
constexpr std::string_view kNoCacheDir = "Der Cache-Ordner der App ist nicht verfügbar.";

// SECRET_FILE_COUNTER: the next file number; the process id in the name keeps runs apart.
// Process-wide as that id: files of two applications of one process never share a name.
std::atomic<std::uint64_t> g_counter{1};

// Takes the error number by value, so callers pass errno before the formatting here can change it.
std::unexpected<std::string> write_failed(int err) {
  return base::fail(fmt::format("Die Zugangsdaten konnten nicht abgelegt werden: {}", base::os_error_text(err)));
}

// The kind follows the code, as in "vizari_cli_access_missing:org_cloud: …", ahead of the readable
// sentence.
std::string missing(AccessKind kind) {
  return fmt::format(
      "vizari_cli_access_missing:{}: Für diese Zugangsart sind auf diesem Gerät keine Zugangsdaten "
      "hinterlegt.",
      access_kind_name(kind));
}

// The folder opened without following a link at its own name, narrowed to 0700 on the open
// descriptor; a folder of another user is refused rather than used.
base::Result<base::UniqueFd> open_private_dir(const fs::path& dir) {
  if (auto made = base::create_private_dirs(dir); !made) {
    return base::fail(fmt::format("Die Zugangsdaten konnten nicht abgelegt werden: {}", made.error()));
  }
  // O_NOFOLLOW covers just the last path component; O_DIRECTORY refuses a plain file of that name.
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return write_failed(errno);
  struct stat st {};
  // Asks the open descriptor, not the path, so owner and mode belong to the very folder that is
  // used afterwards.
  if (::fstat(fd.get(), &st) != 0) return write_failed(errno);
  // No call has failed here, so errno says nothing and EPERM is supplied instead.
  if (st.st_uid != ::geteuid()) return write_failed(EPERM);
  // The mask includes the setuid, setgid and sticky bits: a folder with mode 02700 is reset too.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return write_failed(errno);
  return fd;
}

}  // namespace

base::Result<AccessEnv> access_env(const framework::App& app, AccessKind kind) {
  if (kind == AccessKind::Subscription) return AccessEnv{};
  Keychain keychain;
  // Held until the return, and so also while a credential file is written.
  std::lock_guard lock(os_services::keychain_lock());
  return access_env_blocking(app, kind, keychain);
}

base::Result<AccessEnv> access_env_blocking(const framework::App& app, AccessKind kind, SecretStore& store) {
  AccessEnv env;
  env.kind = kind;
  switch (kind) {
    case AccessKind::Subscription: break;
    case AccessKind::OrgApiKey: {
      ASSIGN_OR_RETURN(auto key, read_large(store, kApiKeyAccount));
      if (!key) return base::fail(missing(kind));
      env.set.emplace_back("ZIRURUDEZ_API_KEY", std::move(*key));
      break;
    }
    case AccessKind::OrgCloud: {
      ASSIGN_OR_RETURN(auto cloud, read_cloud(store));
      if (!cloud) return base::fail(missing(kind));
      if (cloud->provider == CloudProvider::Bedrock) {
        env.set.emplace_back("VIZARI_CODE_USE_BEDROCK", "1");
        env.set.emplace_back("AWS_REGION", cloud->region);
        // "eu-central-1" sets the prefix to "eu"; "us-east-1" sets no prefix variable.
        if (cloud->region.starts_with("eu-")) env.set.emplace_back("ZIRURUDEZ_BEDROCK_REGION_PREFIX", "eu");
        if (cloud->bearer_token) env.set.emplace_back("AWS_BEARER_TOKEN_BEDROCK", *cloud->bearer_token);
        // parse_cloud accepts half a key pair, so the pair is checked again: a lone half sets
        // nothing, and a session token goes out only with both.
        if (cloud->access_key_id && cloud->secret_access_key) {
          env.set.emplace_back("AWS_ACCESS_KEY_ID", *cloud->access_key_id);
          env.set.emplace_back("AWS_SECRET_ACCESS_KEY", *cloud->secret_access_key);
          if (cloud->session_token) env.set.emplace_back("AWS_SESSION_TOKEN", *cloud->session_token);
        }
        break;
      }
      // Written before any Vertex variable is set; if that fails, the error returns and no
      // environment does.
      std::optional<fs::path> key_file;
      if (cloud->service_account_json) {
        ASSIGN_OR_RETURN(key_file, write_secret_file(app, "vertex.json", *cloud->service_account_json));
        env.files.push_back(*key_file);
      }
      env.set.emplace_back("VIZARI_CODE_USE_VERTEX", "1");
      env.set.emplace_back("CLOUD_ML_REGION", cloud->region);
      if (cloud->project_id) env.set.emplace_back("ZIRURUDEZ_VERTEX_PROJECT_ID", *cloud->project_id);
      // This variable expects the path of a key file, not its content, which is why the file
      // exists.
      if (key_file) env.set.emplace_back("GOOGLE_APPLICATION_CREDENTIALS", key_file->string());
      break;
    }
  }
  return env;
}

fs::path SecretFileDir::locate(const fs::path& cache_dir) {
  return dir_.with_lock([&](std::optional<fs::path>& dir) {
    // Only the first call empties the folder. Doing it again would delete files that current runs
    // still use, so later calls return the remembered path and ignore `cache_dir`.
    if (!dir) {
      const auto path = cache_dir / kDirName;
      std::error_code ec;
      // remove_all takes a link at the path away itself, never what it points to.
      fs::remove_all(path, ec);  // what an earlier run left; a failure leaves it to the writers
      // Remembered even if the removal failed, so it is not tried again. The folder may not exist
      // now; open_private_dir creates it on each write.
      dir = path;
    }
    return *dir;
  });
}

// Only looks, so asking never triggers the emptying.
std::optional<fs::path> SecretFileDir::located() {
  return dir_.with_lock([](const std::optional<fs::path>& dir) { return dir; });
}

std::optional<fs::path> secret_file_dir(const framework::App& app) {
  const auto& cache = app.paths().cache_dir;
  auto* own = app.state<SecretFileDir>();
  if (cache.empty() || !own) return std::nullopt;
  return own->locate(cache);
}

std::optional<fs::path> located_secret_file_dir(const framework::App& app) {
  auto* own = app.state<SecretFileDir>();
  return own ? own->located() : std::nullopt;
}

base::Result<fs::path> write_secret_file(const framework::App& app, std::string_view name, std::string_view content) {
  const auto dir = secret_file_dir(app);
  if (!dir) return base::fail(std::string(kNoCacheDir));
  // Process 4321 with the counter at 1 gives "4321-1.vertex.json".
  const auto file_name = fmt::format("{}-{}.{}", ::getpid(), g_counter.fetch_add(1), name);

  // The file is created relative to this descriptor, so swapping the folder's path after the check
  // cannot redirect the write.
  ASSIGN_OR_RETURN(auto dir_fd, open_private_dir(*dir));
  base::UniqueFd fd(
      ::openat(dir_fd.get(), file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return write_failed(errno);
  // The first error wins: a close error is reported only if the write succeeded.
  int err = base::write_all(fd.get(), content);
  // A close that fails can lose the written bytes: the file is then as unusable as a short one.
  if (const int closed = fd.close(); err == 0) err = closed;
  if (err != 0) {
    ::unlinkat(dir_fd.get(), file_name.c_str(), 0);
    // The partial file is already gone by now, so the caller has nothing to delete.
    return write_failed(err);
  }
  return *dir / file_name;
}

void remove_secret_files(const std::vector<fs::path>& paths) {
  // unlink removes a link itself, not its target, and the folder stays.
  for (const auto& p : paths) ::unlink(p.c_str());
}

}  // namespace model_access
