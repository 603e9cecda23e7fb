// The start description of a local run and the sandbox arguments made from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/temp_home.h"
#include "doc_runtime/local/internal/spec.h"
#include "platform/sandbox/sandbox.h"

namespace doc_runtime::local {
namespace {
namespace fs = std::filesystem;
using platform::sandbox::Access;
using platform::sandbox::Place;

// Members are built in declaration order, so root exists before component and session derive their
// paths from it. root is canonical because the tests compare paths by exact equality, and a temp
// folder reached through a symlink would otherwise be spelled differently from a resolved path.
struct Fixture {
  base::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  Component component{"1.0", root / "local/1.0", root / "local/1.0/bin/python3"};
  paths::SessionPaths session{root / "s", root / "s/uploads", root / "s/outputs", root / "s/tmp", root / "s/skills"};
  Fixture() {
    // The session's own folder comes into being as the parent of these four. Nothing is made below
    // tmp, so a test can tell which folders build_spec adds there.
    for (const auto& p : {component.dir / "bin", session.uploads, session.outputs, session.tmp, session.skills}) {
      fs::create_directories(p);
    }
    // An empty file is enough: these tests compare the entry's path and never run it.
    std::ofstream(component.entry) << "";
  }
};

std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> out;
  for (const auto& [n, v] : env) out.push_back(n);
  return out;
}

// Gives the first match. The marker for a missing name keeps an absent variable distinct from one
// that is set to an empty string.
std::string value(const std::vector<std::pair<std::string, std::string>>& env, std::string_view name) {
  for (const auto& [n, v] : env) {
    if (n == name) return v;
  }
  return "<absent>";
}

// Compares the whole ordered list of names, so one extra variable fails the test just as a missing
// one does.
TEST(LocalSpec, EnvironmentHasExactlyTheListedVariablesInOrder) {
  Fixture f;
  const fs::path soffice = f.root / "lo/program/soffice";
  const fs::path odafc = f.root / "oda/ODAFileConverter";
  const std::vector<std::string> base = {"PATH",
                                         "TMPDIR",
                                         "TEMP",
                                         "TMP",
                                         "LANG",
                                         "PYTHONDONTWRITEBYTECODE",
                                         "PYTHONNOUSERSITE",
                                         "PYTHONUTF8",
                                         "MPLCONFIGDIR",
                                         "ZORV_SESSION_DIR",
                                         "ZORV_SKILLS_DIR",
                                         "ZORV_UPLOADS_DIR",
                                         "ZORV_OUTPUTS_DIR",
                                         "PDF_OUTPUT_DIR",
                                         "HOME"};
  // tail holds the names expected after the base list; path is the full expected PATH.
  struct Case {
    std::optional<fs::path> soffice, odafc;
    std::vector<std::string> tail;
    std::string path;
  };
  const std::string py_dir = (f.component.dir / "bin").string();
  // A known soffice puts its folder between Python's and the system's, as in
  // <bin>:<root>/lo/program:/usr/bin:/bin. A known odafc leaves PATH alone and adds three
  // variables instead. Neither tool file is created here, so invocation has to accept paths that
  // do not exist.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {}, py_dir + ":/usr/bin:/bin"},
      {std::nullopt, odafc, {"ZORV_ODAFC", "QT_QPA_PLATFORM", "QT_LOGGING_RULES"}, py_dir + ":/usr/bin:/bin"},
      {soffice,
       odafc,
       {"ZORV_SOFFICE", "ZORV_ODAFC", "QT_QPA_PLATFORM", "QT_LOGGING_RULES"},
       py_dir + ":" + soffice.parent_path().string() + ":/usr/bin:/bin"},
  };
  for (const auto& c : cases) {
    auto inv = env::invocation(f.component, f.session, Program::Python, {"-c", "pass"}, c.soffice, c.odafc);
    // Must be an ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(inv) << inv.error().message;
    auto want = base;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(names(inv->env), want);
    EXPECT_EQ(value(inv->env, "PATH"), c.path);
    EXPECT_EQ(value(inv->env, "HOME"), (f.session.tmp / "home").string());
    EXPECT_EQ(value(inv->env, "MPLCONFIGDIR"), (f.session.tmp / "mpl").string());
    // Compared with each other rather than with a path: both names have to lead to the same
    // folder.
    EXPECT_EQ(value(inv->env, "PDF_OUTPUT_DIR"), value(inv->env, "ZORV_OUTPUTS_DIR"));
    EXPECT_EQ(inv->program, f.component.entry);
    // The two switches have to stand before the caller's arguments, because Python hands whatever
    // follows the code of -c to that code as its own arguments.
    EXPECT_EQ(inv->args, (std::vector<std::string>{"-E", "-s", "-c", "pass"}));
  }
}

