// The background-task output reader on real files below a temporary folder named by TMPDIR.
#include "agent_cli/task_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/temp_home.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// Three different answers: the file is missing, the path has the wrong shape or leads out of the
// allowed bases, or the path is right but what lies there cannot be read as a file.
constexpr const char* kGone = "Die Ausgabe dieser Aufgabe ist nicht mehr vorhanden.";
constexpr const char* kNotTaskOutput = "Diese Datei ist keine Ausgabe einer Hintergrundaufgabe.";
constexpr const char* kUnreadable = "Die Ausgabe dieser Aufgabe konnte nicht gelesen werden.";

class TaskOutput : public ::testing::Test {
 protected:
  // TMPDIR is set only after the folders exist, because the reader resolves it to a canonical
  // path. outside_ lies beside tmp_ and not below it.
  TaskOutput() : tmp_(dir_.path() / "tmp"), outside_(dir_.path() / "outside"), env_("TMPDIR") {
    fs::create_directories(tmp_);
    fs::create_directories(outside_);
    env_.set(tmp_.string());
  }
  fs::path task(std::string_view rest) const { return tmp_ / rest; }
  // Turns success into "ok", so that accepted and refused paths can be compared in the same way.
  std::string error_of(const fs::path& p) {
    auto read = agent_cli::read_task_output(p);
    return read ? std::string("ok") : read.error();
  }

  // dir_ must be declared before tmp_ and outside_, whose paths are built from it during
  // construction.
  base::TempDir dir_;
  fs::path tmp_, outside_;
  test_support::ScopedEnv env_;
};

// A file of exactly 65536 bytes is still whole; one byte more and it is cut. With 200000 bytes the
// tail starts at 134464 and the marker 'x' sits at 134463, so reading one byte too many would
// show. The size given back is that of the whole file, not of the tail, and an empty file is read
// without an error.
TEST_F(TaskOutput, TheTailIsTheLast64KiB) {
  const auto p = task("vizari-501/p/tasks/b3k9x.output");
  struct Case {
    std::size_t size;
    bool truncated;
  } cases[] = {{0, false}, {65536, false}, {65537, true}, {200000, true}};
  for (const auto& c : cases) {
    std::string bytes(c.size, 'a');
    // The guard keeps the index from wrapping around for the empty file.
    if (c.size) bytes[c.size - 1] = 'z';
    if (c.size > 65536) bytes[c.size - 65537] = 'x';  // the byte just before the tail
    write_file(p, bytes);
    auto read = agent_cli::read_task_output(p);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size, c.size);
    EXPECT_EQ(read->truncated, c.truncated);
    EXPECT_EQ(read->text, bytes.substr(c.size > 65536 ? c.size - 65536 : 0)) << c.size;
  }
  EXPECT_EQ(agent_cli::to_json(agent_cli::CliTaskOutput{"t", 1, false}), R"({"text":"t","size":1,"truncated":false})");
}

// The file has 2 + 65535 = 65537 bytes, so the tail begins with the second byte of the character.
// That lone byte becomes a three-byte replacement, and the text grows to 65538 bytes: the limit
// applies to the bytes read, not to the text returned.
TEST_F(TaskOutput, ACharacterCutAtTheStartOfTheTailBecomesAReplacement) {
  const auto p = task("vizari-1/tasks/a.output");
  std::string bytes = "\xC3\xA4" + std::string(65535, 'a');  // ä split: its lead byte falls outside
  write_file(p, bytes);
  auto read = agent_cli::read_task_output(p);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->text, "\xEF\xBF\xBD" + std::string(65535, 'a'));
}

