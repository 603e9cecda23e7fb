// The local self-test and the converter recheck, run for real in the sandbox: a stand-in
// interpreter where the Python libraries are not the point, Debian's python3 with ezdxf and a
// stand-in converter for the DWG check, and Debian's LibreOffice where it is installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/temp_home.h"
#include "doc_runtime/local/internal/selftest.h"
#include "doc_runtime/local/internal/spec.h"
#include "doc_runtime/run/internal/run.h"

namespace doc_runtime::local {
namespace {
namespace fs = std::filesystem;

const fs::path kHelper = AMBREL_DOC_SANDBOX_HELPER;

void require_sandbox() {
  if (!sandbox_available() || std::system("/usr/bin/bwrap --unshare-all --ro-bind /usr /usr --symlink usr/lib64 "
                                          "/lib64 --symlink usr/lib /lib --proc /proc --dev /dev /usr/bin/true "
                                          ">/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "skipped: bubblewrap cannot make its sandbox here\n");
    std::_Exit(77);
  }
}

void write_exec(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

nlohmann::json record(const fs::path& root) {
  std::ifstream in(root / "selftest.json");
  return nlohmann::json::parse(in);
}

// Unsets or sets an environment variable for one test (tests here run one per process).
void set_env(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

struct Root {
  base::TempDir tmp;
  fs::path root = fs::canonical(tmp.path()) / "doc-runtime";
  Component python{"7.1", root / "local/7.1", root / "local/7.1/bin/python3"};
  Root() {
    require_sandbox();
    fs::create_directories(python.dir / "bin");
  }
  void debian_python() const { fs::create_symlink("/usr/bin/python3", python.entry); }
};

TEST(LocalSelfTest, PassingPythonWithoutToolsWritesTheSortedRecordAndKeepsOtherMembers) {
  Root r;
  set_env("AMBREL_TEST_SOFFICE", "");
  set_env("AMBREL_TEST_ODAFC", "");
  // A stand-in interpreter: checks the fixed arguments and the import line it is given.
  write_exec(r.python.entry,
             "#!/bin/sh\n[ \"$1 $2 $3\" = '-E -s -c' ] || exit 9\n"
             "case \"$4\" in 'import docx, openpyxl, pptx, reportlab, pypdf, pdfplumber, lxml, PIL, matplotlib, "
             "defusedxml, pandas; print('\"'zorv-selftest-ok'\"')') echo zorv-selftest-ok;; *) exit 8;; esac\n");
  fs::create_directories(r.root);
  std::ofstream(r.root / "selftest.json") << R"({"vm":{"x":1},"local":{"old":true}})";
  const auto t = selftest_in(r.root, r.python, kHelper);
  EXPECT_TRUE(t.python_ok) << t.detail;
  EXPECT_FALSE(t.soffice_ok);
  EXPECT_FALSE(t.odafc_ok);
  EXPECT_EQ(t.detail, "");
  const auto j = record(r.root);
  EXPECT_EQ(j["vm"], (nlohmann::json{{"x", 1}}));
  const auto& local = j["local"];
  EXPECT_FALSE(local.contains("old"));
  EXPECT_EQ(local["version"], "7.1");
  EXPECT_EQ(local["pythonOk"], true);
  EXPECT_TRUE(local["sofficePath"].is_null());
  EXPECT_TRUE(local["odafcPath"].is_null());
  EXPECT_GT(local["at"].get<std::uint64_t>(), 1'700'000'000'000ULL);
  std::ifstream in(r.root / "selftest.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, j.dump(2));  // two-space indentation, keys sorted, no final line feed
  EXPECT_FALSE(fs::exists(r.root / "selftest-session"));
}

TEST(LocalSelfTest, FailedImportsGiveTheTemplateLineAndSkipTheConverter) {
  Root r;
  // Prints the marker but fails, then the other way round.
  write_exec(r.python.entry, "#!/bin/sh\necho zorv-selftest-ok\necho 'Traceback: boom   ' >&2\nexit 3\n");
  write_exec(r.root / "oda/ODAFileConverter", "#!/bin/sh\nexit 0\n");
  set_env("AMBREL_TEST_SOFFICE", "");
  set_env("AMBREL_TEST_ODAFC", (r.root / "oda/ODAFileConverter").c_str());
  auto t = selftest_in(r.root, r.python, kHelper);
  EXPECT_FALSE(t.python_ok);
  EXPECT_EQ(t.detail, "python: exit Some(3), timeout false: Traceback: boom");
  EXPECT_EQ(t.odafc_path, r.root / "oda/ODAFileConverter");  // present although not checked
  EXPECT_FALSE(t.odafc_ok);
  EXPECT_EQ(record(r.root)["local"]["odafcPath"], (r.root / "oda/ODAFileConverter").string());

  write_exec(r.python.entry, "#!/bin/sh\nexit 0\n");
  t = selftest_in(r.root, r.python, kHelper);
  EXPECT_FALSE(t.python_ok);
  EXPECT_EQ(t.detail, "python: exit Some(0), timeout false: ");
}

TEST(LocalSelfTest, StderrTailIsTrimmedAndCutAtACharacter) {
  EXPECT_EQ(stderr_tail("abc \n\n "), "abc");
  const std::string long_text = std::string(1999, 'a') + "\xc3\xbc";  // 2,001 bytes, ends in ü
  const auto tail = stderr_tail(long_text);
  EXPECT_EQ(tail.size(), 600U);
  EXPECT_TRUE(tail.ends_with("\xc3\xbc"));
  std::string split = "\xc3\xbc" + std::string(599, 'b');  // a cut 600 back falls inside the ü
  EXPECT_EQ(stderr_tail("x" + split), std::string(599, 'b'));
}

TEST(LocalSelfTest, RecheckWithAStandInConverterAndDebiansEzdxf) {
  Root r;
  if (std::system("/usr/bin/python3 -c 'import ezdxf' 2>/dev/null") != 0) {
    std::fprintf(stderr, "skipped: python3-ezdxf is not installed\n");
    std::_Exit(77);
  }
  r.debian_python();
  // The converter's command line: in-folder out-folder version type recurse audit filter.
  write_exec(r.root / "oda/ODAFileConverter",
             "#!/bin/sh\n[ \"$3 $4\" = 'ACAD2018 DWG' ] || exit 4\nf=\"$7\"\ncp \"$1/$f\" \"$2/${f%.dxf}.dwg\"\n");
  set_env("AMBREL_TEST_ODAFC", (r.root / "oda/ODAFileConverter").c_str());

  // No record yet, then one of another version: refused after the attempt.
  auto none = recheck_odafc_in(r.root, r.python, kHelper);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, DocErrorCode::NotInstalled);
  EXPECT_EQ(none.error().message, "Kein Selbsttest der lokalen Umgebung gefunden.");
  std::ofstream(r.root / "selftest.json") << R"({"local":{"version":"7.0","odafcOk":false}})";
  auto other = recheck_odafc_in(r.root, r.python, kHelper);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "Kein Selbsttest der installierten Version gefunden.");

  std::ofstream(r.root / "selftest.json")
      << R"({"local":{"at":123,"detail":"d","odafcOk":false,"odafcPath":null,"pythonOk":true,"sofficeOk":false,)"
         R"("sofficePath":null,"version":"7.1"}})";
  auto ok = recheck_odafc_in(r.root, r.python, kHelper);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(*ok);
  auto local = record(r.root)["local"];
  EXPECT_EQ(local["odafcOk"], true);
  EXPECT_EQ(local["odafcPath"], (r.root / "oda/ODAFileConverter").string());
  EXPECT_EQ(local["at"], 123);
  EXPECT_EQ(local["detail"], "d");

  // A converter that writes nothing fails the check; a missing one records null.
  write_exec(r.root / "oda/ODAFileConverter", "#!/bin/sh\nexit 0\n");
  ok = recheck_odafc_in(r.root, r.python, kHelper);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);
  fs::remove(r.root / "oda/ODAFileConverter");
  ok = recheck_odafc_in(r.root, r.python, kHelper);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);
  EXPECT_TRUE(record(r.root)["local"]["odafcPath"].is_null());
}

TEST(LocalSelfTest, LibreOfficeConvertsInTheSandbox) {
  Root r;
  if (!fs::exists("/usr/bin/soffice")) {
    std::fprintf(stderr, "skipped: LibreOffice is not installed\n");
    std::_Exit(77);
  }
  write_exec(r.python.entry, "#!/bin/sh\necho zorv-selftest-ok\n");
  set_env("AMBREL_TEST_SOFFICE", "/usr/bin/soffice");
  set_env("AMBREL_TEST_ODAFC", "");
  const auto t = selftest_in(r.root, r.python, kHelper);
  EXPECT_TRUE(t.soffice_ok) << t.detail;
  EXPECT_EQ(t.soffice_path, fs::path("/usr/bin/soffice"));
  EXPECT_EQ(record(r.root)["local"]["sofficeOk"], true);
}

}  // namespace
}  // namespace doc_runtime::local
