/*
 * Turns a component, a session and a program choice into the full start description of a sandboxed
 * run, and locates LibreOffice and the DWG converter. build_spec leads through it: it creates the
 * working folders under tmp, has env::invocation choose the program, arguments and environment,
 * then adds the paths to open and the two limits. An office tool passed in appears both in the
 * environment, where scripts find it, and among the opened folders, from which it is read and
 * started. Nothing is remembered between calls.
 */
#include "doc_runtime/local/internal/spec.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/ascii.h"
#include "base/component_path.h"
#include "base/io_error.h"
#include "base/private_files.h"

#ifndef AMBREL_DEVELOPER_BUILD
#error "AMBREL_DEVELOPER_BUILD must be defined (0 or 1) by the build"
#endif

namespace doc_runtime::local {
namespace fs = std::filesystem;

namespace {
constexpr bool kDeveloperBuild = AMBREL_DEVELOPER_BUILD != 0;

// A developer build's stand-in for a tool's place: unset = the system's, "" = none.
std::optional<std::optional<fs::path>> test_override(const char* name) {
  // The outer optional tells whether an override applies, the inner one whether it names a tool,
  // so callers must test the outer one first. Other builds leave here before the environment is
  // read, and the variables have no effect in them.
  if (!kDeveloperBuild) return std::nullopt;
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read only
  if (!v) return std::nullopt;
  if (*v == '\0') return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(v));
}

// Compares whole path components and not characters, so /opt/rt2/bin is not inside /opt/rt. The
// comparison is textual, with links and ".." left unresolved, and a folder counts as inside
// itself.
bool inside(const fs::path& p, const fs::path& folder) {
  auto pi = p.begin();
  for (auto fi = folder.begin(); fi != folder.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}
}  // namespace

namespace env {

std::expected<void, DocRuntimeError> prepare_tmp(const paths::SessionPaths& session) {
  // invocation points HOME, MPLCONFIGDIR and the LibreOffice profile at these folders, so the
  // names must match the ones used there.
  for (const char* name : {"home", "mpl", "lo-profile"}) {
    const fs::path dir = session.tmp / name;
    if (auto st = base::create_dirs(dir, 0777); !st) {
      return std::unexpected(DocRuntimeError{
          DocErrorCode::IoError, fmt::format("Arbeitsordner {} nicht anlegbar: {}", dir.string(), st.error())});
    }
  }
  return {};
}

std::string file_url(std::string_view text) {
  std::string out = "file://";
  if (text.empty() || text.front() != '/') out += '/';
  return out + base::percent_encode_keeping(text, "/:");
}

std::expected<Invocation, DocRuntimeError> invocation(const Component& component, const paths::SessionPaths& session,
                                                      Program program, const std::vector<std::string>& args,
                                                      const std::optional<fs::path>& soffice,
                                                      const std::optional<fs::path>& odafc) {
  Invocation inv;
  switch (program) {
    case Program::Python:
      inv.program = component.entry;
      // -E makes Python ignore PYTHON* variables and -s keeps the user's site folder off the
      // module path. Both must precede the caller's arguments, because Python passes everything
      // after the script name or -c code on to the script.
      inv.args = {"-E", "-s"};
      break;
    case Program::Soffice:
      if (!soffice) {
        return std::unexpected(DocRuntimeError{DocErrorCode::SofficeUnavailable,
                                               "LibreOffice ist nicht installiert oder hat den Selbsttest nicht "
                                               "bestanden."});
      }
      inv.program = *soffice;
      // LibreOffice keeps its settings and its lock in the user profile. One under the session's
      // tmp is writable in the sandbox and separate from the profile of a LibreOffice on the
      // desktop.
      inv.args = {"--headless", "--norestore",
                  "-env:UserInstallation=" + file_url(paths::model_path(session.tmp / "lo-profile"))};
      break;
    case Program::Bash:
      return std::unexpected(DocRuntimeError{DocErrorCode::ProgramNotAllowed,
                                             "Dieses Programm ist in der lokalen Umgebung nicht erlaubt."});
  }
  inv.args.insert(inv.args.end(), args.begin(), args.end());

  // The order decides which program a bare name finds: the component's folder, then LibreOffice's,
  // then the system's. An interpreter /c/bin/python3 with /usr/lib/libreoffice/program/soffice
  // gives /c/bin:/usr/lib/libreoffice/program:/usr/bin:/bin.
  std::vector<std::string> path_parts = {component.entry.parent_path().string()};
  if (soffice) path_parts.push_back(soffice->parent_path().string());
  std::string path_value;
  for (const auto& part : path_parts) {
    // PATH has no way to escape a colon, so such a folder would be read as two entries; the run is
    // refused instead.
    if (part.find(':') != std::string::npos) {
      return std::unexpected(DocRuntimeError{
          DocErrorCode::IoError, fmt::format("PATH nicht bildbar: path segment contains separator `:`: {}", part)});
    }
    path_value += part + ":";
  }
  path_value += "/usr/bin:/bin";
  const std::string tmp = session.tmp.string();
  const std::string outputs = paths::model_path(session.outputs);
  inv.env = {{"PATH", path_value},
             {"TMPDIR", tmp},
             {"TEMP", tmp},
             {"TMP", tmp},
             {"LANG", "en_US.UTF-8"},
             {"PYTHONDONTWRITEBYTECODE", "1"},
             {"PYTHONNOUSERSITE", "1"},
             {"PYTHONUTF8", "1"},
             {"MPLCONFIGDIR", (session.tmp / "mpl").string()},
             {"ZORV_SESSION_DIR", paths::model_path(session.dir)},
             {"ZORV_SKILLS_DIR", paths::model_path(session.skills)},
             {"ZORV_UPLOADS_DIR", paths::model_path(session.uploads)},
             {"ZORV_OUTPUTS_DIR", outputs},
             {"PDF_OUTPUT_DIR", outputs},
             {"HOME", (session.tmp / "home").string()}};
  if (soffice) inv.env.emplace_back("ZORV_SOFFICE", soffice->string());
  // The offscreen platform lets a Qt program start without a display.
  if (odafc) {
    inv.env.emplace_back("ZORV_ODAFC", odafc->string());
    inv.env.emplace_back("QT_QPA_PLATFORM", "offscreen");
    inv.env.emplace_back("QT_LOGGING_RULES", "*.warning=false");
  }
  return inv;
}

}  // namespace env

std::expected<SandboxSpec, DocRuntimeError> build_spec(const Component& component, const paths::SessionPaths& session,
                                                       Program program, std::vector<std::string> args, fs::path cwd,
                                                       const std::optional<fs::path>& soffice,
                                                       const std::optional<fs::path>& odafc) {
  if (auto st = env::prepare_tmp(session); !st) return std::unexpected(st.error());
  auto inv = env::invocation(component, session, program, args, soffice, odafc);
  if (!inv) return std::unexpected(inv.error());
  SandboxSpec spec;
  spec.read_only_paths = {component.dir, session.dir, session.skills};
  spec.exec_paths = {component.dir};
  // The component folder is already open for execution as a whole, so only a program outside it,
  // such as /usr/bin/soffice, needs an entry of its own.
  if (!inside(inv->program, component.dir)) spec.exec_paths.push_back(inv->program);
  if (soffice) {
    spec.read_only_paths.push_back(detect::soffice_root(*soffice));
    spec.exec_paths.push_back(detect::soffice_root(*soffice));
  }
  if (odafc) {
    spec.read_only_paths.push_back(detect::odafc_root(*odafc));
    spec.exec_paths.push_back(detect::odafc_root(*odafc));
  }
  // The session folder is listed read-only above; these three are the only places listed for
  // writing.
  spec.read_write_paths = {session.uploads, session.outputs, session.tmp};
  // The moves come last because the check for exec_paths above still reads inv->program.
  spec.program = std::move(inv->program);
  spec.args = std::move(inv->args);
  spec.env = std::move(inv->env);
  spec.cwd = std::move(cwd);
  spec.memory_limit = kMemoryLimit;
  spec.max_processes = kMaxProcesses;
  return spec;
}

namespace detect {

bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> detect_soffice() {
  // An override is final: when it is set but empty, the result is none and the system's places are
  // not tried.
  if (auto o = test_override("AMBREL_TEST_SOFFICE")) return *o;
  for (const char* candidate : {"/usr/bin/soffice", "/usr/lib/libreoffice/program/soffice"}) {
    if (is_file(candidate)) return fs::path(candidate);
  }
  return std::nullopt;
}

// Existence is not checked here, and an empty path means no converter, so callers test for both
// before using it.
fs::path odafc_program() {
  if (auto o = test_override("AMBREL_TEST_ODAFC")) return o->value_or(fs::path());
  return "/usr/bin/ODAFileConverter";
}

namespace {
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  // A path that cannot be resolved, for example because it does not exist, is used as given.
  return ec ? p : c;
}
fs::path containing(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : p; }
}  // namespace

fs::path soffice_root(const fs::path& program) {
  // Links must be resolved first. If /usr/bin/soffice links to
  // /usr/lib/libreoffice/program/soffice, the folder is "program" and the result is
  // /usr/lib/libreoffice; unresolved, it would be /usr/bin, without LibreOffice's own files.
  const fs::path folder = containing(resolved(program));
  if (base::ascii_iequals(folder.filename().string(), "program") && folder.has_parent_path() &&
      folder.parent_path() != folder) {
    return folder.parent_path();
  }
  return folder;
}

fs::path odafc_root(const fs::path& program) { return containing(resolved(program)); }

}  // namespace detect

}  // namespace doc_runtime::local