// Below the base the path must begin with a "vizari-" folder and end in "tasks" and a name of 1 to
// 64 ASCII letters or digits with ".output". Any folders may lie between, but none between "tasks"
// and the file.
TEST_F(TaskOutput, OnlyTheTaskOutputShapeBelowATemporaryBaseIsRead) {
  struct Case {
    std::string rest;
    bool accepted;
  } cases[] = {
      {"vizari-501/tasks/b3k9x.output", true},
      {"vizari-501/p/tasks/b3k9x.output", true},
      {"vizari-501/p/q/tasks/B3k9X.output", true},
      {"vizari-501/tasks/" + std::string(64, 'a') + ".output", true},
      {"vizari-501/tasks/" + std::string(65, 'a') + ".output", false},
      {"vizari-501/tasks/b3_k9x.output", false},
      {"vizari-501/tasks/b3-k9x.output", false},
      {"vizari-501/tasks/.output", false},
      {"vizari-501/tasks/b3k9x.out", false},
      {"vizari-501/task/b3k9x.output", false},
      {"other-501/tasks/b3k9x.output", false},
      {"vizari-501/tasks/x/b3k9x.output", false},
  };
  for (const auto& c : cases) {
    // The file is written for the refused paths as well, so the refusal comes from the shape and
    // not from a missing file.
    write_file(task(c.rest), "out");
    EXPECT_EQ(error_of(task(c.rest)), c.accepted ? "ok" : kNotTaskOutput) << c.rest;
  }
  // The right shape is not enough when the file lies outside the bases.
  write_file(outside_ / "vizari-501/tasks/b3k9x.output", "out");
  EXPECT_EQ(error_of(outside_ / "vizari-501/tasks/b3k9x.output"), kNotTaskOutput);
  EXPECT_EQ(error_of(task("vizari-501/tasks/gone.output")), kGone);
}

// The link's own path has the right shape, but the check looks at the resolved target. Judging
// only the given path would hand out the content of any file a link points to.
TEST_F(TaskOutput, ALinkIsJudgedByWhereItLeads) {
  write_file(outside_ / "secret", "secret");
  fs::create_directories(task("vizari-501/tasks"));
  fs::create_symlink(outside_ / "secret", task("vizari-501/tasks/ln.output"));
  EXPECT_EQ(error_of(task("vizari-501/tasks/ln.output")), kNotTaskOutput);
  // A link that stays inside the base reads the file it names.
  write_file(task("vizari-501/tasks/real.output"), "real");
  fs::create_symlink(task("vizari-501/tasks/real.output"), task("vizari-501/tasks/alias.output"));
  EXPECT_EQ(agent_cli::read_task_output(task("vizari-501/tasks/alias.output"))->text, "real");
}

// Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so a
// reader that simply opened it would hang the test.
TEST_F(TaskOutput, AFifoOfTheRightShapeIsUnreadableAtOnce) {
  fs::create_directories(task("vizari-501/tasks"));
  ASSERT_EQ(::mkfifo(task("vizari-501/tasks/f1.output").c_str(), 0600), 0);
  EXPECT_EQ(error_of(task("vizari-501/tasks/f1.output")), kUnreadable);
}

// TMPDIR goes through a link here. Both the base and the requested path are resolved before they
// are compared, so a path written through the link is still accepted.
TEST_F(TaskOutput, TheBasesAreTheCanonicalTmpdirThenTmp) {
  fs::create_directory_symlink(tmp_, dir_.path() / "tmp-link");
  env_.set((dir_.path() / "tmp-link").string());
  auto bases = agent_cli::task_output_bases();
  ASSERT_EQ(bases.size(), 2u);
  EXPECT_EQ(bases[0], fs::canonical(tmp_));
  EXPECT_EQ(bases[1], fs::canonical("/tmp"));
  write_file(task("vizari-501/tasks/b.output"), "x");
  EXPECT_EQ(error_of(dir_.path() / "tmp-link/vizari-501/tasks/b.output"), "ok");
  // Without TMPDIR only /tmp is left as a base.
  env_.set(nullptr);
  EXPECT_EQ(agent_cli::task_output_bases().size(), 1u);
}

}  // namespace
