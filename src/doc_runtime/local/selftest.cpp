/*
 * Tests an installed component by running small jobs in the sandbox and keeps the verdict in
 * selftest.json, from which later runs learn which office tools they may use. The full test
 * imports the Python modules, converts a text file to PDF and, if Python passed, a DXF to DWG. The
 * recheck repeats the converter part and patches the two converter fields of an existing record.
 * Both work in one fixed folder under the runtime root, which is emptied before the checks, and
 * therefore hold the same lock throughout. In the full test a failed check becomes a line of text
 * in the result, not an error.
 */
#include "doc_runtime/local/internal/selftest.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "base/private_files.h"
#include "base/remove_tree.h"
#include "base/utf8.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/local/internal/execute.h"

namespace doc_runtime::local {
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

constexpr const char* kModules =
    "docx, openpyxl, pptx, reportlab, pypdf, pdfplumber, lxml, PIL, matplotlib, defusedxml, pandas";

// Gets the input folder and the DWG path as arguments and the converter's path from ZORV_ODAFC,
// which env::invocation sets when a converter is passed. It draws one line, saves it as DXF and
// has ezdxf call the converter. An uncaught exception ends Python with a non-zero exit code and a
// traceback on stderr, which then shows up in the failure text.
constexpr const char* kOdafcScript = R"(import os
import sys
import ezdxf
from ezdxf.addons import odafc

exe = os.environ["ZORV_ODAFC"]
ezdxf.options.set("odafc-addon", "win_exec_path", exe)
ezdxf.options.set("odafc-addon", "unix_exec_path", exe)
# ezdxf finds the converter by name on PATH and reads DISPLAY.
os.environ["PATH"] = os.path.dirname(exe) + os.pathsep + os.environ.get("PATH", "")
os.environ.setdefault("DISPLAY", "")
in_dir = sys.argv[1]
out_path = sys.argv[2]
doc = ezdxf.new("R2018")
doc.modelspace().add_line((0, 0), (100, 100))
src = os.path.join(in_dir, "selftest.dxf")
doc.saveas(src)
odafc.convert(src, out_path, version="R2018", audit=False, replace=True)
)";

// The test folder has a fixed name, so without this lock one test would delete the folder another
// is working in. It also keeps the recheck's read, change and write of the record together.
std::mutex& selftest_lock() {
  static std::mutex m;
  return m;
}

// An exit code of 0 does not prove that a converter wrote anything, so a check also asks for a
// regular file with content.
bool non_empty_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::string exit_text(const std::optional<std::int32_t>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::string text_of(const fs::path& p) { return base::utf8_lossy(p.string()); }

std::expected<void, std::string> write_text(const fs::path& p, std::string_view text) {
  auto st = base::write_file_atomically(p, text);
  if (!st) return std::unexpected(st.error().error.text());
  return {};
}

// A failure is ignored here: the next selftest_session deletes the folder first and reports the
// error if that still does not work.
void remove_session(const fs::path& root) { (void)base::remove_tree(root / "selftest-session"); }

void write_record(const fs::path& root, const Component& component, const SelfTest& t) {
  // Starting from the old document keeps the keys beside "local". A missing record, or one that is
  // not an object, is replaced by a new object.
  nlohmann::json doc = nlohmann::json::object();
  if (auto old = read_selftest_json(root); old && old->is_object()) doc = std::move(*old);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const auto path_or_null = [](const std::optional<fs::path>& p) {
    return p ? nlohmann::json(text_of(*p)) : nlohmann::json(nullptr);
  };
  // Replaces "local" as a whole, so nothing of an earlier test remains in it. recorded_tools reads
  // these key names, so both places must change together. A clock set before 1970 gives 0 instead
  // of wrapping to a huge unsigned number.
  doc["local"] = {{"at", ms < 0 ? 0ULL : static_cast<unsigned long long>(ms)},
                  {"detail", t.detail},
                  {"odafcOk", t.odafc_ok},
                  {"odafcPath", path_or_null(t.odafc_path)},
                  {"pythonOk", t.python_ok},
                  {"sofficeOk", t.soffice_ok},
                  {"sofficePath", path_or_null(t.soffice_path)},
                  {"version", component.version}};
  // The caller still gets its result when the record cannot be stored, so this is logged and not
  // returned.
  if (auto st = write_selftest_json(root / kSelfTestFile, doc); !st) {
    std::fprintf(stderr, "[doc_runtime] selftest.json nicht geschrieben: %s\n", st.error().message.c_str());
  }
}

}  // namespace

std::string stderr_tail(std::string_view text) {
  text = base::trim_unicode_white_space_end(text);
  if (text.size() <= 600) return std::string(text);
  // The cut can land inside a UTF-8 character. Continuation bytes have the form 10xxxxxx and are
  // skipped: if the cut hits the second byte of C3 A4, A4 & C0 is 80 and the text starts one byte
  // later. Valid text therefore loses at most three more bytes.
  std::size_t from = text.size() - 600;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return std::string(text.substr(from));
}

