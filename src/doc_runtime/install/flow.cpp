/*
 * Drives one component install from manifest to active version and publishes each phase on the
 * way. install() claims the component's slot in the shared state, runs a Flow and turns its
 * outcome into the final event. Flow::run picks the platform entry and calls put_in_place only if
 * that version is not active yet; a local runtime must then pass its self-test. Activation comes
 * before the self-test, so the old local folder is kept until the test has passed and can be named
 * active again.
 */
#include "doc_runtime/install/flow.h"

#include <sys/statvfs.h>

#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/wake_fd.h"
#include "base/remove_tree.h"
#include "base/result.h"
#include "base/url.h"
#include "doc_runtime/doc_runtime_state.h"
#include "doc_runtime/install/internal/download.h"
#include "doc_runtime/install/internal/reporter.h"
#include "doc_runtime/install/internal/versions.h"
#include "doc_runtime/local/local.h"
#include "doc_runtime/local/internal/selftest.h"
#include "doc_runtime/paths.h"

namespace doc_runtime::install {

namespace fs = std::filesystem;
using doc_runtime::protocol::manifest::PlatformEntry;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Tests against kMax - b, which cannot wrap. With a = kMax - 1 and b = 5 the limit is kMax - 5, so
// the result is kMax. A wrapped sum would turn huge manifest sizes into a small need that passes
// the disk check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Leaves the component at its default; the Reporter is the one built with the component.
InstallProgress phase_only(InstallPhase phase) {
  InstallProgress p;
  p.phase = phase;
  return p;
}

// The previous local version and its self-test record, put back when the new one fails.
struct PreviousLocal {
  std::string version;
  std::optional<nlohmann::json> selftest;
};

// Touches only the "local" member and keeps the others. Without an earlier record the member is
// erased, so the failed version's result does not stay behind. An unreadable or non-object
// document is replaced by a new object, and a failed write is ignored.
void restore_selftest(const fs::path& root, const std::optional<nlohmann::json>& previous) {
  auto doc = local::read_selftest_json(root).value_or(nlohmann::json::object());
  if (!doc.is_object()) doc = nlohmann::json::object();
  if (previous)
    doc["local"] = *previous;
  else
    doc.erase("local");
  (void)local::write_selftest_json(root / local::kSelfTestFile, doc);
}

class Flow {
 public:
  Flow(framework::App& app, Component component, Channel channel, const base::CancelFlag& cancel, Reporter& reporter)
      : app_(app), component_(component), channel_(channel), cancel_(cancel), reporter_(reporter) {}