TEST(LocalSpec, ProgramsOtherThanPythonAndSofficeAreRefusedAfterTmpIsPrepared) {
  Fixture f;
  auto bash =
      build_spec(f.component, f.session, Program::Bash, {"-c", "true"}, f.session.dir, std::nullopt, std::nullopt);
  ASSERT_FALSE(bash);
  EXPECT_EQ(bash.error().code, DocErrorCode::ProgramNotAllowed);
  EXPECT_EQ(bash.error().message, "Dieses Programm ist in der lokalen Umgebung nicht erlaubt.");
  // These exist although the call failed, which pins the order inside build_spec: tmp is prepared
  // before the program is judged. The LibreOffice profile folder is made even when the program is
  // bash.
  for (const char* d : {"home", "mpl", "lo-profile"}) EXPECT_TRUE(fs::is_directory(f.session.tmp / d)) << d;

  // Soffice is a permitted program, so a missing path gives its own error code rather than
  // ProgramNotAllowed.
  auto soffice = build_spec(f.component, f.session, Program::Soffice, {}, f.session.dir, std::nullopt, std::nullopt);
  ASSERT_FALSE(soffice);
  EXPECT_EQ(soffice.error().code, DocErrorCode::SofficeUnavailable);
}

TEST(LocalSpec, PreparingTmpFailsWhenAFileHoldsItsPlace) {
  Fixture f;
  // A regular file with the name of a needed folder makes creating that folder fail, whatever
  // rights the test runs with.
  std::ofstream(f.session.tmp / "mpl") << "x";
  auto spec = build_spec(f.component, f.session, Program::Python, {}, f.session.dir, std::nullopt, std::nullopt);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().code, DocErrorCode::IoError);
  // Only the start is compared. The text after the colon is left open, and the assertion prints
  // the full message when it fails.
  EXPECT_TRUE(
      spec.error().message.starts_with("Arbeitsordner " + (f.session.tmp / "mpl").string() + " nicht anlegbar: "))
      << spec.error().message;
}

TEST(LocalSpec, SofficeProfileUrlEncodesEveryByteButTheSafeOnes) {
  EXPECT_EQ(env::file_url("/a b/ü:x-y_z.~/p"), "file:///a%20b/%C3%BC:x-y_z.~/p");
  EXPECT_EQ(env::file_url("rel"), "file:///rel");
  EXPECT_EQ(env::file_url(""), "file:///");
  EXPECT_EQ(env::file_url("/(q)'\""), "file:///%28q%29%27%22");

  Fixture f;
  auto inv = env::invocation(f.component, f.session, Program::Soffice, {"--convert-to", "pdf"},
                             fs::path("/opt/lo/program/soffice"), std::nullopt);
  ASSERT_TRUE(inv);
  // The fixed switches and the profile come first, the caller's arguments last. The profile lies
  // below the session's tmp, so sessions do not share one; its path passes through file_url
  // because LibreOffice expects a URL here.
  EXPECT_EQ(inv->args,
            (std::vector<std::string>{"--headless", "--norestore",
                                      "-env:UserInstallation=" + env::file_url((f.session.tmp / "lo-profile").string()),
                                      "--convert-to", "pdf"}));
}

