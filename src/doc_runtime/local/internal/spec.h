#pragma once
// A local run's complete start description: the program with its fixed arguments, the whole
// environment (nothing of the application's is inherited), the working folder, the places the
// sandbox opens, and the limits the run loop enforces; and where LibreOffice and the DWG converter
// are found on this system.
//
// Thread-safety: every function is safe from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "doc_runtime/internal/error.h"
#include "doc_runtime/paths.h"
#include "doc_runtime/run/internal/run.h"

namespace doc_runtime::local {

using run::Program;

// What the installed local component gives a run (its version folder and interpreter).
struct Component {
  std::string version;
  std::filesystem::path dir;    // the version folder
  std::filesystem::path entry;  // the Python interpreter
};

struct SandboxSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::filesystem::path> read_only_paths;
  std::vector<std::filesystem::path> read_write_paths;
  std::vector<std::filesystem::path> exec_paths;
  std::uint64_t memory_limit = 0;
  std::uint32_t max_processes = 0;
};

inline constexpr std::uint64_t kMemoryLimit = 2'147'483'648ULL;
inline constexpr std::uint32_t kMaxProcesses = 64;

namespace env {
struct Invocation {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// tmp/home, tmp/mpl, tmp/lo-profile (0777 before the umask); existing ones are fine.
[[nodiscard]] std::expected<void, DocRuntimeError> prepare_tmp(const paths::SessionPaths& session);
[[nodiscard]] std::expected<Invocation, DocRuntimeError> invocation(const Component& component,
                                                                    const paths::SessionPaths& session, Program program,
                                                                    const std::vector<std::string>& args,
                                                                    const std::optional<std::filesystem::path>& soffice,
                                                                    const std::optional<std::filesystem::path>& odafc);
// "file://" + the path's bytes, every byte but ASCII letters, digits and -./:_~ as %XX.
[[nodiscard]] std::string file_url(std::string_view path_text);
}  // namespace env

[[nodiscard]] std::expected<SandboxSpec, DocRuntimeError> build_spec(
    const Component& component, const paths::SessionPaths& session, Program program, std::vector<std::string> args,
    std::filesystem::path cwd, const std::optional<std::filesystem::path>& soffice,
    const std::optional<std::filesystem::path>& odafc);

namespace detect {
// A regular file, links followed.
[[nodiscard]] bool is_file(const std::filesystem::path& p);
// /usr/bin/soffice, then /usr/lib/libreoffice/program/soffice; developer builds take
// AMBREL_TEST_SOFFICE instead ("" = none).
[[nodiscard]] std::optional<std::filesystem::path> detect_soffice();
// The DWG converter's fixed place (/usr/bin/ODAFileConverter; developer builds: AMBREL_TEST_ODAFC).
[[nodiscard]] std::filesystem::path odafc_program();
// The folder a soffice needs: the one holding it, or the one above a folder named "program".
[[nodiscard]] std::filesystem::path soffice_root(const std::filesystem::path& program);
// The folder holding the converter.
[[nodiscard]] std::filesystem::path odafc_root(const std::filesystem::path& program);
}  // namespace detect

}  // namespace doc_runtime::local
