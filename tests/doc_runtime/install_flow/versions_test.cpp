/*
 * Runs the install code's marker, unpacking, activation, disk space and removal functions against
 * real files below temporary folders and checks what is left on disk. The folders follow the life
 * of a version: files are unpacked into `<version>.staging`, a `.installed` marker records them,
 * activation renames the folder and points `current.json` at it, and removal deletes a component
 * with its records. The fixtures `Layout` and `Removal` build the starting tree in their
 * constructors, so a test acts first and then compares whole directory listings, which also
 * catches leftovers that nobody named. Progress and cancellation go through the shared
 * `InstallState` and `CancelFlag`.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/wake_fd.h"
#include "base/io_error.h"
#include "base/sha256.h"
#include "base/temp_home.h"
#include "doc_runtime/install/flow.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/install/removal.h"
#include "doc_runtime/install/internal/reporter.h"
#include "doc_runtime/install/internal/versions.h"

namespace doc_runtime::install {
namespace {

namespace fs = std::filesystem;
using doc_runtime::protocol::manifest::FileEntry;
using doc_runtime::protocol::manifest::FileKind;
using doc_runtime::protocol::manifest::PlatformEntry;

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller goes on. Binary mode keeps them unchanged, which matters where sizes and hashes are
// compared.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// An unreadable file gives a text that no test writes, so a comparison fails with a clear message
// instead of an exception.
std::string read(const fs::path& p) { return base::read_file(p).value_or("<missing>"); }

// Lists one level only, links included under their own name. The set takes away the directory's
// arbitrary order, so a listing can be compared as a whole.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The hash is 64 upper-case letters on purpose: the marker test expects lower case back. An entry
// whose content is really unpacked needs its true hash set afterwards, as `compressed` does.
FileEntry file(std::string name, std::uint64_t raw_size, FileKind kind = FileKind::Raw) {
  FileEntry f;
  f.name = std::move(name);
  f.raw_size = raw_size;
  f.raw_sha256 = std::string(64, 'A');
  f.kind = kind;
  return f;
}

// For a VM the size is the sum of the raw sizes, 1000 + 20 + 300 = 1320, and `installed_size` (5)
// is ignored. A trailing `.zst` is dropped from the recorded names; `kernel` has none and stays as
// it is.
TEST(VersionMarker, RecordsOutputNamesSizesAndOurProtocol) {
  PlatformEntry vm;
  vm.installed_size = 5;
  vm.kernel_cmdline = "console=hvc0";
  vm.files = {file("rootfs.img.zst", 1000), file("kernel", 20), file("initrd.zst", 300)};
  const Marker m = marker_for(vm, /*is_vm=*/true, "1.2.0");
  EXPECT_EQ(m.size_bytes, 1320u);
  EXPECT_EQ(m.protocol_version, 1u);
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_EQ(m.files[0], (MarkerFile{"rootfs.img", std::string(64, 'a')}));
  EXPECT_EQ(m.files[1].name, "kernel");
  EXPECT_EQ(m.files[2].name, "initrd");
  // Compares the text byte for byte: member order, two-space indentation, `null` for the absent
  // entry and no final line feed are all part of the expected form.
  EXPECT_EQ(
      marker_json(m),
      "{\n  \"version\": \"1.2.0\",\n  \"files\": [\n    {\n      \"name\": \"rootfs.img\",\n      \"sha256\": \"" +
          std::string(64, 'a') + "\"\n    },\n    {\n      \"name\": \"kernel\",\n      \"sha256\": \"" +
          std::string(64, 'a') + "\"\n    },\n    {\n      \"name\": \"initrd\",\n      \"sha256\": \"" +
          std::string(64, 'a') +
          "\"\n    }\n  ],\n  \"entry\": null,\n  \"kernelCmdline\": \"console=hvc0\",\n"
          "  \"protocolVersion\": 1,\n  \"sizeBytes\": 1320\n}");

  // Outside a VM the size comes from `installed_size`: 777 is expected although the archive's raw
  // size is 99999.
  PlatformEntry local;
  local.installed_size = 777;
  local.entry = "bin/python3";
  local.files = {file("local.tar.zst", 99999, FileKind::Tar)};
  const Marker l = marker_for(local, /*is_vm=*/false, "2.0.0");
  EXPECT_EQ(l.size_bytes, 777u);
  EXPECT_EQ(l.entry, "bin/python3");
  EXPECT_FALSE(l.kernel_cmdline);
}

