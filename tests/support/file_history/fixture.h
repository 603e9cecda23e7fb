#pragma once
// A store of its own in a private temporary folder, a granted work folder beside it, an application handle
// whose events are recorded, and helpers to run a check as an unprivileged user.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/temp_home.h"
#include "file_history/file_history.h"
#include "file_history/leases.h"
#include "framework/app.h"
#include "support/fake_backend.h"
#include "support/files.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"
#include "support/workspace_access/test_support.h"

namespace file_history::test {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(tmp_.path());
    root_ = base_ / "store";
    work_ = base_ / "work";
    fs::create_directories(work_);
    store_.emplace(&app_, root_);
    access_.insert_root(workspace_core::Scope::Code, work_);
  }
  void TearDown() override {
    store_.reset();
    base::set_clock_for_testing(nullptr);
  }

  fs::path folder() const { return root_ / "code"; }
  workspace_access::ScopedRoots roots() const { return access_.scoped(workspace_core::Scope::Code); }
  std::vector<FileHistoryEntry> index() const {
    IndexLock lock(*store_);
    return read_index(*store_, folder());
  }
  int changed_events() const { return backend_.count("file-history-changed \"code\""); }

  base::TempDir tmp_;
  fs::path base_, root_, work_;
  test_support::FakeBackend backend_;
  framework::App app_{framework::AppPaths{}, &backend_};
  workspace_access::ZorivuState access_;
  std::optional<Store> store_;  // a fresh one per test, at root_
};

// `cmd` through the shell; its exit status.
inline int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// A file of `size` bytes that takes no room.
inline void sparse_file(const fs::path& p, std::uint64_t size) {
  write_file(p, "");
  fs::resize_file(p, size);
}

using workspace_access::testing::run_as_nobody;

// An item as workspace access hands it over, admitted by the folder that holds it.
inline workspace_access::ResolvedPath admitted(const fs::path& item) { return {item, item.parent_path()}; }

}  // namespace file_history::test
