/*
 * Takes a run request from admission to execution: the sandbox program must be present, a slot
 * must be free, the office tools come from the stored self-test record, and the start description
 * built from these goes to execute(). The slot lives on run_in's stack, so it covers the blocking
 * execution and is given back on every return. The list of running conversations is process-wide
 * and reached through its lock. A missing or outdated self-test record is not an error here; it
 * leaves the office tools unset.
 */
#include "doc_runtime/local/local.h"

#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/io_error.h"
#include "doc_runtime/doc_runtime_state.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/local/internal/execute.h"
#include "doc_runtime/local/internal/spec.h"
#include "doc_runtime/local/internal/selftest.h"
#include "doc_runtime/paths.h"
#include "doc_runtime/run/internal/run.h"
#include "doc_runtime/sessions/session.h"

namespace doc_runtime::local {
namespace fs = std::filesystem;

namespace {

// The conversation ids of the local runs in progress (one entry per run).
base::Guarded<std::vector<std::string>>& active_runs() {
  static base::Guarded<std::vector<std::string>> runs;
  return runs;
}

constexpr std::size_t kMaxRuns = 4;
constexpr std::size_t kMaxRunsPerConversation = 2;

// One admitted run; its entry goes when it does, whatever the way out.
class RunSlot {
 public:
  static std::optional<RunSlot> admit(std::string_view conversation_id) {
    // Counting and inserting happen under one lock; as two steps, two callers could both see the
    // last free place and take it. With runs {a, a, b}, another run for a is refused by the limit
    // per conversation, one for c takes the fourth place, and after that every request is refused
    // until a run ends.
    const bool admitted = active_runs().with_lock([&](std::vector<std::string>& runs) {
      const auto mine = static_cast<std::size_t>(std::count(runs.begin(), runs.end(), conversation_id));
      if (runs.size() >= kMaxRuns || mine >= kMaxRunsPerConversation) return false;
      runs.emplace_back(conversation_id);
      return true;
    });
    if (!admitted) return std::nullopt;
    return RunSlot(std::string(conversation_id));
  }
  // Clearing the source's flag makes the destructor of the moved-from slot do nothing, so the
  // entry is removed once.
  RunSlot(RunSlot&& o) noexcept : id_(std::move(o.id_)), held_(std::exchange(o.held_, false)) {}
  RunSlot& operator=(RunSlot&&) = delete;
  ~RunSlot() {
    if (!held_) return;
    active_runs().with_lock([&](std::vector<std::string>& runs) {
      // Runs of one conversation have equal entries, so it does not matter which of them is found.
      // The last entry then fills the gap, as the order of the list carries no meaning.
      auto it = std::find(runs.begin(), runs.end(), id_);
      if (it == runs.end()) return;
      *it = std::move(runs.back());
      runs.pop_back();
    });
  }

 private:
  explicit RunSlot(std::string id) : id_(std::move(id)), held_(true) {}
  std::string id_;
  bool held_;
};

}  // namespace

std::size_t active_run_count() {
  return active_runs().with_lock([](const std::vector<std::string>& runs) { return runs.size(); });
}

bool sandbox_available() { return detect::is_file(kSandboxProgram); }

DocRuntimeError sandbox_unavailable_error() {
  return {DocErrorCode::Unsupported,
          "Die lokale Dokumentumgebung ist auf diesem System nicht verfügbar (sandbox_unavailable)."};
}

Component component_of(const install::InstalledLocal& installed) {
  return {installed.version, installed.dir, installed.entry};
}

paths::SessionPaths session_paths_of(const session::Session& session) {
  // Filled by position, so the order must stay that of the fields in paths::SessionPaths.
  return {session.root, session.uploads, session.outputs, session.tmp, session.skills};
}

std::optional<nlohmann::json> read_selftest_json(const fs::path& runtime_root) {
  auto text = base::read_file(runtime_root / kSelfTestFile, 1 << 20);
  if (!text) return std::nullopt;
  // With exceptions turned off, text that is not JSON comes back as a discarded value and is
  // treated like a missing file.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

OfficeTools recorded_tools(const fs::path& runtime_root, std::string_view version) {
  OfficeTools tools;
  const auto j = read_selftest_json(runtime_root);
  if (!j || !j->is_object()) return tools;
  const auto local = j->find("local");
  if (local == j->end() || !local->is_object()) return tools;
  const auto v = local->find("version");
  // A pass counts for the tested version only: after a version change both tools stay unset until
  // a self-test has recorded the new one.
  if (v == local->end() || !v->is_string() || v->get_ref<const std::string&>() != version) return tools;
  const auto pick = [&](const char* ok_key, const char* path_key) -> std::optional<fs::path> {
    const auto ok = local->find(ok_key);
    const auto path = local->find(path_key);
    if (ok == local->end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
    if (path == local->end() || !path->is_string()) return std::nullopt;
    fs::path p = path->get<std::string>();
    // The tool may have been removed since the self-test, so its path is checked again at each
    // call.
    if (!detect::is_file(p)) return std::nullopt;
    return p;
  };
  tools.soffice = pick("sofficeOk", "sofficePath");
  tools.odafc = pick("odafcOk", "odafcPath");
  return tools;
}

std::expected<run::RunOutput, DocRuntimeError> run_in(const fs::path& runtime_root, DocRuntimeState& state,
                                                      const install::InstalledLocal& installed,
                                                      const session::Session& session, run::RunRequest request,
                                                      const fs::path& helper) {
  // run() asks the same before it looks up the root; this check serves callers that enter here
  // directly.
  if (!sandbox_available()) return std::unexpected(sandbox_unavailable_error());
  auto slot = RunSlot::admit(request.conversation_id);
  if (!slot) {
    return std::unexpected(DocRuntimeError{
        DocErrorCode::Busy, "Es laufen bereits zu viele Ausführungen. Bitte warte, bis eine fertig ist."});
  }
  const auto tools = recorded_tools(runtime_root, installed.version);
  auto spec = build_spec(component_of(installed), session_paths_of(session), request.program, std::move(request.args),
                         std::move(request.host_cwd), tools.soffice, tools.odafc);
  if (!spec) return std::unexpected(spec.error());
  // The registry is borrowed, not owned. That is enough because execute() blocks until the program
  // has ended, while the caller's state is still alive.
  return execute(*spec, request.timeout, CancelContext{&state.cancels, std::move(request.call_id)}, helper);
}

std::expected<run::RunOutput, DocRuntimeError> run(const framework::App& app, DocRuntimeState& state,
                                                   const install::InstalledLocal& installed,
                                                   const session::Session& session, run::RunRequest request) {
  if (!sandbox_available()) return std::unexpected(sandbox_unavailable_error());
  auto root = paths::root_dir(app);
  // Without a root no self-test record is readable; the run goes on without the office tools.
  return run_in(root ? *root : fs::path(), state, installed, session, std::move(request), {});
}

}  // namespace doc_runtime::local