  DocResult<void> run() {
    const std::string word(component_name(component_));
    log_line(app_, fmt::format("{} install start ({})", word, channel_word(channel_)));
    reporter_.publish(phase_only(InstallPhase::Manifest));

    auto root = paths::root_dir(app_);
    if (!root) return std::unexpected(root.error());
    if (auto made = ensure_dir(*root); !made) return std::unexpected(made.error());
    const fs::path component_dir = *root / word;
    if (auto made = ensure_dir(component_dir); !made) return std::unexpected(made.error());
    if (auto made = ensure_dir(*root / "downloads"); !made) return std::unexpected(made.error());

    auto client = download::client();
    if (!client) return std::unexpected(client.error());
    if (auto url = base::Url::parse(client->base_url); !url)
      return std::unexpected(io_error("Ungültige Manifest-Adresse", url.error()));

    auto fetched = manifest::fetch(*client, component_, channel_, cancel_);
    if (!fetched) return std::unexpected(fetched.error());
    // A reference into fetched, which therefore has to outlive all uses of version below.
    const std::string& version = fetched->manifest.version;
    // Age, platform and entry checks all come before put_in_place, so a refused manifest costs no
    // download and leaves the active version alone.
    if (auto newer = manifest::check_not_older(*root, component_, channel_, version); !newer)
      return std::unexpected(newer.error());
    auto chosen = fetched->manifest.platform(kPlatformKey);
    if (!chosen) return std::unexpected(manifest::map_err(chosen.error()));
    const PlatformEntry platform = std::move(*chosen);
    if (auto valid = manifest::validate_platform(component_, platform); !valid) return std::unexpected(valid.error());

    const bool is_vm = component_ == Component::Vm;
    std::optional<PreviousLocal> previous;
    bool same_version = false;
    if (is_vm) {
      auto installed = installed_vm(app_);
      same_version = installed && installed->version == version;
    } else if (auto installed = installed_local(app_)) {
      same_version = installed->version == version;
      // Read now because the self-test further down is for the new version; by then the old record
      // could no longer be told apart.
      std::optional<nlohmann::json> record;
      if (auto doc = local::read_selftest_json(*root); doc && doc->is_object() && doc->contains("local"))
        record = (*doc)["local"];
      previous = PreviousLocal{installed->version, std::move(record)};
    }

    // An installed VM of the same version skips straight to storing the manifest. A local one
    // skips the download too but still goes through the self-test.
    if (!same_version) TRY(put_in_place(*root, component_dir, *client, platform, version, is_vm));
    if (is_vm) {
      manifest::store(*root, component_, channel_, *fetched);
      return {};
    }

    // A new version that cannot run gives way to the working one; it never becomes what runs.
    auto put_back_previous = [&] {
      // With the same version there is nothing to go back to, and the removal below would delete
      // the only copy. After a first install there is no previous version either, so the new
      // folder stays.
      if (same_version || !previous) return;
      (void)write_current(component_dir, previous->version);
      restore_selftest(*root, previous->selftest);
      (void)base::remove_tree(component_dir / version);
    };
    reporter_.publish(phase_only(InstallPhase::Selftest));
    // Looks the install up again from disk, so current.json, the marker and the interpreter file
    // are checked as later callers will find them.
    auto installed = installed_local(app_);
    if (!installed) {
      put_back_previous();
      return std::unexpected(DocRuntimeError{DocErrorCode::NotInstalled,
                                             "Die Python-Laufzeit wurde nach der Installation nicht gefunden."});
    }
    const local::SelfTest test = local::selftest(app_, *installed);
    log_line(app_, fmt::format("local selftest: python {} soffice {} odafc {} ({})", test.python_ok, test.soffice_ok,
                               test.odafc_ok, test.detail));
    // Only Python decides. The soffice and odafc results are logged above and do not fail the
    // install.
    if (!test.python_ok) {
      put_back_previous();
      return std::unexpected(DocRuntimeError{DocErrorCode::SpawnFailed,
                                             "Der Selbsttest der Python-Laufzeit ist fehlgeschlagen: " + test.detail});
    }
    if (!same_version) remove_old_versions(component_dir, version);
    manifest::store(*root, component_, channel_, *fetched);
    return {};
  }

 private:
  // Disk check, downloads, staging, unpacking and activation of a version not yet installed.
  DocResult<void> put_in_place(const fs::path& root, const fs::path& component_dir, const download::Client& client,
                               const PlatformEntry& platform, const std::string& version, bool is_vm) {
    std::uint64_t raw_total = 0, total = 0;
    for (const auto& f : platform.files) {
      raw_total = saturating_add(raw_total, f.raw_size);
      total = saturating_add(total, f.size);
    }
    // A VM needs its unpacked files plus 2 GiB, a local runtime the manifest's installed_size plus
    // 500 MiB: 1200 MiB installed means 1700 MiB free.
    const std::uint64_t need =
        is_vm ? saturating_add(raw_total, kVmDiskMargin) : saturating_add(platform.installed_size, kLocalDiskMargin);
    TRY(check_disk_space(root, need));

    std::vector<fs::path> partials;
    std::uint64_t done = 0;
    for (const auto& file : platform.files) {
      const fs::path partial = download::partial_path(root, component_, file.name);
      // done holds the sizes of the files already finished. With files of 100 and 50 bytes, 20
      // bytes into the second are reported as 120 of 150.
      auto progress = [&](std::uint64_t n) {
        reporter_.publish_bytes(InstallPhase::Download, file.name, done + n, total);
      };
      TRY(download::download_file(client, client.base_url + file.url, partial, file, cancel_, progress));
      done += file.size;
      partials.push_back(partial);
    }
    InstallProgress verify = phase_only(InstallPhase::Verify);
    verify.bytes_done = done;
    verify.bytes_total = total;
    reporter_.publish(std::move(verify));

    fs::path staging = component_dir / version;
    // += appends to the name without a separator: version "1.2.0" gives the sibling folder
    // "1.2.0.staging", so a half-unpacked tree never lies under the version's own name.
    staging += ".staging";
    // Removed first, so leftovers of an interrupted run cannot mix with the new files.
    TRY(remove_dir_if_exists(staging));
    TRY(ensure_dir(staging));
    if (auto unpacked = unpack_all(staging, partials, platform, is_vm, version, cancel_, reporter_); !unpacked) {
      (void)base::remove_tree(staging);
      return unpacked;
    }
    // The VM drops older versions on activation. The local runtime keeps them, because
    // put_back_previous may still need one.
    return activate(component_dir, version, cancel_, partials, is_vm ? OldVersions::Remove : OldVersions::Keep);
  }