TEST(LocalSpec, PathsAndLimits) {
  Fixture f;
  const fs::path lo = f.root / "libreoffice";
  // The capital P is deliberate input: the folder must be recognised as LibreOffice's program
  // folder whatever its case, which makes lo the root expected further down.
  fs::create_directories(lo / "Program");
  std::ofstream(lo / "Program/soffice") << "";
  fs::create_directories(f.root / "oda");
  std::ofstream(f.root / "oda/ODAFileConverter") << "";

  auto py = build_spec(f.component, f.session, Program::Python, {}, f.session.outputs, std::nullopt, std::nullopt);
  ASSERT_TRUE(py);
  // The session folder is listed as read-only although uploads, outputs and tmp inside it are
  // writable. This works only if the writable paths are applied after the read-only ones. The
  // vectors are compared whole, so their order counts as well.
  EXPECT_EQ(py->read_only_paths, (std::vector<fs::path>{f.component.dir, f.session.dir, f.session.skills}));
  EXPECT_EQ(py->exec_paths, (std::vector<fs::path>{f.component.dir}));
  EXPECT_EQ(py->read_write_paths, (std::vector<fs::path>{f.session.uploads, f.session.outputs, f.session.tmp}));
  // The folder passed in is taken over as it is; it need not be the session's top folder.
  EXPECT_EQ(py->cwd, f.session.outputs);
  EXPECT_EQ(py->memory_limit, 2'147'483'648ULL);
  EXPECT_EQ(py->max_processes, 64U);

  auto so = build_spec(f.component, f.session, Program::Soffice, {}, f.session.dir, lo / "Program/soffice",
                       f.root / "oda/ODAFileConverter");
  ASSERT_TRUE(so);
  // For soffice both the given file and its root become executable, while the converter
  // contributes just its folder. The read-only list below gets the two roots but not the single
  // file.
  EXPECT_EQ(so->exec_paths, (std::vector<fs::path>{f.component.dir, lo / "Program/soffice", lo, f.root / "oda"}));
  EXPECT_EQ(so->read_only_paths,
            (std::vector<fs::path>{f.component.dir, f.session.dir, f.session.skills, lo, f.root / "oda"}));
}

TEST(LocalSpec, ToolRoots) {
  base::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  // Upper case here and mixed case in the test above cover the case-blind match of the folder
  // name.
  fs::create_directories(root / "lo/PROGRAM");
  fs::create_directories(root / "plain");
  std::ofstream(root / "lo/PROGRAM/soffice") << "";
  std::ofstream(root / "plain/soffice") << "";
  fs::create_symlink(root / "lo/PROGRAM/soffice", root / "link");
  // A parent folder named "program" is stepped over, so lo/PROGRAM/soffice gives lo. With any
  // other parent, as in the next line, that parent itself is the root.
  EXPECT_EQ(detect::soffice_root(root / "lo/PROGRAM/soffice"), root / "lo");
  EXPECT_EQ(detect::soffice_root(root / "plain/soffice"), root / "plain");
  EXPECT_EQ(detect::soffice_root(root / "link"), root / "lo");                    // the link's target decides
  EXPECT_EQ(detect::soffice_root(root / "gone/program/soffice"), root / "gone");  // unresolved: as given
  // The converter has no such rule: its root is the file's own folder, even when that is called
  // PROGRAM.
  EXPECT_EQ(detect::odafc_root(root / "lo/PROGRAM/soffice"), root / "lo/PROGRAM");
  // A bare name has no parent folder, and the name itself comes back instead of an empty path.
  EXPECT_EQ(detect::soffice_root("soffice"), fs::path("soffice"));
}

TEST(SandboxArgs, OneListMakesMountsAndRules) {
  base::TempDir tmp;
  const fs::path r = fs::canonical(tmp.path());
  // s/uploads and missing are left out on purpose, so that the lists below name paths that do not
  // exist.
  for (const char* d : {"ver", "s/outputs", "s/tmp", "home/.fonts"}) fs::create_directories(r / d);
  fs::create_symlink(r / "ver", r / "ver-link");
  platform::sandbox::Launch l;
  l.program = r / "ver/python3";
  l.args = {"-c", "pass"};
  l.cwd = r / "s";
  l.env = {{"A", "1"}, {"B", "2"}};
  l.read_only = {r / "ver-link", r / "s", r / "missing"};
  l.read_write = {r / "s/outputs", r / "s/tmp", r / "s/uploads"};  // uploads is missing
  l.exec = {r / "ver"};
  const auto list = platform::sandbox::places(l, r / "home");
  // The link appears as its target, ver, and the two missing paths are gone. The executable folder
  // is listed for reading as well as for execution, and the repeated Read entry for ver is kept.
  // Fonts from the given home are added without being asked for. Reads come before writable
  // places, and execution comes last.
  EXPECT_EQ(list, (std::vector<Place>{{r / "ver", Access::Read},
                                      {r / "s", Access::Read},
                                      {r / "ver", Access::Read},
                                      {r / "home/.fonts", Access::Read},
                                      {r / "s/outputs", Access::ReadWrite},
                                      {r / "s/tmp", Access::ReadWrite},
                                      {r / "ver", Access::Execute}}));

  const auto args = platform::sandbox::bwrap_args(l, list, "/h/ambrel-doc-sandbox");
  // Finds seq as an unbroken run of arguments and gives its index, or args.size() when it does not
  // occur. An option is thereby checked together with its operands.
  const auto at = [&](std::vector<std::string> seq) {
    return std::search(args.begin(), args.end(), seq.begin(), seq.end()) - args.begin();
  };
  for (const auto& must : std::vector<std::vector<std::string>>{{"--unshare-all"},
                                                                {"--die-with-parent"},
                                                                {"--new-session"},
                                                                {"--cap-drop", "ALL"},
                                                                {"--clearenv"},
                                                                {"--ro-bind", "/usr", "/usr"},
                                                                {"--dev", "/dev"},
                                                                {"--proc", "/proc"},
                                                                {"--remount-ro", "/"},
                                                                {"--chdir", (r / "s").string()}}) {
    // An index below the size means the sequence was found.
    EXPECT_LT(at(must), static_cast<std::ptrdiff_t>(args.size())) << must.front();
  }
  // The session read-only first, its writable folders bound over it; nothing of /tmp.
  EXPECT_LT(at({"--ro-bind", (r / "s").string(), (r / "s").string()}),
            at({"--bind", (r / "s/outputs").string(), (r / "s/outputs").string()}));
  // Counts whole arguments only, so a test folder whose own path begins with /tmp does not disturb
  // the result.
  EXPECT_EQ(std::count(args.begin(), args.end(), "/tmp"), 0);
  EXPECT_EQ(std::count(args.begin(), args.end(), "/var/tmp"), 0);
  // LibreOffice's pipe folder: the session's tmp, bound a second time.
  l.pipe_tmp = r / "s/tmp";
  // A second list is built because args was made while pipe_tmp was still unset; the checks on
  // args below still refer to that first state.
  const auto soffice_args = platform::sandbox::bwrap_args(l, list, "/h/ambrel-doc-sandbox");
  const std::vector<std::string> pipe_bind = {"--bind", (r / "s/tmp").string(), "/var/tmp"};
  EXPECT_NE(std::search(soffice_args.begin(), soffice_args.end(), pipe_bind.begin(), pipe_bind.end()),
            soffice_args.end());
  // A missing source must not reach bwrap, because a plain bind of a path that does not exist
  // makes it fail at start.
  EXPECT_EQ(std::count(args.begin(), args.end(), (r / "s/uploads").string()), 0);
  EXPECT_EQ(std::count(args.begin(), args.end(), (r / "missing").string()), 0);

  // After the first "--": the helper with the same places, then the program.
  const auto dash = std::find(args.begin(), args.end(), "--");
  ASSERT_NE(dash, args.end());
  // The two ASSERTs guard the iterator arithmetic: the helper's name sits at dash + 1 and its own
  // arguments begin at dash + 2.
  ASSERT_EQ(*(dash + 1), platform::sandbox::kHelperInside);
  // A round trip: what bwrap_args wrote for the helper is read back by parse_helper_args and must
  // give the same places in the same order. Changing the format on one side alone breaks this.
  auto parsed = platform::sandbox::parse_helper_args(std::vector<std::string>(dash + 2, args.end()));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->places, list);
  // The name and value pairs arrive as single NAME=value strings.
  EXPECT_EQ(parsed->env, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(parsed->argv, (std::vector<std::string>{(r / "ver/python3").string(), "-c", "pass"}));
}

TEST(SandboxArgs, SofficeReadsTheSystemRegistryAndHelperArgumentsAreChecked) {
  platform::sandbox::Launch l;
  l.program = "/usr/lib/libreoffice/program/soffice";
  // With an empty home and no listed paths, an entry can come only from the program itself.
  const auto list = platform::sandbox::places(l, {});
  const bool has_etc = std::ranges::any_of(list, [](const Place& p) { return p.path == "/etc/libreoffice"; });
  // Compared with the real machine, so the test holds whether or not LibreOffice's configuration
  // is installed there.
  EXPECT_EQ(has_etc, fs::exists("/etc/libreoffice"));
  l.program = "/usr/bin/python3";
  EXPECT_TRUE(platform::sandbox::places(l, {}).empty());

  // In order: an option without its value, an unknown option, a relative path, no separator, no
  // program after the separator, a variable without an equals sign, and a variable with an empty
  // name.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--ro"},
                                                               {"--xx", "/a", "--", "p"},
                                                               {"--ro", "rel", "--", "p"},
                                                               {"--ro", "/a"},
                                                               {"--ro", "/a", "--"},
                                                               {"--env", "NOEQUALS", "--", "p"},
                                                               {"--env", "=v", "--", "p"}}) {
    EXPECT_FALSE(platform::sandbox::parse_helper_args(bad)) << bad.front();
  }
}

}  // namespace
}  // namespace doc_runtime::local
