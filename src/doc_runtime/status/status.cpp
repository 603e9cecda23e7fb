/*
 * Gathers what is known about the local environment and the QEMU-based VM, reduces each to one
 * state word, and sends the result as JSON in an event. build collects the facts; the JSON step
 * derives the states from them without asking the system again, so one status is a single
 * snapshot. Events go through one shared Coalescer, which runs a single job at a time and turns
 * requests arriving meanwhile into one further pass.
 */
#include "doc_runtime/status/status.h"

#include <memory>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/io_error.h"
#include "base/json_string.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "doc_runtime/local/local.h"
#include "doc_runtime/paths.h"
#include "framework/runtime.h"
#include "processes/command_resolver.h"

namespace doc_runtime::status {

namespace fs = std::filesystem;
using install::InstallPhase;
using install::InstallProgress;

namespace {

constexpr std::size_t kSelftestCap = 1 << 20;

bool progress_of(const std::optional<InstallProgress>& p, install::Component c) { return p && p->component == c; }

bool installing(const std::optional<InstallProgress>& p, install::Component c) {
  return progress_of(p, c) && install::is_working_phase(p->phase);
}

// An error phase that carries no error gives nullopt, and the component is then shown as not
// installed.
std::optional<DocRuntimeError> failed_install(const std::optional<InstallProgress>& p, install::Component c) {
  if (progress_of(p, c) && p->phase == InstallPhase::Error && p->error) return p->error;
  return std::nullopt;
}

// `state` is a view and does not own its text; the functions below fill it with string literals
// only.
struct Shown {
  std::string_view state;
  std::optional<DocRuntimeError> error;
};

// The order of the tests is the priority. A running install hides everything else, even a version
// already in place. A failed install is shown only if nothing is installed, so a failed update
// does not hide a usable version. A missing self-test record counts as ready; only a recorded
// Python failure is an error.
Shown local_state(const StatusFacts& f) {
  if (installing(f.progress, install::Component::Local)) return {"installing", {}};
  if (!f.local) {
    if (auto e = failed_install(f.progress, install::Component::Local)) return {"error", e};
    return {"not_installed", {}};
  }
  if (!f.sandbox_available)
    return {"error", DocRuntimeError{DocErrorCode::Unsupported,
                                     "Die lokale Dokumentumgebung ist auf diesem System nicht verfügbar."}};
  if (!f.selftest || f.selftest->python_ok) return {"ready", {}};
  return {"error", DocRuntimeError{DocErrorCode::SpawnFailed,
                                   "Der Selbsttest der Python-Laufzeit ist fehlgeschlagen: " + f.selftest->detail}};
}

// Follows the same order as local_state for installs. The VM's phase is read only once a VM is
// installed, because build leaves it at its default otherwise.
Shown vm_state(const StatusFacts& f) {
  if (installing(f.progress, install::Component::Vm)) return {"installing", {}};
  if (!f.vm) {
    if (auto e = failed_install(f.progress, install::Component::Vm)) return {"error", e};
    return {"not_installed", {}};
  }
  switch (f.vm_state.phase) {
    case VmPhase::Stopped: return {"stopped", {}};
    case VmPhase::Starting: return {"starting", {}};
    case VmPhase::Running: return {"running", {}};
    case VmPhase::Stopping: return {"stopping", {}};
    case VmPhase::Failed:
      return {"error", f.vm_state.failure.value_or(DocRuntimeError{DocErrorCode::VmStartFailed, ""})};
  }
  return {"stopped", {}};
}

// `version` may be null when `installed` is false, and is dereferenced only otherwise.
// `last_value_json` is inserted as it stands, so the caller must pass finished JSON, quotes
// included. "supported" is always written first, which lets each later field begin with its comma:
// {"supported":true,"installed":false,"state":"not_installed","backend":"qemu"}.
void append_component(std::string& out, bool supported, std::string_view reason, bool installed,
                      const std::string* version, std::uint64_t size, const Shown& shown, std::string_view last_key,
                      std::string_view last_value_json) {
  out += "{\"supported\":";
  out += supported ? "true" : "false";
  if (!supported) {
    out += ",\"unsupportedReason\":";
    base::append_json_string(out, reason);
  }
  out += ",\"installed\":";
  out += installed ? "true" : "false";
  if (installed) {
    out += ",\"version\":";
    base::append_json_string_lossy(out, *version);
  }
  out += ",\"state\":";
  base::append_json_string(out, shown.state);
  if (installed) out += ",\"sizeBytes\":" + std::to_string(size);
  out += ",\"";
  out += last_key;
  out += "\":";
  out += last_value_json;
  if (shown.state == "error" && shown.error) out += ",\"error\":" + shown.error->json();
  out += '}';
}

}  // namespace

// Gives nullopt for a file that is missing, malformed or of another shape, and so never fails the
// status.
std::optional<SelftestRecord> read_selftest_record(const fs::path& root, std::string_view installed_version) {
  auto bytes = base::read_file(root / "selftest.json", kSelftestCap);
  if (!bytes) return std::nullopt;
  auto j = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto local = j.find("local");
  if (local == j.end() || !local->is_object()) return std::nullopt;
  auto version = local->find("version");
  // A record made for another version says nothing about the installed one. It is dropped, and
  // local_state then acts as if no test had run.
  if (version == local->end() || !version->is_string() || version->get<std::string>() != installed_version)
    return std::nullopt;
  auto flag = [&](const char* key) {
    auto it = local->find(key);
    return it != local->end() && it->is_boolean() && it->get<bool>();
  };
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = local->find(key);
    if (it == local->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  SelftestRecord r;
  // A path counts only with its flag set, and a set flag without a path leaves it empty. json()
  // derives "soffice" and "odafc" from the path alone, so both are then reported as false.
  if (flag("sofficeOk")) r.soffice_path = text("sofficePath");
  if (flag("odafcOk")) r.odafc_path = text("odafcPath");
  r.python_ok = flag("pythonOk");
  r.detail = text("detail").value_or("");
  return r;
}

std::string DocRuntimeStatus::json() const {
  const StatusFacts& f = facts;
  std::string out = "{\"platform\":";
  base::append_json_string(out, kPlatform);
  out += ",\"local\":";
  append_component(out, f.sandbox_available, "sandbox_unavailable", f.local.has_value(),
                   f.local ? &f.local->version : nullptr, f.local ? f.local->size_bytes : 0, local_state(f), "sandbox",
                   f.sandbox_available ? "\"" + std::string(local::kSandboxName) + "\"" : std::string("null"));
  out += ",\"vm\":";
  append_component(out, f.vm_supported, "virtualization_unavailable", f.vm.has_value(), f.vm ? &f.vm->version : nullptr,
                   f.vm ? f.vm->size_bytes : 0, vm_state(f), "backend", "\"qemu\"");
  // A named object rather than a temporary: both branches below are lvalues of one type, so the
  // references bind without copying and stay valid to the end of the function.
  const std::optional<std::string> none;
  const auto& soffice = f.selftest ? f.selftest->soffice_path : none;
  const auto& odafc = f.selftest ? f.selftest->odafc_path : none;
  out += ",\"soffice\":";
  out += soffice ? "true" : "false";
  if (soffice) {
    out += ",\"sofficePath\":";
    base::append_json_string_lossy(out, *soffice);
  }
  out += ",\"odafc\":";
  out += odafc ? "true" : "false";
  if (odafc) {
    out += ",\"odafcPath\":";
    base::append_json_string_lossy(out, *odafc);
  }
  out += ",\"install\":";
  out += f.progress ? f.progress->json() : "null";
  out += '}';
  return out;
}

bool vm_backend_available() { return processes::find_executable("qemu-system-x86_64").has_value(); }

// The self-test is read only with a local install, since its record is matched against that
// version. Without a root directory it is simply left out.
DocRuntimeStatus build(framework::App& app) {
  StatusFacts f;
  f.progress = install::current_progress(app);
  f.sandbox_available = local::sandbox_available();
  f.local = install::installed_local(app);
  if (f.local) {
    if (auto root = paths::root_dir(app)) f.selftest = read_selftest_record(*root, f.local->version);
  }
  f.vm_supported = vm_backend_available();
  f.vm = install::installed_vm(app);
  if (f.vm) f.vm_state = vm_state_view(app);
  return DocRuntimeStatus{std::move(f)};
}

// Every call marks a request, but only the one that finds no job running starts one. Otherwise its
// `work` is dropped and the running job repeats its own, so all callers of one Coalescer must pass
// equivalent work. Three requests during one pass lead to one more pass, not three.
void Coalescer::request(const Start& start, std::function<void()> work) {
  const bool start_one = flags_.with_lock([](Flags& f) {
    f.requested = true;
    if (f.running) return false;
    f.running = true;
    return true;
  });
  if (!start_one) return;
  // A job dropped unrun (the pool went down first, or refused it) must not leave `running` set,
  // or no event would ever be sent again; the event itself is then not sent.
  struct ClearIfUnrun {
    Coalescer* owner;
    explicit ClearIfUnrun(Coalescer* o) : owner(o) {}
    // The job is moved on its way to the pool. Emptying the source leaves one live owner, so
    // destroying the moved-from shells does not clear the flag early.
    ClearIfUnrun(ClearIfUnrun&& other) noexcept : owner(std::exchange(other.owner, nullptr)) {}
    ClearIfUnrun(const ClearIfUnrun&) = delete;
    ~ClearIfUnrun() {
      if (owner) owner->flags_.with_lock([](Flags& f) { f.running = false; });
    }
  };
  auto job = [this, work = std::move(work), guard = ClearIfUnrun(this)]() mutable {
    // From here on loop clears `running` itself. A guard still armed would clear it again on
    // destruction, perhaps after a later request had already started the next job.
    guard.owner = nullptr;
    loop(work);
  };
  (void)start(std::move(job));
}

void Coalescer::loop(const std::function<void()>& work) {
  for (;;) {
    // Testing `requested` and clearing `running` under one lock leaves no gap: a request comes
    // either before, and is seen here, or after, and starts a new job. `requested` is reset before
    // the work, so a change during the pass causes another.
    const bool again = flags_.with_lock([](Flags& f) {
      if (!f.requested) {
        f.running = false;
        return false;
      }
      f.requested = false;
      return true;
    });
    if (!again) return;
    // An exception leaving this loop would skip the step that clears `running`, and the job's own
    // guard is already disarmed.
    base::guard_os_callback("doc_runtime status", [&] { work(); });
  }
}

// The emitter is static because jobs keep a pointer to it after this call returns. `app` is
// captured by reference and must outlive the job as well. The status is built inside the job, so
// it shows the state at sending time, not at the time of the request.
void emit_status(framework::App& app) {
  static Coalescer emitter;
  emitter.request(
      [](std::move_only_function<void()> job) { return framework::runtime().blocking().submit(std::move(job)); },
      [&app] { app.emit("doc-runtime-status", build(app).json()); });
}

}  // namespace doc_runtime::status
