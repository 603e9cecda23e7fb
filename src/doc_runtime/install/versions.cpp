/*
 * Builds a version in a staging folder and then makes it the current one. unpack_all fills the
 * folder and writes its marker as the last step; activate renames the folder to its final name,
 * points current.json at it and only then clears away partial downloads and old versions. Failures
 * come back as an I/O error with a German context, except those of unpacking and cancelling, which
 * keep their own.
 */
#include "doc_runtime/install/internal/versions.h"

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/wake_fd.h"
#include "base/private_files.h"
#include "base/remove_tree.h"
#include "base/utf8.h"
#include "base/ascii.h"
#include "doc_runtime/install/internal/download.h"
#include "doc_runtime/install/internal/extract.h"
#include "doc_runtime/install/internal/reporter.h"
#include "base/atomic_file.h"

namespace doc_runtime::install {

namespace fs = std::filesystem;

DocRuntimeError io_error(std::string_view context, std::string_view error) {
  return DocRuntimeError::io(context, error);
}

DocResult<fs::path> ensure_dir(const fs::path& dir) {
  if (auto made = base::create_dirs(dir, 0777); !made)
    return std::unexpected(io_error("Ordner konnte nicht angelegt werden", made.error()));
  return dir;
}

DocResult<void> remove_dir_if_exists(const fs::path& dir) {
  if (auto gone = base::remove_tree(dir); !gone)
    return std::unexpected(io_error("Ordner konnte nicht gelöscht werden", gone.error().text()));
  return {};
}

// Keys keep the order of insertion. An absent entry or kernel command line is written as null
// rather than left out, and invalid UTF-8 is replaced, where the default handler would throw.
std::string marker_json(const Marker& marker) {
  nlohmann::ordered_json j;
  j["version"] = marker.version;
  auto files = nlohmann::ordered_json::array();
  for (const auto& f : marker.files) {
    nlohmann::ordered_json e;
    e["name"] = f.name;
    e["sha256"] = f.sha256;
    files.push_back(std::move(e));
  }
  j["files"] = std::move(files);
  j["entry"] = marker.entry ? nlohmann::ordered_json(*marker.entry) : nlohmann::ordered_json(nullptr);
  j["kernelCmdline"] =
      marker.kernel_cmdline ? nlohmann::ordered_json(*marker.kernel_cmdline) : nlohmann::ordered_json(nullptr);
  j["protocolVersion"] = marker.protocol_version;
  j["sizeBytes"] = marker.size_bytes;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

DocResult<void> write_marker(const fs::path& staging, const Marker& marker) {
  if (auto written = base::write_file_atomically(staging / ".installed", marker_json(marker)); !written)
    return std::unexpected(
        io_error("Installationsvermerk konnte nicht geschrieben werden", written.error().error.text()));
  return {};
}

namespace {

// The sum of the unpacked sizes, used both as the progress total and as a VM's installed size.
std::uint64_t raw_total(const doc_runtime::protocol::manifest::PlatformEntry& platform) {
  std::uint64_t total = 0;
  for (const auto& f : platform.files) total += f.raw_size;
  return total;
}

}  // namespace

Marker marker_for(const doc_runtime::protocol::manifest::PlatformEntry& platform, bool is_vm,
                  std::string_view version) {
  Marker m;
  m.version = std::string(version);
  // Hashes are stored in lower case, so the marker's spelling does not depend on the manifest's.
  for (const auto& f : platform.files) m.files.push_back({f.output_name(), base::ascii_lower(f.raw_sha256)});
  m.entry = platform.entry;
  m.kernel_cmdline = platform.kernel_cmdline;
  // The protocol this program speaks, whatever the manifest states.
  m.protocol_version = 1;
  // A VM with files of 300 and 200 raw bytes records 500; any other component records the
  // installed size its manifest entry states.
  m.size_bytes = is_vm ? raw_total(platform) : platform.installed_size;
  return m;
}

DocResult<void> unpack_all(const fs::path& staging, std::span<const fs::path> downloads,
                           const doc_runtime::protocol::manifest::PlatformEntry& platform, bool is_vm,
                           std::string_view version, const base::CancelFlag& cancel, Reporter& reporter) {
  const std::uint64_t total = raw_total(platform);
  std::uint64_t before = 0;
  // Files and downloads are paired by index, so the caller must pass the downloads in the
  // manifest's file order.
  const std::size_t count = std::min(platform.files.size(), downloads.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto& file = platform.files[i];
    auto progress = [&](std::uint64_t n) {
      // Progress runs across all files: with raw sizes 300 and 200, 50 bytes into the second file
      // reports 350 of 500.
      reporter.publish_bytes(InstallPhase::Extract, file.name, before + n, total);
    };
    auto done = file.kind == doc_runtime::protocol::manifest::FileKind::Tar
                    ? extract::extract_tar(downloads[i], staging, file, cancel, progress)
                    : extract::decompress_raw(downloads[i], staging / file.output_name(), file, cancel, progress);
    if (!done) return std::unexpected(done.error());
    before += file.raw_size;
  }
  // Written after every file in the loop has unpacked, so a failure or cancellation before this
  // leaves the staging folder without a new marker.
  return write_marker(staging, marker_for(platform, is_vm, version));
}

std::string current_json(std::string_view version) {
  nlohmann::json j;
  j["version"] = version;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

DocResult<void> write_current(const fs::path& component_dir, std::string_view version) {
  if (auto written = base::write_file_atomically(component_dir / "current.json", current_json(version)); !written)
    return std::unexpected(io_error("current.json konnte nicht geschrieben werden", written.error().error.text()));
  return {};
}

DocResult<void> activate(const fs::path& component_dir, std::string_view version, const base::CancelFlag& cancel,
                         std::span<const fs::path> partials, OldVersions old_versions) {
  const fs::path final_dir = component_dir / std::string(version);
  fs::path staging = final_dir;
  // Appends to the folder name instead of adding a path component: version 1.2 is staged in
  // "1.2.staging" beside "1.2", so the rename below stays within one parent folder.
  staging += ".staging";
  auto drop_staging = [&] { (void)base::remove_tree(staging); };
  // The flag is read only here; once this check has passed, a cancellation no longer stops the
  // activation.
  if (cancel.load()) {
    drop_staging();
    return std::unexpected(download::cancelled());
  }
  // A folder of this version left by an earlier unfinished attempt.
  if (auto gone = remove_dir_if_exists(final_dir); !gone) {
    drop_staging();
    return gone;
  }
  // Renaming onto a folder that is not empty fails, which is why the final folder had to be
  // removed first.
  if (::rename(staging.c_str(), final_dir.c_str()) != 0) {
    // The cause is read before the cleanup, whose own system calls could overwrite errno.
    const auto cause = base::IoError::last().text();
    drop_staging();
    return std::unexpected(io_error("Installation konnte nicht abgeschlossen werden", cause));
  }
  // Comes after the rename, so current.json is not pointed at a folder that is still staging. If
  // the write fails, the new folder stays, and the partial downloads and older versions are kept.
  if (auto named = write_current(component_dir, version); !named) return named;
  for (const auto& partial : partials) download::discard_partial(partial);
  if (old_versions == OldVersions::Remove) remove_old_versions(component_dir, version);
  return {};
}

// Deletes every real folder in the component folder except the one named keep, leftover staging
// folders of other versions included. Plain files such as current.json stay, and a folder that
// cannot be deleted is passed over.
void remove_old_versions(const fs::path& component_dir, std::string_view keep) {
  std::error_code ec;
  fs::directory_iterator it(component_dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code type_ec;
    // is_directory follows links, so a link to a folder needs the second test to be left alone.
    if (!entry.is_directory(type_ec) || entry.is_symlink(type_ec)) continue;
    if (base::utf8_lossy(entry.path().filename().native()) == keep) continue;
    (void)base::remove_tree(entry.path());
  }
}

}  // namespace doc_runtime::install
