#pragma once
// Removing an installed component: the VM stopped first when the image goes, the component
// folder with all its versions, the stored manifest and signature, the self-test record (local),
// the component's partial downloads, and its stored progress. The channel version files stay, so
// an older release is still refused afterwards. Refused while an install of the component runs.
//
// Thread-safety: call from the blocking pool; reads the running flag once, under the state's lock.

#include <filesystem>
#include <functional>

#include "doc_runtime/blocking.h"
#include "doc_runtime/install/install.h"

namespace doc_runtime::install {

// busy "Die Installation läuft noch. Brich sie zuerst ab." while it installs; io_error when the
// root is not found or the component folder cannot be removed. Later deletions fail silently.
[[nodiscard]] DocResult<void> remove(framework::App& app, Component component);

// The same with the application's parts handed in, for tests.
struct RemovalParts {
  InstallState& state;
  std::function<DocResult<std::filesystem::path>()> root;
  std::function<void()> stop_vm;
  std::function<void(std::string_view)> log;
  std::function<void()> emit_status;
};
[[nodiscard]] DocResult<void> remove_with(const RemovalParts& parts, Component component);

}  // namespace doc_runtime::install
