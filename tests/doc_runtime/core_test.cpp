/*
 * Pins the text contracts of the document runtime: which ids may become folders, how errors and
 * sessions are written as JSON, and how command arguments are read. Most cases are tables that run
 * one function over many inputs and name the failing row. The argument tests send raw JSON through
 * an IpcInvocation and an ArgReader, the way a command call would arrive. Key order and error
 * strings are compared literally, so a renamed or reordered field fails here. The cases share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "doc_runtime/internal/error.h"
#include "doc_runtime/paths.h"
#include "doc_runtime/protocol/internal/id.h"
#include "doc_runtime/sessions/session.h"
#include "doc_runtime/sessions/skills.h"
#include "framework/args.h"

namespace doc_runtime {
namespace {

namespace fs = std::filesystem;

TEST(DocIdRule, Table) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The id becomes one folder name below the base, so separators and dots are refused, and letters
  // outside ASCII such as the two bytes of "ä" as well. 128 characters are the longest accepted
  // length; 129 fail.
  const Case cases[] = {
      {"", false},
      {"..", false},
      {"a/b", false},
      {"a b", false},
      {"a.b", false},
      {"\xc3\xa4", false},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"-", true},
      {"x", true},
      {"Az09_-", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doc_runtime::protocol::is_valid_id(c.id), c.valid) << c.id;
    // The same table runs through the path builder, which must refuse exactly the ids that the
    // rule refuses. Otherwise a caller that skips is_valid_id could get a path outside the base.
    auto p = paths::session_paths_in("/base", c.id);
    EXPECT_EQ(p.has_value(), c.valid) << c.id;
    if (!p) {
      // One code and one message serve all rejected ids, whatever the reason.
      EXPECT_EQ(p.error(),
                (DocRuntimeError{DocErrorCode::SessionInvalid, "Ungültige Dialog-ID für die Dokumentumgebung."}));
    }
  }
  auto p = paths::session_paths_in("/base", "conv");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->dir, "/base/conv");
  EXPECT_EQ(p->uploads, "/base/conv/uploads");
  EXPECT_EQ(p->outputs, "/base/conv/outputs");
  EXPECT_EQ(p->tmp, "/base/conv/tmp");
  EXPECT_EQ(p->skills, "/base/conv/skills");
}

TEST(DocErrors, ThirtyFourCodesWrittenAsStringsInOrder) {
  // A position in this list is the numeric value of the code: entry 0 is not_installed, entry 8 is
  // not_found. Inserting a code in the middle of the enum shifts all later ones, so the list has
  // to change at the same place.
  const char* expected[] = {"not_installed",
                            "unsupported",
                            "disabled",
                            "busy",
                            "session_invalid",
                            "path_outside_session",
                            "path_outside_scope",
                            "path_read_only",
                            "not_found",
                            "file_too_large",
                            "quota_exceeded",
                            "program_not_allowed",
                            "soffice_unavailable",
                            "timeout",
                            "cancelled",
                            "spawn_failed",
                            "sandbox_setup_failed",
                            "vm_start_failed",
                            "vm_unresponsive",
                            "vm_service_unavailable",
                            "hyperv_unavailable",
                            "protocol_mismatch",
                            "download_failed",
                            "not_published",
                            "checksum_mismatch",
                            "signature_invalid",
                            "manifest_incompatible",
                            "disk_space_insufficient",
                            "not_presented",
                            "edit_not_found",
                            "edit_ambiguous",
                            "extension_not_allowed",
                            "target_exists",
                            "io_error"};
  // Ties the list to the enum's count: a code added there without an entry here stops the build.
  static_assert(std::size(expected) == error::kDocErrorCodeCount);
  // Checks both directions, so no two codes can share a string and each string leads back to its
  // own code.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    auto code = static_cast<DocErrorCode>(i);
    EXPECT_EQ(error::code_string(code), expected[i]);
    EXPECT_EQ(error::code_from_string(expected[i]), code);
  }
  // The lookup respects case and gives nothing for unknown text instead of a default code.
  EXPECT_FALSE(error::code_from_string("IO_ERROR"));
}

TEST(DocErrors, JsonHasCodeThenMessage) {
  DocRuntimeError e{DocErrorCode::ProgramNotAllowed,
                    "bash gibt es nur in der Dokument-VM; lokal stehen python und soffice bereit."};
  EXPECT_EQ(
      e.json(),
      R"({"code":"program_not_allowed","message":"bash gibt es nur in der Dokument-VM; lokal stehen python und soffice bereit."})");
  // The context comes first, then ": " and the cause. For an errno the cause is the system's text
  // with the number, 13 for EACCES on Linux.
  auto io = DocRuntimeError::io("Sitzungsordner nicht anlegbar", base::IoError::from_errno(EACCES));
  EXPECT_EQ(io.code, DocErrorCode::IoError);
  EXPECT_EQ(io.message, "Sitzungsordner nicht anlegbar: Permission denied (os error 13)");
  // The cause may also be plain text. Its quotation marks must be escaped, or the JSON would
  // break.
  EXPECT_EQ(DocRuntimeError::io("x", "\"quoted\"").json(), R"({"code":"io_error","message":"x: \"quoted\""})");
}

TEST(DocPaths, ModelPathTable) {
  struct Case {
    std::string host;
    std::string text;
  };
  const Case cases[] = {
      {"/a/b", "/a/b"},
      {"/a/b\\c", "/a/b/c"},
      {"/bad\xff"
       "name",
       "/bad\xef\xbf\xbdname"},
      {"\\\\?\\", ""},
      {"\\\\?\\C:\\x", "C:/x"},
      {"\\\\?", "//?"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::model_path(fs::path(c.host)), c.text) << c.host;
}

TEST(DocPaths, RootNeedsADataFolder) {
  auto none = paths::root_dir_in("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, DocErrorCode::IoError);
  // Compares the beginning alone, because the cause after the colon is not fixed here.
  EXPECT_TRUE(none.error().message.starts_with("App-Datenverzeichnis nicht gefunden: ")) << none.error().message;
  EXPECT_EQ(*paths::root_dir_in("/data/app"), "/data/app/doc-runtime");
}

// Wraps raw JSON as the payload of a call. The command name is the same for all argument tests,
// including those that read skillScope or files.
framework::IpcInvocation call(std::string args) {
  framework::IpcInvocation inv;
  inv.name = "doc_runtime_session_ensure";
  inv.payload = framework::IpcPayload::json(std::move(args));
  return inv;
}

TEST(DocArgForms, RuntimeAndSkillScopeReadBothForms) {
  struct Case {
    std::string args;
    std::optional<session::RuntimeKind> kind;
    std::string error_part;
  };
  // A variant may come as a string or as an object with that one key and the value null. Names
  // respect case, and two keys or a value other than null are refused. error_part is a fragment
  // that the message must contain; it stays empty in the rows that succeed.
  const Case cases[] = {
      {R"({"runtime":"vm"})", session::RuntimeKind::Vm, ""},
      {R"({"runtime":{"vm":null}})", session::RuntimeKind::Vm, ""},
      {R"({"runtime":"local"})", session::RuntimeKind::Local, ""},
      {R"({"runtime":{"local":null}})", session::RuntimeKind::Local, ""},
      {R"({"runtime":"VM"})", std::nullopt, "unknown variant `VM`, expected `local` or `vm`"},
      {R"({"runtime":"Local"})", std::nullopt, "unknown variant `Local`"},
      {R"({"runtime":5})", std::nullopt, "invalid type"},
      {R"({"runtime":{"vm":null,"local":null}})", std::nullopt, "invalid args `runtime`"},
      {R"({"runtime":{"vm":1}})", std::nullopt, "invalid args `runtime`"},
      {R"({})", std::nullopt, "missing"},
  };
  for (const auto& c : cases) {
    auto inv = call(c.args);
    framework::ArgReader args(inv);
    auto kind = session::read_runtime(args);
    // Must be fatal: after a mismatch, the branches below would read a value or an expectation
    // that is not there.
    ASSERT_EQ(kind.has_value(), c.kind.has_value()) << c.args;
    if (kind) {
      EXPECT_EQ(*kind, *c.kind);
    } else {
      EXPECT_NE(kind.error().find(c.error_part), std::string::npos) << kind.error();
    }
  }
  {
    auto inv = call(R"({"skillScope":{"custom":null}})");
    EXPECT_EQ(*skills::read_skill_scope(framework::ArgReader(inv)), skills::SkillScope::Custom);
  }
  // The skill scope follows the same rule as the runtime: two keys, a number and a capitalised
  // name all fail.
  for (const char* bad :
       {R"({"skillScope":{"custom":null,"system":null}})", R"({"skillScope":1})", R"({"skillScope":"System"})"}) {
    auto inv = call(bad);
    EXPECT_FALSE(skills::read_skill_scope(framework::ArgReader(inv))) << bad;
  }
}

TEST(DocArgForms, SkillFilesAsObjectsOrPairs) {
  // The two forms may be mixed within one list. In the pair form the first element is the path and
  // the second the content.
  auto inv = call(R"({"files":[{"path":"a.md","content":"x"},["b/c.md","y"]]})");
  auto files = skills::read_skill_files(framework::ArgReader(inv));
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, "a.md");
  EXPECT_EQ((*files)[1].path, "b/c.md");
  EXPECT_EQ((*files)[1].content, "y");
  // One incomplete entry fails the whole list, in the object form as in the pair form, and a bare
  // string is not taken as a list of one.
  for (const char* bad : {R"({"files":[{"path":"a.md"}]})", R"({"files":[["a"]]})", R"({"files":"a"})"}) {
    auto bad_inv = call(bad);
    EXPECT_FALSE(skills::read_skill_files(framework::ArgReader(bad_inv))) << bad;
  }
}

TEST(DocSessionInfo, JsonKeysInOrder) {
  session::Session s;
  s.root = "/r/sessions/c";
  s.uploads = s.root / "uploads";
  s.outputs = s.root / "outputs";
  s.tmp = s.root / "tmp";
  s.skills_copy = s.root / "skills";
  // In the VM case skills is the shared folder and differs from the session's own copy. The copy's
  // path does not appear in the JSON.
  s.skills = "/r/skills";
  s.runtime = session::RuntimeKind::Vm;
  // The top-level paths are those of the host. modelPaths holds the fixed places where the same
  // folders appear inside the VM, so "/r/skills" is "/mnt/skills" there.
  EXPECT_EQ(
      s.info().json(),
      R"({"runtime":"vm","root":"/r/sessions/c","uploads":"/r/sessions/c/uploads","outputs":"/r/sessions/c/outputs",)"
      R"("tmp":"/r/sessions/c/tmp","skills":"/r/skills","modelPaths":{"skills":"/mnt/skills",)"
      R"("uploads":"/mnt/user-data/uploads","outputs":"/mnt/user-data/outputs","tmp":"/tmp"}})");
  // Without a VM there is no second view of the files: modelPaths repeats the host paths, and
  // skills now leads to the session's copy. Parsing into ordered_json keeps the key order, so the
  // dump still checks it.
  s.runtime = session::RuntimeKind::Local;
  s.skills = s.skills_copy;
  auto local = nlohmann::ordered_json::parse(s.info().json());
  EXPECT_EQ(
      local["modelPaths"].dump(),
      R"({"skills":"/r/sessions/c/skills","uploads":"/r/sessions/c/uploads","outputs":"/r/sessions/c/outputs","tmp":"/r/sessions/c/tmp"})");
}

}  // namespace
}  // namespace doc_runtime
