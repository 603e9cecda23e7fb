#pragma once
// The guest agent's side of "configure" and of the sessions: the host's shares mounted over 9p,
// the scratch disk formatted when blank and emptied at every boot, one scratch folder per
// conversation, and the cgroup root the runs are placed below.
//
// Thread-safety: none; the agent is one thread.

#include <expected>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "doc_runtime/protocol/internal/guest.h"

namespace doc_runtime::vm_agent {

// The one unprivileged account programs run as.
inline constexpr uid_t kRunUid = 1000;
inline constexpr gid_t kRunGid = 1000;

// Where the host's folders and the scratch disk are mounted (the host names them in "configure";
// these are the places a run's own view is made from).
struct Layout {
  std::string sessions;  // the sessions share
  std::string skills;    // the skills share
  std::string scratch;   // the scratch disk's mount point
};

// A failed step as the agent answers it: a guest error code and its text.
struct Failure {
  std::string code;
  std::string message;
};

// The tags of the shares that could not be mounted; fails only for the scratch disk.
[[nodiscard]] std::expected<std::vector<std::string>, Failure> configure(
    const doc_runtime::protocol::guest::ConfigureParams& params, Layout& layout);

// The conversation's scratch folder made (owned by the run account) after checking that its
// session is in the share.
[[nodiscard]] std::expected<void, Failure> prepare_session(const Layout& layout, std::string_view conversation_id);
// Its scratch folder removed; nothing there is no failure.
[[nodiscard]] std::expected<void, Failure> remove_session(const Layout& layout, std::string_view conversation_id);

// cgroup v2 mounted and the memory and pids controllers handed to child groups.
[[nodiscard]] std::expected<void, std::string> prepare_cgroups();
inline constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

// No new user namespaces in the guest, and the agent last in line for the OOM killer.
[[nodiscard]] std::expected<void, std::string> harden_guest();

// Runs a helper program to its end; its exit status, or -1 when it could not start.
int run_helper(const std::vector<std::string>& argv);

}  // namespace doc_runtime::vm_agent
