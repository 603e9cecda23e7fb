/*
 * Answers what is installed and keeps the state of running installs. The readers go from
 * current.json to the version folder's marker and then to the files it needs; a step that does not
 * hold makes the component count as not installed, without a reason. The installer's side is
 * InstallState: begin() claims a slot, store() records progress, cancel() raises a flag the
 * running install polls, and finish() frees the slot. The free functions at the end reach that
 * state through the app and accept that it may be absent.
 */
#include "doc_runtime/install/install.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/wake_fd.h"
#include "base/io_error.h"
#include "base/json_string.h"
#include "doc_runtime/doc_runtime_state.h"
#include "doc_runtime/install/internal/manifest.h"
#include "doc_runtime/paths.h"

namespace doc_runtime::install {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Markers and current.json are a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kRecordCap = 1 << 20;

// Missing, unreadable and malformed files all become none. Exceptions are switched off, so bad
// JSON comes back as a discarded value that has to be tested for.
std::optional<json> read_json(const fs::path& path) {
  auto bytes = base::read_file(path, kRecordCap);
  if (!bytes) return std::nullopt;
  auto parsed = json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// An optional text member: absent or null is none; any other type makes the record invalid.
bool optional_text(const json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An absent member leaves out at its default. Unlike optional_text, null is refused, as are
// negative numbers, fractions and values too large for T: 4294967296 does not fit a 32-bit field
// and makes the marker invalid instead of being cut to 0.
template <class T>
bool optional_unsigned(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_number_unsigned()) return false;
  const auto v = it->get<std::uint64_t>();
  if (v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

// All or nothing: one malformed member or file entry discards the marker. An empty files array is
// accepted, and names and digests are checked only for being strings.
std::optional<Marker> parse_marker(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto version = j.find("version");
  if (version == j.end() || !version->is_string()) return std::nullopt;
  auto files = j.find("files");
  if (files == j.end() || !files->is_array()) return std::nullopt;
  Marker m;
  for (const auto& f : *files) {
    if (!f.is_object()) return std::nullopt;
    auto name = f.find("name");
    auto sha = f.find("sha256");
    if (name == f.end() || !name->is_string() || sha == f.end() || !sha->is_string()) return std::nullopt;
    m.files.push_back({name->get<std::string>(), sha->get<std::string>()});
  }
  m.version = version->get<std::string>();
  if (!optional_text(j, "entry", m.entry) || !optional_text(j, "kernelCmdline", m.kernel_cmdline)) return std::nullopt;
  if (!optional_unsigned(j, "protocolVersion", m.protocol_version) || !optional_unsigned(j, "sizeBytes", m.size_bytes))
    return std::nullopt;
  return m;
}

bool is_regular(const fs::path& p) {
  // The overload with an error code reports a failed query as false instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // a link to a regular file counts
}

}  // namespace

// The word is also the component's folder name below the root and its name in the progress JSON,
// so changing it would hide existing installs.
std::string_view component_name(Component component) { return component == Component::Vm ? "vm" : "local"; }

// The name becomes a folder name. Without "/" and without a leading "." it cannot be "..", an
// absolute path or a nested one: "1.2.0+b3" passes, "../x" does not. Characters are compared as
// ASCII ranges, independent of the locale.
bool is_valid_version_name(std::string_view version) {
  if (version.empty() || version.size() > 128 || version.front() == '.') return false;
  for (const char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<Current> read_current(const fs::path& component_dir) {
  auto current = read_json(component_dir / "current.json");
  if (!current || !current->is_object()) return std::nullopt;
  auto version = current->find("version");
  if (version == current->end() || !version->is_string()) return std::nullopt;
  auto name = version->get<std::string>();
  // Has to come before the join below, since the name is read from a file and would otherwise lead
  // outside the component folder.
  if (!is_valid_version_name(name)) return std::nullopt;
  const fs::path dir = component_dir / name;
  auto marker_json = read_json(dir / ".installed");
  if (!marker_json) return std::nullopt;
  auto marker = parse_marker(*marker_json);
  // The marker must confirm the folder's name, so a folder copied or renamed to another version
  // does not count.
  if (!marker || marker->version != name) return std::nullopt;
  return Current{std::move(name), dir, std::move(*marker)};
}

// All three images must exist as regular files and the marker must carry a kernel command line. An
// absent protocol version is passed on as 0, so callers have to compare it themselves.
std::optional<InstalledVm> installed_vm_under(const fs::path& root) {
  auto current = read_current(root / "vm");
  if (!current) return std::nullopt;
  InstalledVm vm;
  vm.dir = current->dir;
  vm.rootfs = vm.dir / "rootfs.img";
  vm.kernel = vm.dir / "kernel";
  vm.initrd = vm.dir / "initrd";
  if (!is_regular(vm.rootfs) || !is_regular(vm.kernel) || !is_regular(vm.initrd)) return std::nullopt;
  if (!current->marker.kernel_cmdline) return std::nullopt;
  vm.version = std::move(current->version);
  vm.kernel_cmdline = std::move(*current->marker.kernel_cmdline);
  vm.protocol_version = current->marker.protocol_version;
  vm.size_bytes = current->marker.size_bytes;
  return vm;
}

std::optional<InstalledLocal> installed_local_under(const fs::path& root) {
  auto current = read_current(root / "local");
  if (!current || !current->marker.entry) return std::nullopt;
  // Tested before the join because operator/ drops the left side when the right one is absolute:
  // dir / "/usr/bin/python3" would be "/usr/bin/python3".
  if (!manifest::is_safe_relative_path(*current->marker.entry)) return std::nullopt;
  InstalledLocal local;
  local.dir = current->dir;
  local.entry = local.dir / *current->marker.entry;
  if (!is_regular(local.entry)) return std::nullopt;
  local.version = std::move(current->version);
  local.size_bytes = current->marker.size_bytes;
  return local;
}

// An unknown root looks the same as nothing installed; the error is dropped.
std::optional<InstalledVm> installed_vm(const framework::App& app) {
  auto root = paths::root_dir(app);
  if (!root) return std::nullopt;
  return installed_vm_under(*root);
}

std::optional<InstalledLocal> installed_local(const framework::App& app) {
  auto root = paths::root_dir(app);
  if (!root) return std::nullopt;
  return installed_local_under(*root);
}

std::string_view phase_name(InstallPhase phase) {
  switch (phase) {
    case InstallPhase::Manifest: return "manifest";
    case InstallPhase::Download: return "download";
    case InstallPhase::Verify: return "verify";
    case InstallPhase::Extract: return "extract";
    case InstallPhase::Selftest: return "selftest";
    case InstallPhase::Done: return "done";
    case InstallPhase::Error: return "error";
    case InstallPhase::Cancelled: return "cancelled";
  }
  // Only reached by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new phase lacks a name.
  return "error";
}

bool is_working_phase(InstallPhase phase) {
  return phase == InstallPhase::Manifest || phase == InstallPhase::Download || phase == InstallPhase::Verify ||
         phase == InstallPhase::Extract || phase == InstallPhase::Selftest;
}

// Built by hand: component and phase are fixed words that need no escaping, while the file name
// goes through the JSON string writer. A download can read
// {"component":"vm","phase":"download","file":"kernel","bytesDone":5,"bytesTotal":10}.
std::string InstallProgress::json() const {
  std::string out = "{\"component\":\"";
  out += component_name(component);
  out += "\",\"phase\":\"";
  out += phase_name(phase);
  out += '"';
  if (file) {
    out += ",\"file\":";
    base::append_json_string_lossy(out, *file);
  }
  out += ",\"bytesDone\":" + std::to_string(bytes_done);
  out += ",\"bytesTotal\":" + std::to_string(bytes_total);
  if (error) out += ",\"error\":" + error->json();
  out += '}';
  return out;
}

std::shared_ptr<base::CancelFlag> InstallState::begin(Component component) {
  // Test and claim happen under one lock, so of two simultaneous callers only one gets a flag. The
  // flag is a new object each time, which keeps a cancel meant for an earlier install from
  // reaching this one.
  return slots_.with_lock([&](std::array<InstallSlot, 2>& slots) -> std::shared_ptr<base::CancelFlag> {
    InstallSlot& slot = slots[index(component)];
    if (slot.running) return nullptr;
    slot.running = true;
    slot.cancel_flag = std::make_shared<base::CancelFlag>(false);
    slot.last.reset();
    return slot.cancel_flag;
  });
}

// Clears only the running flag. The last record stays, so a failure can still be shown afterwards.
void InstallState::finish(Component component) {
  slots_.with_lock([&](std::array<InstallSlot, 2>& slots) { slots[index(component)].running = false; });
}

bool InstallState::running(Component component) {
  return slots_.with_lock([&](std::array<InstallSlot, 2>& slots) { return slots[index(component)].running; });
}

// The record itself names its slot. It is accepted on an idle slot too, with no check of the
// running flag.
void InstallState::store(const InstallProgress& progress) {
  slots_.with_lock([&](std::array<InstallSlot, 2>& slots) { slots[index(progress.component)].last = progress; });
}

void InstallState::clear_last(Component component) {
  slots_.with_lock([&](std::array<InstallSlot, 2>& slots) { slots[index(component)].last.reset(); });
}

void InstallState::cancel(Component component) {
  slots_.with_lock([&](std::array<InstallSlot, 2>& slots) {
    InstallSlot& slot = slots[index(component)];
    // Only raises the flag; the install ends when it next polls it, and the slot stays running
    // until finish().
    if (slot.running) slot.cancel_flag->store(true);
  });
}

std::optional<InstallProgress> InstallState::last(Component component) {
  return slots_.with_lock([&](std::array<InstallSlot, 2>& slots) { return slots[index(component)].last; });
}

std::optional<InstallProgress> InstallState::current_progress() {
  return slots_.with_lock([](std::array<InstallSlot, 2>& slots) -> std::optional<InstallProgress> {
    const InstallSlot& local = slots[index(Component::Local)];
    const InstallSlot& vm = slots[index(Component::Vm)];
    // Local wins when both run, and only the picked slot's record is considered here.
    const InstallSlot* picked = local.running ? &local : vm.running ? &vm : nullptr;
    if (picked && picked->last) return picked->last;
    // Also reached when the picked install has no record yet: with local just begun and the VM's
    // last install failed, the VM's error is returned. Records of finished or cancelled installs
    // are not returned.
    for (const InstallSlot* slot : {&local, &vm})
      if (slot->last && slot->last->phase == InstallPhase::Error) return slot->last;
    return std::nullopt;
  });
}

std::optional<InstallProgress> current_progress(InstallState& state) { return state.current_progress(); }

std::optional<InstallProgress> current_progress(framework::App& app) {
  auto* state = app.state<DocRuntimeState>();
  if (!state) return std::nullopt;
  return state->install.current_progress();
}

void cancel(framework::App& app, Component component) {
  if (auto* state = app.state<DocRuntimeState>()) state->install.cancel(component);
}

}  // namespace doc_runtime::install
