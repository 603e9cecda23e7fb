#pragma once
// A code workspace folder "work" and a scratch folder beside it, with the file history store in
// the same temporary folder, for the bodies that record what they change.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <optional>

#include "base/temp_home.h"
#include "file_history/file_history.h"
#include "workspace_access/file_write_locks.h"
#include "framework/app.h"
#include "support/fake_backend.h"
#include "workspace_access/access_state.h"

namespace file_tools::file_tools_test {

class HistoryWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::canonical(tmp_.path());
    work_ = base_ / "work";
    scratch_ = base_ / "scratch";
    std::filesystem::create_directories(work_);
    std::filesystem::create_directories(scratch_);
    history_.emplace(&app_, base_ / "store");
    access_.insert_root(workspace_core::Scope::Code, work_);
    access_.register_scratch(scratch_);
  }

  // The entries the code workspace's history holds.
  std::size_t entries() const {
    file_history::IndexLock lock(*history_);
    return file_history::read_index(*history_, base_ / "store" / "code").size();
  }
  workspace_access::ScopedRoots roots() const { return access_.scoped(workspace_core::Scope::Code); }

  base::TempDir tmp_;
  std::filesystem::path base_, work_, scratch_;
  test_support::FakeBackend backend_;
  framework::App app_{framework::AppPaths{}, &backend_};
  workspace_access::ZorivuState access_;
  workspace_access::FileWriteLocks locks_;
  std::optional<file_history::Store> history_;
};

}  // namespace file_tools::file_tools_test