// Takes no lock itself; selftest_in and recheck_odafc_in hold selftest_lock around it, since it
// deletes whatever is in the folder.
std::expected<paths::SessionPaths, DocRuntimeError> selftest_session(const fs::path& root) {
  if (!sandbox_available()) return std::unexpected(sandbox_unavailable_error());
  const fs::path dir = root / "selftest-session";
  // Leftovers must go first: a selftest.pdf or selftest.dwg from an earlier test would make a
  // conversion that wrote nothing look successful.
  if (auto st = base::remove_tree(dir); !st) {
    return std::unexpected(DocRuntimeError{DocErrorCode::IoError, "Testordner nicht löschbar: " + st.error().text()});
  }
  paths::SessionPaths s{dir, dir / "uploads", dir / "outputs", dir / "tmp", dir / "skills"};
  for (const auto* p : {&s.uploads, &s.outputs, &s.tmp, &s.skills}) {
    if (auto st = base::create_dirs(*p, 0777); !st) {
      return std::unexpected(DocRuntimeError{DocErrorCode::IoError, "Testordner nicht anlegbar: " + st.error()});
    }
  }
  return s;
}

std::optional<std::string> selftest_odafc(const Component& component, const paths::SessionPaths& session,
                                          const fs::path& odafc, const fs::path& helper) {
  // The input and the script lie in tmp and the DWG in outputs because build_spec lists these
  // folders as writable, while the session folder itself is listed read-only.
  const fs::path in = session.tmp / "odafc-in";
  if (auto st = base::create_dirs(in, 0777); !st) return st.error();
  const fs::path script = session.tmp / "odafc_selftest.py";
  if (auto st = write_text(script, kOdafcScript); !st) return st.error();
  const fs::path dwg = session.outputs / "selftest.dwg";
  auto spec = build_spec(component, session, Program::Python, {text_of(script), text_of(in), text_of(dwg)}, session.tmp,
                         std::nullopt, odafc);
  if (!spec) return spec.error().message;
  auto out = execute(*spec, seconds(120), std::nullopt, helper);
  if (!out) return out.error().message;
  const bool dwg_ok = non_empty_file(dwg);
  if (out->exit_code == 0 && dwg_ok) return std::nullopt;
  // A failed conversion reads, for example, "exit Some(1), timeout false, dwg false: " followed by
  // the end of stderr.
  return fmt::format("exit {}, timeout {}, dwg {}: {}", exit_text(out->exit_code), out->timed_out, dwg_ok,
                     stderr_tail(out->stderr_text));
}

std::expected<void, DocRuntimeError> write_selftest_json(const fs::path& target, const nlohmann::json& value) {
  if (auto st = base::create_dirs(target.parent_path(), 0777); !st) {
    return std::unexpected(DocRuntimeError{DocErrorCode::IoError, "Ordner nicht anlegbar: " + st.error()});
  }
  std::string bytes;
  try {
    // dump would throw on a string that is not valid UTF-8; the replace handler writes U+FFFD
    // instead, so one odd byte in the failure text does not cost the whole record.
    bytes = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(DocRuntimeError{DocErrorCode::IoError, e.what()});
  }
  // The one atomic writer: a temporary beside the record, then a rename over it.
  if (auto st = write_text(target, bytes); !st) {
    return std::unexpected(DocRuntimeError{DocErrorCode::IoError, "selftest.json nicht schreibbar: " + st.error()});
  }
  return {};
}

