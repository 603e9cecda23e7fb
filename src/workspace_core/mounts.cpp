/*
 * Finds the type of the mount that holds a path and tells whether it is a network file system.
 * is_network_path asks a process-wide cache; on a miss, mount_type_of gets the path's mount id
 * from statx, parses the mount table and looks the id up there. Where the id gives no match, the
 * deepest mount point above the canonical path decides.
 */
#include "workspace_core/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/ascii.h"

namespace workspace_core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNetworkTypes[] = {
    "9p",
    "afs",
    "nfs",
    "afpfs",
    "ncpfs",
    "smbfs",
    "ceph",
    "cifs",
    "coda",
    "nfs4",
    "smb2",
    "smb3",
    "webdav",
    "glusterfs",
    "fuse.davfs",
    "fuse.sshfs",
    "fuse.rclone",
    "fuse.smbnetfs",
    "fuse.gvfsd-fuse",
};

struct Mount {
  std::uint64_t id = 0;
  std::string mount_point;
  std::string type;
};

// Mount points escape blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // \040 gives 0*64 + 4*8 + 0 = 32, a blank. A backslash without three octal digits after it is
    // kept as it is.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::vector<Mount> read_mounts(const fs::path& file) {
  std::vector<Mount> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(std::move(w));
    auto sep = std::find(f.begin(), f.end(), "-");
    // The number of optional fields before the "-" varies, so the type is found as the field after
    // it and not by a fixed index.
    if (f.size() < 5 || sep == f.end() || sep + 1 == f.end()) continue;
    Mount m;
    try {
      m.id = std::stoull(f[0]);
    } catch (...) {
      continue;
    }
    m.mount_point = unescape(f[4]);
    m.type = *(sep + 1);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

bool is_network_type(std::string_view type_name) {
  const std::string lower = base::ascii_lower(type_name);
  return std::find(std::begin(kNetworkTypes), std::end(kNetworkTypes), lower) != std::end(kNetworkTypes);
}

std::optional<std::string> mount_type_of(const fs::path& path, const fs::path& mountinfo_file) {
  // c_str() would end at the NUL, and statx would then look at a different path.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) != 0) return std::nullopt;
  auto mounts = read_mounts(mountinfo_file);
  // A kernel that does not supply the mount id leaves this bit unset, and stx_mnt_id then means
  // nothing.
  if (sx.stx_mask & STATX_MNT_ID) {
    for (const auto& m : mounts)
      if (m.id == sx.stx_mnt_id) return m.type;
  }
  auto canonical = base::canonicalize(path);
  if (!canonical) return std::nullopt;
  const Mount* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& m : mounts) {
    if (!base::has_component_prefix(*canonical, m.mount_point)) continue;
    std::size_t len = base::path_components(m.mount_point).size();
    // With >= the later of two mounts on the same point wins, since it covers the earlier one.
    if (!best || len >= best_len) {
      best = &m;
      best_len = len;
    }
  }
  if (!best) return std::nullopt;
  return best->type;
}

bool NetworkPathCache::is_network_path(const fs::path& path) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = answers_.find(path); it != answers_.end()) return it->second;
  }
  auto type = mount_type_of(path, mountinfo_);
  // No type found, as for a path that does not exist, gives false, and that answer stays cached.
  bool answer = type && is_network_type(*type);
  std::lock_guard lock(mutex_);
  answers_[path] = answer;
  return answer;
}

bool is_network_path(const fs::path& path) {
  // Never deleted, so threads still running at exit can use it.
  static auto* cache = new NetworkPathCache("/proc/self/mountinfo");
  return cache->is_network_path(path);
}

}  // namespace workspace_core