// `content` as a zstd stream in `dir`/`name`, with its manifest entry.
FileEntry compressed(const fs::path& dir, const std::string& name, const std::string& content) {
  // The uncompressed copy stays beside the result under `.raw`, a name the tests do not pass on as
  // a download.
  const fs::path raw = dir / (name + ".raw");
  write(raw, content);
  const fs::path out = dir / name;
  // Needs the `zstd` program on the PATH. The content is compressed whatever the name says, so
  // `kernel` is a zstd stream too, without the suffix.
  const std::string cmd = "zstd -q -f -o '" + out.string() + "' '" + raw.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // Size and hash describe the content before compression, so they are checked against what
  // unpacking produces and not against the downloaded file.
  FileEntry f = file(name, content.size());
  f.raw_sha256 = base::sha256_hex(content);
  return f;
}

// The totals count unpacked bytes over all files: 300,000 + 12 + 70,000 = 370,012.
TEST(VersionUnpacking, RawFilesUnpackUnderTheirOutputNamesWithRunningTotals) {
  base::TempDir tmp;
  const fs::path staging = tmp.path() / "vm" / "3.staging";
  fs::create_directories(staging);
  PlatformEntry vm;
  vm.kernel_cmdline = "console=hvc0";
  vm.files = {compressed(tmp.path(), "rootfs.img.zst", std::string(300'000, 'r')),
              compressed(tmp.path(), "kernel", "kernel bytes"),
              compressed(tmp.path(), "initrd.zst", std::string(70'000, 'i'))};
  // Listed in the same order as `vm.files`, so that each download stands beside its manifest
  // entry.
  const std::vector<fs::path> downloads{tmp.path() / "rootfs.img.zst", tmp.path() / "kernel",
                                        tmp.path() / "initrd.zst"};
  InstallState state;
  std::vector<std::string> events;
  // Collects every JSON payload the reporter emits; the second callback has nothing to do here.
  // The latest progress is read from `state` instead.
  Reporter reporter(state, Component::Vm, {[&](std::string payload) { events.push_back(std::move(payload)); }, [] {}});
  base::CancelFlag cancel{false};
  ASSERT_TRUE(unpack_all(staging, downloads, vm, /*is_vm=*/true, "3", cancel, reporter));
  EXPECT_EQ(read(staging / "rootfs.img"), std::string(300'000, 'r'));
  EXPECT_EQ(read(staging / "kernel"), "kernel bytes");
  EXPECT_EQ(read(staging / "initrd").size(), 70'000u);
  auto last = state.last(Component::Vm);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->phase, InstallPhase::Extract);
  // Progress names the file as the manifest does, with `.zst`, while the marker below records the
  // output name `initrd`.
  EXPECT_EQ(last->file, "initrd.zst");
  EXPECT_EQ(last->bytes_done, 370'012u);
  EXPECT_EQ(last->bytes_total, 370'012u);
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.front().find(R"("file":"rootfs.img.zst")"), std::string::npos) << events.front();
  auto marker = nlohmann::json::parse(read(staging / ".installed"));
  EXPECT_EQ(marker["sizeBytes"], 370'012u);
  EXPECT_EQ(marker["files"][2]["name"], "initrd");

  // The first failing file ends unpacking: the later ones are not touched, no marker is written.
  const fs::path again = tmp.path() / "vm" / "4.staging";
  fs::create_directories(again);
  // The kernel entry now claims 13 bytes while the stream still yields 12, with the hash
  // unchanged. A wrong size is therefore reported under the same code as a wrong hash.
  vm.files[1].raw_size += 1;
  EXPECT_EQ(unpack_all(again, downloads, vm, true, "4", cancel, reporter).error().code, DocErrorCode::ChecksumMismatch);
  // What was unpacked before the failure stays in the staging folder; the absent marker is what
  // tells it from a complete version.
  EXPECT_TRUE(fs::exists(again / "rootfs.img"));
  EXPECT_FALSE(fs::exists(again / "initrd"));
  EXPECT_FALSE(fs::exists(again / ".installed"));
}

// A staged version B over an active A, with a leftover of B and an older staging folder.
struct Layout {
  // The paths below are built from `tmp`, and members are initialised in the order they are
  // declared, so it has to stay first.
  base::TempDir tmp;
  fs::path dir = tmp.path() / "local";
  fs::path staging = dir / "B.staging";
  Layout() {
    write(dir / "A" / ".installed", "{}");
    write(dir / "current.json", R"({"version":"A"})");
    write(dir / "notes.txt", "kept");
    // A rename onto a folder that is not empty fails, so activating B can only succeed if this
    // leftover is cleared first.
    write(dir / "B" / "stale", "left by an interrupted attempt");
    write(dir / "C.staging" / "x", "");
    write(staging / "bin" / "python3", "#!/bin/sh\n");
    // The entry names the script written just above, so marker and folder content agree.
    Marker m;
    m.version = "B";
    m.entry = "bin/python3";
    EXPECT_TRUE(write_marker(staging, m));
  }
};

// With `Remove`, activation leaves the new version, `current.json` and plain files: A and
// `C.staging` go, `notes.txt` stays.
TEST(VersionActivation, RenamesNamesAndClearsTheRest) {
  Layout l;
  const fs::path partial = l.tmp.path() / "downloads" / "local-x.tar.zst.partial";
  write(partial, "p");
  write(fs::path(partial.string() + ".json"), "{}");
  write(l.tmp.path() / "downloads" / "vm-other.partial", "kept");
  base::CancelFlag cancel{false};
  // Only the partial itself is passed. Its `.json` companion must go with it, and
  // `vm-other.partial`, which is not in the list, must stay.
  const std::vector<fs::path> partials{partial};
  ASSERT_TRUE(activate(l.dir, "B", cancel, partials, OldVersions::Remove));
  EXPECT_EQ(read(l.dir / "current.json"), R"({"version":"B"})");
  EXPECT_EQ(names_in(l.dir), (std::set<std::string>{"B", "current.json", "notes.txt"}));
  // The folder B is now the staged one as a whole; nothing of the earlier attempt was merged into
  // it.
  EXPECT_FALSE(fs::exists(l.dir / "B" / "stale"));
  EXPECT_TRUE(fs::exists(l.dir / "B" / "bin" / "python3"));
  EXPECT_EQ(names_in(l.tmp.path() / "downloads"), (std::set<std::string>{"vm-other.partial"}));
  auto current = read_current(l.dir);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->version, "B");
}

// `Keep` still clears the leftover B and renames the staging folder, but leaves both A and the
// foreign `C.staging`. `remove_old_versions` then brings the folder to the same state that
// `Remove` gives at once.
TEST(VersionActivation, KeepLeavesTheOlderVersionsForLater) {
  Layout l;
  base::CancelFlag cancel{false};
  ASSERT_TRUE(activate(l.dir, "B", cancel, {}, OldVersions::Keep));
  EXPECT_EQ(names_in(l.dir), (std::set<std::string>{"A", "B", "C.staging", "current.json", "notes.txt"}));
  remove_old_versions(l.dir, "B");
  EXPECT_EQ(names_in(l.dir), (std::set<std::string>{"B", "current.json", "notes.txt"}));
}

TEST(VersionActivation, ACancelBeforeTheRenameLeavesTheActiveVersion) {
  Layout l;
  // The flag is set before the call, so activation has to notice it ahead of the rename.
  base::CancelFlag cancel{true};
  auto done = activate(l.dir, "B", cancel, {}, OldVersions::Remove);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), (DocRuntimeError{DocErrorCode::Cancelled, "Die Installation wurde abgebrochen."}));
  // The cancelled version's staging folder is deleted, so nothing of it can be picked up later,
  // while A and the record naming it are untouched.
  EXPECT_FALSE(fs::exists(l.staging));
  EXPECT_EQ(read(l.dir / "current.json"), R"({"version":"A"})");
  EXPECT_TRUE(fs::exists(l.dir / "A"));
}

TEST(VersionActivation, RemoveOldVersionsFollowsNoLink) {
  base::TempDir tmp;
  const fs::path dir = tmp.path() / "vm";
  write(tmp.path() / "elsewhere" / "precious", "x");
  write(dir / "keep" / "f", "");
  // A directory link looks like a folder to checks that follow links. Deleting through it would
  // empty `elsewhere`, so neither the target nor the link itself may be touched.
  fs::create_directory_symlink(tmp.path() / "elsewhere", dir / "link");
  remove_old_versions(dir, "keep");
  EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere" / "precious"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  remove_old_versions(tmp.path() / "missing", "keep");  // no folder: nothing happens
}

TEST(DiskSpace, FreeAgainstNeedTable) {
  struct Case {
    std::uint64_t free, need;
    const char* message;  // none: passes
  };
  // The comparison is in bytes, the message in whole MiB rounded down. 2,148,483,648 bytes are
  // 2048 MiB and a remainder, shown as 2048. In the second row one byte is missing, so the check
  // refuses although both figures read 1000. Equal values pass, up to the largest 64-bit number.
  const Case cases[] = {
      {1000ULL << 20, 2'148'483'648ULL, "Zu wenig freier Speicher: 2048 MB nötig, 1000 MB frei."},
      {(1000ULL << 20) + 1, (1000ULL << 20) + 2, "Zu wenig freier Speicher: 1000 MB nötig, 1000 MB frei."},
      {5, 5, nullptr},
      {0, 0, nullptr},
      {~0ULL, ~0ULL, nullptr},
  };
  for (const auto& c : cases) {
    auto got = check_free_space(c.free, c.need);
    if (!c.message) {
      EXPECT_TRUE(got) << c.free << " " << c.need;
      continue;
    }
    ASSERT_FALSE(got) << c.free << " " << c.need;
    EXPECT_EQ(got.error(), (DocRuntimeError{DocErrorCode::DiskSpaceInsufficient, c.message}));
  }
}

TEST(DiskSpace, NamesNeedAndFreeInWholeMebibytes) {
  base::TempDir tmp;
  EXPECT_TRUE(check_disk_space(tmp.path(), 1));
  EXPECT_TRUE(check_disk_space(tmp.path() / "missing", ~0ULL));  // the query fails: passes
  // The largest 64-bit number shifted down by 20 bits is 2^44 - 1 = 17592186044415. The free
  // figure depends on the machine, so only the text around it is checked.
  auto refused = check_disk_space(tmp.path(), ~0ULL);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, DocErrorCode::DiskSpaceInsufficient);
  EXPECT_TRUE(refused.error().message.starts_with("Zu wenig freier Speicher: 17592186044415 MB nötig, "))
      << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with(" MB frei.")) << refused.error().message;
}

// The callbacks capture `this`, so the object must stay where it was built. `calls` records them
// in the order they run, which lets a test check the sequence as well as the fact.
struct Removal {
  base::TempDir tmp;
  fs::path root = tmp.path();
  InstallState state;
  std::vector<std::string> calls;
  RemovalParts parts{state, [this] { return DocResult<fs::path>(root); }, [this] { calls.push_back("stop vm"); },
                     [this](std::string_view text) { calls.push_back("log " + std::string(text)); },
                     [this] { calls.push_back("status"); }};
  Removal() {
    write(root / "local" / "1.0.0" / ".installed", "{}");
    write(root / "vm" / "7" / "rootfs.img", "x");
    // Both components get the same set of records, so a test that removes one also shows that the
    // other's are left alone.
    for (const char* c : {"local", "vm"}) {
      write(root / (std::string(c) + ".manifest.json"), "{}");
      write(root / (std::string(c) + ".manifest.json.minisig"), "sig");
      write(root / (std::string(c) + ".stable.version"), "1.0.0");
      write(root / "downloads" / (std::string(c) + "-f.partial"), "p");
      write(root / "downloads" / (std::string(c) + "-f.partial.json"), "{}");
    }
    write(root / "downloads" / "localother", "no dash: kept");
    write(root / "selftest.json", "{}");
  }
};

// `local.stable.version` survives the removal while manifest, signature, partial downloads and
// `selftest.json` go. `localother` stays because the name must start with `local-`, dash included.
TEST(ComponentRemoval, LocalGoesWithItsRecordsAndKeepsTheVersionGuard) {
  Removal r;
  // A failed install leaves its last progress in the state. It does not block the removal, and the
  // removal clears it.
  InstallProgress failed;
  failed.component = Component::Local;
  failed.phase = InstallPhase::Error;
  r.state.store(failed);
  ASSERT_TRUE(remove_with(r.parts, Component::Local));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"log local removed", "status"}));
  EXPECT_EQ(names_in(r.root), (std::set<std::string>{"downloads", "local.stable.version", "vm", "vm.manifest.json",
                                                     "vm.manifest.json.minisig", "vm.stable.version"}));
  EXPECT_EQ(names_in(r.root / "downloads"), (std::set<std::string>{"localother", "vm-f.partial", "vm-f.partial.json"}));
  EXPECT_FALSE(r.state.last(Component::Local));
}

TEST(ComponentRemoval, VmStopsTheMachineFirstAndKeepsTheSelfTest) {
  Removal r;
  ASSERT_TRUE(remove_with(r.parts, Component::Vm));
  // The stop comes before the log line and the status call. Removing the local component makes no
  // such call.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"stop vm", "log vm removed", "status"}));
  EXPECT_TRUE(fs::exists(r.root / "selftest.json"));
  EXPECT_TRUE(fs::exists(r.root / "local" / "1.0.0"));
  EXPECT_FALSE(fs::exists(r.root / "vm"));
  EXPECT_TRUE(fs::exists(r.root / "vm.stable.version"));
  // Nothing left to remove is no failure.
  ASSERT_TRUE(remove_with(r.parts, Component::Vm));
}

TEST(ComponentRemoval, ALaterDeletionThatFailsStillAnswersSuccess) {
  Removal r;
  // Non-empty folders where files are expected: deleting them as files fails.
  fs::remove(r.root / "local.manifest.json");
  // The file has to be deleted first, since a folder cannot be created under a name a file holds.
  write(r.root / "local.manifest.json" / "inside", "x");
  fs::remove(r.root / "downloads" / "local-f.partial");
  write(r.root / "downloads" / "local-f.partial" / "inside", "x");
  ASSERT_TRUE(remove_with(r.parts, Component::Local));
  EXPECT_FALSE(fs::exists(r.root / "local"));
  // The remaining records are gone although two deletions failed, so one failure does not end the
  // clean-up. The log and status calls follow as usual.
  EXPECT_FALSE(fs::exists(r.root / "local.manifest.json.minisig"));
  EXPECT_FALSE(fs::exists(r.root / "selftest.json"));
  EXPECT_FALSE(fs::exists(r.root / "downloads" / "local-f.partial.json"));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"log local removed", "status"}));
}