  framework::App& app_;
  Component component_;
  Channel channel_;
  const base::CancelFlag& cancel_;
  Reporter& reporter_;
};

}  // namespace

DocResult<void> check_disk_space(const fs::path& folder, std::uint64_t need) {
  const std::string& text = folder.native();
  // c_str() would end at an embedded NUL and statvfs would measure a different folder, so such a
  // path passes unmeasured.
  if (text.find('\0') != std::string::npos) return {};
  struct statvfs st {};
  if (::statvfs(text.c_str(), &st) != 0) return {};
  // f_bavail counts what unprivileged processes may use, in units of f_frsize. The division tests
  // for overflow before multiplying, and a product too large becomes kMax.
  const std::uint64_t blocks = st.f_bavail, fragment = st.f_frsize;
  return check_free_space(fragment != 0 && blocks > kMax / fragment ? kMax : blocks * fragment, need);
}

// Exactly enough passes. Shifting by 20 truncates: a need of 2147483648 bytes with one byte less
// free reads as 2048 MB and 2047 MB.
DocResult<void> check_free_space(std::uint64_t free, std::uint64_t need) {
  if (free < need)
    return std::unexpected(
        DocRuntimeError{DocErrorCode::DiskSpaceInsufficient,
                        fmt::format("Zu wenig freier Speicher: {} MB nötig, {} MB frei.", need >> 20, free >> 20)});
  return {};
}

DocResult<void> install(framework::App& app, Component component, Channel channel) {
  auto* state = app.state<DocRuntimeState>();
  if (!state) return std::unexpected(DocRuntimeError{DocErrorCode::IoError, "Der Zustand der Dokumentumgebung fehlt."});
  // A null flag means the slot belongs to another install. Returning before the guard exists
  // matters, since its destructor would clear that install's running flag.
  auto cancel = state->install.begin(component);
  if (!cancel)
    return std::unexpected(DocRuntimeError{DocErrorCode::Busy, "Diese Komponente wird bereits installiert."});
  RunningGuard guard(state->install, component);
  Reporter reporter(app, state->install, component);
  const std::string word(component_name(component));

  DocResult<void> outcome = Flow(app, component, channel, *cancel, reporter).run();

  // The final event's status must no longer see the install as running.
  guard.release();
  if (outcome) {
    log_line(app, word + " install done");
    reporter.publish(phase_only(InstallPhase::Done));
    return outcome;
  }
  log_line(app, word + " install failed: " + outcome.error().json());
  // The flag decides, not the error: once a cancel was requested, a failure of any kind ends as
  // Cancelled and carries no error in the event. The caller still receives it in outcome. A cancel
  // that came too late to stop the work ends as Done.
  InstallProgress end = phase_only(cancel->load() ? InstallPhase::Cancelled : InstallPhase::Error);
  if (end.phase == InstallPhase::Error) end.error = outcome.error();
  reporter.publish(std::move(end));
  return outcome;
}

}  // namespace doc_runtime::install
