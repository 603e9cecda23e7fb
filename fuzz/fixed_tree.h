#pragma once
// The small fixed tree the path harnesses run against, made once per process in a private
// temporary folder and removed at exit:
//   home/.ssh/id_ed25519, home/.local/share/dev.ambrel.desktop/   protected places
//   g/                                                             the one granted folder
//     a.txt  sub/b.txt  sub/deeper/c.txt  .git/config
//     in -> sub  in_abs -> <g>/sub/b.txt  out -> ../outside  keys -> ../home/.ssh
//     dangling -> missing  gone -> ../outside/gone  loop -> loop  up -> ..
//   outside/secret.txt
//
// Thread-safety: built on first use; harnesses run on one thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/temp_home.h"
#include "support/files.h"

namespace fuzz {

struct FixedTree {
  std::filesystem::path root, home, granted, outside, key_file, app_data;

  // Whether `p` is the granted folder or lies in it, compared as text of a canonical path.
  bool inside_granted(std::string_view p) const {
    const std::string& g = granted.native();
    return p == g || (p.size() > g.size() && p.substr(0, g.size()) == g && p[g.size()] == '/');
  }
};

inline const FixedTree& fixed_tree() {
  static base::TempDir dir;
  static const FixedTree tree = [] {
    namespace fs = std::filesystem;
    FixedTree t;
    t.root = fs::canonical(dir.path());
    t.home = t.root / "home";
    t.granted = t.root / "g";
    t.outside = t.root / "outside";
    t.key_file = t.home / ".ssh/id_ed25519";
    t.app_data = t.home / ".local/share/dev.ambrel.desktop";
    test_support::write_file(t.key_file, "key");
    fs::create_directories(t.app_data);
    test_support::write_file(t.granted / "a.txt", "a");
    test_support::write_file(t.granted / "sub/b.txt", "b");
    test_support::write_file(t.granted / "sub/deeper/c.txt", "c");
    test_support::write_file(t.granted / ".git/config", "[core]\n");
    test_support::write_file(t.outside / "secret.txt", "s");
    fs::create_symlink("sub", t.granted / "in");
    fs::create_symlink(t.granted / "sub/b.txt", t.granted / "in_abs");
    fs::create_symlink("../outside", t.granted / "out");
    fs::create_symlink("../home/.ssh", t.granted / "keys");
    fs::create_symlink("missing", t.granted / "dangling");
    fs::create_symlink("../outside/gone", t.granted / "gone");
    fs::create_symlink("loop", t.granted / "loop");
    fs::create_symlink("..", t.granted / "up");
    return t;
  }();
  return tree;
}

}  // namespace fuzz
