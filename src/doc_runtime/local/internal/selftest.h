#pragma once
// The local self-test's pieces and the forms of the local entry points that take the runtime
// root (and the sandbox helper) themselves, for tests and the benchmark.
//
// Thread-safety: one self-test or recheck at a time works in the self-test folder (a lock of this
// file's own); everything else from any thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "doc_runtime/internal/error.h"
#include "doc_runtime/local/local.h"
#include "doc_runtime/local/internal/spec.h"
#include "doc_runtime/paths.h"

namespace doc_runtime::local {

inline constexpr const char* kSelfTestFile = "selftest.json";

struct OfficeTools {
  std::optional<std::filesystem::path> soffice;
  std::optional<std::filesystem::path> odafc;
};

[[nodiscard]] Component component_of(const install::InstalledLocal& installed);
[[nodiscard]] paths::SessionPaths session_paths_of(const session::Session& session);
// selftest.json parsed; none when missing or not JSON.
[[nodiscard]] std::optional<nlohmann::json> read_selftest_json(const std::filesystem::path& runtime_root);
// The soffice and converter a passed self-test of this version recorded and that still exist.
[[nodiscard]] OfficeTools recorded_tools(const std::filesystem::path& runtime_root, std::string_view version);

[[nodiscard]] std::expected<run::RunOutput, DocRuntimeError> run_in(
    const std::filesystem::path& runtime_root, DocRuntimeState& state, const install::InstalledLocal& installed,
    const session::Session& session, run::RunRequest request, const std::filesystem::path& helper);

// How many local runs hold a slot now.
[[nodiscard]] std::size_t active_run_count();

[[nodiscard]] std::expected<paths::SessionPaths, DocRuntimeError> selftest_session(
    const std::filesystem::path& runtime_root);
// None when the DWG check passed, else its failure text.
[[nodiscard]] std::optional<std::string> selftest_odafc(const Component& component, const paths::SessionPaths& session,
                                                        const std::filesystem::path& odafc,
                                                        const std::filesystem::path& helper = {});
[[nodiscard]] std::expected<void, DocRuntimeError> write_selftest_json(const std::filesystem::path& target,
                                                                       const nlohmann::json& value);
// The last 600 bytes of the trimmed text, starting at a character boundary.
[[nodiscard]] std::string stderr_tail(std::string_view text);

[[nodiscard]] SelfTest selftest_in(const std::filesystem::path& runtime_root, const Component& component,
                                   const std::filesystem::path& helper = {});
[[nodiscard]] std::expected<bool, DocRuntimeError> recheck_odafc_in(const std::filesystem::path& runtime_root,
                                                                    const Component& component,
                                                                    const std::filesystem::path& helper = {});

}  // namespace doc_runtime::local
