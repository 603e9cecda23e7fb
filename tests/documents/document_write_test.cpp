// The whole-file writer of the document commands: a file that appears after the target's checks is
// never replaced without overwrite; with overwrite it is, keeping its permission bits; the temporary
// never outlives the writer.
#include "documents/document_write.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/temp_home.h"
#include "support/files.h"
#include "workspace_access/access_state.h"

namespace documents {
namespace {

namespace fs = std::filesystem;

// SetUp registers a fresh work folder as a root of the Code scope. The same roots() value goes to
// check_document_target before writing and to commit afterwards, so both judge the target against
// one set of roots.
class DocumentWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical() needs an existing path, so it is applied to the temp directory before the not
    // yet existing "work" is appended. Root and targets then share one spelling free of symbolic
    // links.
    work_ = fs::canonical(tmp_.path()) / "work";
    fs::create_directories(work_);
    access_.insert_root(workspace_core::Scope::Code, work_);
  }
  workspace_access::ScopedRoots roots() const { return access_.scoped(workspace_core::Scope::Code); }
  bool temporaries_left() const {
    // Recursive, because the first test's target lies two folders below work_ and a temporary
    // beside it would be missed by a flat listing.
    for (const auto& e : fs::recursive_directory_iterator(work_))
      if (e.path().filename().native().starts_with(".zorivu-tmp-")) return true;
    return false;
  }

  base::TempDir tmp_;
  fs::path work_;
  workspace_access::ZorivuState access_;
};

TEST_F(DocumentWrite, AFileMadeAfterTheChecksStaysWithoutOverwrite) {
  const fs::path target = work_ / "a" / "b" / "Neu.pdf";
  for (const bool overwrite : {false, true}) {
    // The second round would otherwise start with the file of the first still in place; in the
    // first round there is nothing to remove, which fs::remove reports without throwing.
    fs::remove(target);
    auto checked = check_document_target(roots(), target.native(), false);
    ASSERT_TRUE(checked) << checked.error();
    auto writer = DocumentFileWriter::open(*checked, "write", overwrite);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->write("new bytes"));
    // Someone else puts a file there meanwhile.
    test_support::write_file(target, "theirs");
    ::chmod(target.c_str(), 0604);
    auto committed = writer->commit(roots(), nullptr, "createDocument");
    if (overwrite) {
      ASSERT_TRUE(committed) << committed.error();
      EXPECT_EQ(test_support::read_file(target), "new bytes");
      // 0604 is a mode that creating a file under the usual umask does not give, so a match shows
      // that the bits came from the replaced file.
      EXPECT_EQ(committed->st_mode & 0777, 0604u);
    } else {
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error(), kDocumentTargetExists);
      EXPECT_EQ(test_support::read_file(target), "theirs");
    }
    EXPECT_FALSE(temporaries_left());
  }
}

TEST_F(DocumentWrite, ADroppedWriterLeavesNothing) {
  const fs::path target = work_ / "Weg.docx";
  auto checked = check_document_target(roots(), target.native(), false);
  ASSERT_TRUE(checked);
  {
    // The block ends the writer's life without a commit, so its destruction alone has to clear the
    // temporary away.
    auto writer = DocumentFileWriter::open(*checked, "download", false);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write("part"));
    // Without this check the one after the block would also pass for a writer that had not made a
    // temporary under this name.
    EXPECT_TRUE(temporaries_left());
  }
  EXPECT_FALSE(temporaries_left());
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace documents