TEST(ComponentRemoval, RefusedWhileItsComponentInstalls) {
  Removal r;
  // Marks the component as installing without running an install. The refusal comes before any
  // callback or deletion, and it concerns this component alone.
  ASSERT_TRUE(r.state.begin(Component::Local));
  auto refused = remove_with(r.parts, Component::Local);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (DocRuntimeError{DocErrorCode::Busy, "Die Installation läuft noch. Brich sie zuerst ab."}));
  EXPECT_TRUE(r.calls.empty());
  EXPECT_TRUE(fs::exists(r.root / "local"));
  EXPECT_TRUE(remove_with(r.parts, Component::Vm));  // the other component meanwhile
}

TEST(ComponentRemoval, AMissingRootEndsItBeforeAnyDeletion) {
  Removal r;
  // Replaces the lookup of the data folder with one that fails. The error is handed on as context,
  // colon and detail.
  r.parts.root = [] {
    return DocResult<fs::path>(std::unexpected(DocRuntimeError::io("App-Datenverzeichnis nicht gefunden", "weg")));
  };
  auto refused = remove_with(r.parts, Component::Local);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "App-Datenverzeichnis nicht gefunden: weg");
  EXPECT_TRUE(fs::exists(r.root / "local"));
}

}  // namespace
}  // namespace doc_runtime::install
