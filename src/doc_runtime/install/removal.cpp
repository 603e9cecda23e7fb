/*
 * Takes a component off the disk in stages: the VM is stopped first, then the folder goes, then
 * the stored records, then the partial downloads. Only the folder must succeed. The progress is
 * cleared and the status sent last, so an early error return leaves both untouched.
 */
#include "doc_runtime/install/removal.h"

#include <system_error>

#include "base/utf8.h"
#include "doc_runtime/doc_runtime_state.h"
#include "doc_runtime/install/internal/reporter.h"
#include "doc_runtime/install/internal/versions.h"
#include "doc_runtime/local/internal/selftest.h"
#include "doc_runtime/paths.h"
#include "doc_runtime/status/status.h"

namespace doc_runtime::install {

namespace fs = std::filesystem;

DocResult<void> remove_with(const RemovalParts& parts, Component component) {
  if (parts.state.running(component))
    return std::unexpected(DocRuntimeError{DocErrorCode::Busy, "Die Installation läuft noch. Brich sie zuerst ab."});
  const std::string word(component_name(component));
  if (component == Component::Vm && parts.stop_vm) parts.stop_vm();

  auto root = parts.root();
  if (!root) return std::unexpected(root.error());
  if (auto gone = remove_dir_if_exists(*root / word); !gone) return gone;

  // The root is asked for again before each stage, so a root that can no longer be named ends the
  // removal there with its error.
  root = parts.root();
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  fs::remove(*root / (word + ".manifest.json"), ec);
  fs::remove(*root / (word + ".manifest.json.minisig"), ec);
  if (component == Component::Local) fs::remove(*root / local::kSelfTestFile, ec);

  root = parts.root();
  if (!root) return std::unexpected(root.error());
  // The dash keeps a longer name that merely starts with the same word from matching.
  const std::string prefix = word + "-";
  fs::directory_iterator it(*root / "downloads", ec);
  if (!ec) {
    for (const auto& entry : it) {
      if (base::utf8_lossy(entry.path().filename().native()).starts_with(prefix)) {
        std::error_code rm_ec;
        fs::remove(entry.path(), rm_ec);
      }
    }
  }

  parts.state.clear_last(component);
  if (parts.log) parts.log(word + " removed");
  if (parts.emit_status) parts.emit_status();
  return {};
}

DocResult<void> remove(framework::App& app, Component component) {
  auto* state = app.state<DocRuntimeState>();
  if (!state) return std::unexpected(DocRuntimeError{DocErrorCode::IoError, "Der Zustand der Dokumentumgebung fehlt."});
  // These callbacks capture app by reference, which holds because remove_with calls them before it
  // returns and keeps none of them.
  RemovalParts parts{
      state->install,
      [&app] { return paths::root_dir(app); },
      [&app, state] { state->vm.stop(app); },
      [&app](std::string_view text) { log_line(app, text); },
      [&app] { status::emit_status(app); },
  };
  return remove_with(parts, component);
}

}  // namespace doc_runtime::install
