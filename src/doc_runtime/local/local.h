#pragma once
// The local backend: document programs ("python", "soffice") run for one conversation directly on
// the host, each inside the bubblewrap sandbox with Landlock and seccomp (platform/sandbox). This is
// what the run dispatch, the installer and the status call; the pieces behind it are in spec.h
// (start description and tool detection), execute.h (the run loop and process trees) and
// selftest.h.
//
// Thread-safety: every function is safe from any thread; runs block their calling thread (the
// blocking pool) until the program has ended.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "doc_runtime/internal/error.h"

namespace framework {
class App;
}

namespace doc_runtime {
struct DocRuntimeState;
namespace run {
struct RunRequest;
struct RunOutput;
}  // namespace run
namespace install {
struct InstalledLocal;
}
namespace session {
struct Session;
}
}  // namespace doc_runtime

namespace doc_runtime::local {

// The sandbox program every local check looks for.
inline constexpr const char* kSandboxProgram = "/usr/bin/bwrap";
// The status's "sandbox" literal when the sandbox program is there.
inline constexpr const char* kSandboxName = "bubblewrap";

// Whether /usr/bin/bwrap is a regular file (links followed); read at each call.
[[nodiscard]] bool sandbox_available();
// `unsupported` "Die lokale Dokumentumgebung ist auf diesem System nicht verfügbar (sandbox_unavailable)."
[[nodiscard]] DocRuntimeError sandbox_unavailable_error();

// One local run: admission (at most 4 at once, 2 per conversation), the office tools a passed
// self-test recorded, the start description, then the run itself with the request's time-out and
// the state's cancel registry under the request's call id.
[[nodiscard]] std::expected<run::RunOutput, DocRuntimeError> run(const framework::App& app, DocRuntimeState& state,
                                                                 const install::InstalledLocal& installed,
                                                                 const session::Session& session,
                                                                 run::RunRequest request);

// The outcome of the local self-test (also what selftest.json's "local" holds).
struct SelfTest {
  std::string detail;  // failure lines joined with "\n"; empty when nothing failed
  std::optional<std::filesystem::path> soffice_path;
  std::optional<std::filesystem::path> odafc_path;
  bool python_ok = false;
  bool soffice_ok = false;
  bool odafc_ok = false;
};

// Runs the three checks in the sandbox and writes selftest.json's "local"; never fails. Blocks up to
// about five and a half minutes.
[[nodiscard]] SelfTest selftest(const framework::App& app, const install::InstalledLocal& installed);
// Repeats the converter check only and records it for the installed version; the new "odafcOk".
[[nodiscard]] std::expected<bool, DocRuntimeError> recheck_odafc(const framework::App& app,
                                                                 const install::InstalledLocal& installed);

}  // namespace doc_runtime::local
