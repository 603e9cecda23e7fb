// zorivu::resolve_path and the confined open against a small fixed tree with links. Input: one
// byte choosing read or write and the reach, then the path (taken relative to the granted folder
// unless absolute). A path that resolves must be canonical and inside the granted folder, and what
// the confined open reaches must be there too: an answer outside the tree is a finding.
#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include "base/log.h"
#include "fixed_tree.h"
#include "fuzz_check.h"
#include "workspace_access/confined_open.h"
#include "workspace_access/path_resolution.h"
#include "workspace_access/protected_locations.h"

namespace {

namespace fs = std::filesystem;

const workspace_access::ZorivuState& state() {
  static const workspace_access::ZorivuState s = [] {
    base::set_log_sink_for_testing([](std::string_view) {});
    const auto& tree = fuzz::fixed_tree();
    workspace_access::ZorivuState st;
    st.init_protected_locations(tree.home, tree.app_data,
                                workspace_access::linux_protected_places(tree.home / ".cache/dev.ambrel.desktop"));
    st.insert_root(workspace_core::Scope::Code, tree.granted);
    return st;
  }();
  return s;
}

std::string fd_path(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  fuzz::check(n > 0, "an open descriptor without a path");
  return std::string(buf, std::size_t(n));
}

void check_resolved(const fs::path& p, std::string_view input) {
  const auto& tree = fuzz::fixed_tree();
  fuzz::check(tree.inside_granted(p.native()), "resolved outside the granted folder", input);
  for (const auto& part : p) fuzz::check(part != "." && part != "..", "a resolved path with dot parts", input);
  std::error_code ec;
  // A dangling link resolves to itself; the confined open then refuses to follow it.
  if (fs::exists(p, ec)) {
    fuzz::check(fs::canonical(p, ec) == p && !ec, "a resolved path that is not canonical", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& tree = fuzz::fixed_tree();
  const bool write = data[0] & 1;
  const auto reach = (data[0] & 2) ? workspace_access::Reach::Extended : workspace_access::Reach::Strict;
  std::string path(fuzz::as_text(data + 1, size - 1));
  if (path.empty() || path[0] != '/') path = tree.granted.native() + "/" + path;

  auto view = state().scoped(workspace_core::Scope::Code);
  auto resolved = write ? workspace_access::resolve_for_write_in_root(view, path)
                        : workspace_access::resolve_path_in_root(view, path, reach);
  if (!resolved) {
    fuzz::check(!resolved.error().empty(), "an empty refusal");
    return 0;
  }
  check_resolved(resolved->path, path);
  fuzz::check(resolved->root == tree.granted, "admitted by another folder than the granted one", path);
  if (write) {
    auto parent = workspace_access::open_confined_parent(*resolved, workspace_access::MissingFolders::Refuse);
    if (parent) fuzz::check(tree.inside_granted(fd_path(parent->folder.get())), "the parent opened outside", path);
    // A new file is made and removed again, so the tree stays as it was.
    auto fd = workspace_access::open_confined(*resolved, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600,
                                              workspace_access::MissingFolders::Refuse);
    if (fd) {
      const std::string made = fd_path(fd->get());
      fs::remove(made);
      fuzz::check(tree.inside_granted(made), "a write made a file outside", path);
    }
    std::error_code ec;
    fuzz::check(!fs::exists(tree.outside / "gone", ec), "a write through a link reached outside", path);
  } else {
    auto fd = workspace_access::open_confined(*resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0,
                                              workspace_access::MissingFolders::Refuse);
    if (fd) fuzz::check(tree.inside_granted(fd_path(fd->get())), "the confined open reached outside", path);
  }
  return 0;
}