SelfTest selftest_in(const fs::path& root, const Component& component, const fs::path& helper) {
  std::lock_guard lock(selftest_lock());
  SelfTest t;
  auto session = selftest_session(root);
  if (!session) {
    t.detail = session.error().message;
    // A test that could not start is recorded too, with every flag false. This also withdraws the
    // tools that an earlier pass had made available.
    write_record(root, component, t);
    return t;
  }
  std::vector<std::string> lines;
  auto py = build_spec(component, *session, Program::Python,
                       {"-c", fmt::format("import {}; print('zorv-selftest-ok')", kModules)}, session->dir,
                       std::nullopt, std::nullopt);
  if (!py) {
    t.detail = py.error().message;
    write_record(root, component, t);
    return t;
  }
  // The marker is printed after the imports, so a single missing module leaves it out. Without a
  // cancel context the check ends with the program, the time-out or a limit.
  if (auto out = execute(*py, seconds(90), std::nullopt, helper); !out) {
    lines.push_back("python: " + out.error().message);
  } else if (out->exit_code == 0 && out->stdout_text.find("zorv-selftest-ok") != std::string::npos) {
    t.python_ok = true;
  } else {
    lines.push_back(fmt::format("python: exit {}, timeout {}: {}", exit_text(out->exit_code), out->timed_out,
                                stderr_tail(out->stderr_text)));
  }

  // The path is kept even when the check below fails; recorded_tools hands it out only together
  // with sofficeOk. Finding no LibreOffice adds no failure line and leaves soffice_ok false.
  t.soffice_path = detect::detect_soffice();
  if (t.soffice_path) {
    // Any line added after this point means that this check failed. If Python already left one
    // line, before is 1, and a size still at 1 afterwards counts as a pass.
    const std::size_t before = lines.size();
    const fs::path txt = session->tmp / "selftest.txt";
    if (auto st = write_text(txt, "Ambrel"); !st) {
      lines.push_back("soffice: " + st.error());
    } else {
      // The detected path is passed directly, because recorded_tools would give only what an
      // earlier test had already passed.
      auto spec = build_spec(component, *session, Program::Soffice,
                             {"--convert-to", "pdf", "--outdir", text_of(session->outputs), text_of(txt)}, session->tmp,
                             t.soffice_path, std::nullopt);
      // Wrapping the spec's error in execute's result type sends both kinds of failure through the
      // one branch below.
      auto out = spec ? execute(*spec, seconds(120), std::nullopt, helper)
                      : std::expected<run::RunOutput, DocRuntimeError>(std::unexpected(spec.error()));
      if (!out) {
        lines.push_back("soffice: " + out.error().message);
      } else {
        // LibreOffice names the result after the input, so selftest.txt becomes selftest.pdf in
        // the output folder.
        const bool pdf = non_empty_file(session->outputs / "selftest.pdf");
        if (out->exit_code != 0 || !pdf) {
          lines.push_back(fmt::format("soffice: exit {}, timeout {}, pdf {}: {}", exit_text(out->exit_code),
                                      out->timed_out, pdf, stderr_tail(out->stderr_text)));
        }
      }
    }
    t.soffice_ok = lines.size() == before;
  }

  const fs::path converter = detect::odafc_program();
  if (!converter.empty() && detect::is_file(converter)) {
    t.odafc_path = converter;
    // The converter check is a Python script using ezdxf, so it would tell nothing about the
    // converter when Python itself failed. The path is then still recorded, with odafcOk false.
    if (t.python_ok) {
      auto failure = selftest_odafc(component, *session, converter, helper);
      if (failure) lines.push_back("odafc: " + *failure);
      t.odafc_ok = !failure;
    }
  }
  remove_session(root);
  for (std::size_t i = 0; i < lines.size(); ++i) t.detail += (i ? "\n" : "") + lines[i];
  write_record(root, component, t);
  return t;
}

std::expected<bool, DocRuntimeError> recheck_odafc_in(const fs::path& root, const Component& component,
                                                      const fs::path& helper) {
  std::lock_guard lock(selftest_lock());
  auto session = selftest_session(root);
  if (!session) return std::unexpected(session.error());
  const fs::path converter = detect::odafc_program();
  const bool present = !converter.empty() && detect::is_file(converter);
  bool ok = false;
  if (present) {
    auto failure = selftest_odafc(component, *session, converter, helper);
    // The reason goes to stderr alone; the caller gets false, which is a normal result and not an
    // error.
    if (failure) std::fprintf(stderr, "[doc_runtime] odafc recheck: %s\n", failure->c_str());
    ok = !failure;
  }
  remove_session(root);
  auto doc = read_selftest_json(root);
  if (!doc)
    return std::unexpected(
        DocRuntimeError{DocErrorCode::NotInstalled, "Kein Selbsttest der lokalen Umgebung gefunden."});
  auto local = doc->is_object() ? doc->find("local") : doc->end();
  // contains comes before the operator[] calls, which on a non-const object would insert a missing
  // "version" as null. A recheck never creates a record: without one for this version its verdict
  // is not stored.
  if (!doc->is_object() || local == doc->end() || !local->is_object() || !local->contains("version") ||
      !(*local)["version"].is_string() || (*local)["version"].get<std::string>() != component.version) {
    return std::unexpected(
        DocRuntimeError{DocErrorCode::NotInstalled, "Kein Selbsttest der installierten Version gefunden."});
  }
  (*local)["odafcOk"] = ok;
  (*local)["odafcPath"] = present ? nlohmann::json(text_of(converter)) : nlohmann::json(nullptr);
  if (auto st = write_selftest_json(root / kSelfTestFile, *doc); !st) return std::unexpected(st.error());
  return ok;
}

SelfTest selftest(const framework::App& app, const install::InstalledLocal& installed) {
  auto root = paths::root_dir(app);
  if (!root) {
    std::fprintf(stderr, "[doc_runtime] selftest.json nicht geschrieben: %s\n", root.error().message.c_str());
    // Without a root there is no place for a record, so the error text is returned as the detail
    // with every flag false.
    return {.detail = root.error().message};
  }
  return selftest_in(*root, component_of(installed));
}

std::expected<bool, DocRuntimeError> recheck_odafc(const framework::App& app,
                                                   const install::InstalledLocal& installed) {
  auto root = paths::root_dir(app);
  if (!root) return std::unexpected(root.error());
  return recheck_odafc_in(*root, component_of(installed));
}

}  // namespace doc_runtime::local
