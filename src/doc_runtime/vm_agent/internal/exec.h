#pragma once
// One program run of the guest agent. The program gets a view of its own: new mount, pid, net,
// IPC and UTS namespaces in which the conversation's session is /mnt/user-data, the skills are
// /mnt/skills (read-only), /tmp is the conversation's scratch folder, and the host's shares and
// the scratch root are covered. A small first process of the pid namespace reaps what the program
// leaves and reports its wait status; the program itself runs as the unprivileged run account
// with no capabilities, in a cgroup of its own (2 GiB, 64 tasks).
//
// Ownership: a Run owns its descriptors and its cgroup; the agent's loop polls `fds()` and hands
// each ready descriptor back. Thread-safety: none (one thread).

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "doc_runtime/protocol/internal/guest.h"
#include "doc_runtime/run/internal/capped_buffer.h"
#include "doc_runtime/vm_agent/internal/setup.h"

namespace doc_runtime::vm_agent {

inline constexpr std::uint64_t kMemoryMax = 2'147'483'648;
inline constexpr int kPidsMax = 64;

class Run {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Run>, Failure> start(
      std::uint64_t request_id, doc_runtime::protocol::guest::ExecParams params, const Layout& layout,
      std::uint64_t serial);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  [[nodiscard]] std::uint64_t request_id() const { return request_id_; }
  [[nodiscard]] const std::string& process_id() const { return process_id_; }
  [[nodiscard]] const std::string& conversation_id() const { return conversation_id_; }

  // The descriptors to wait on now.
  void add_fds(std::vector<pollfd>& out) const;
  // One descriptor reported ready (`revents` from poll).
  void ready(int fd, short revents);
  // Ends every process of the run; the answer becomes "cancelled".
  void kill();
  [[nodiscard]] bool done() const;
  // The answer of a done run.
  [[nodiscard]] std::expected<doc_runtime::protocol::guest::ExecResult, Failure> finish();

 private:
  Run() = default;
  void kill_group();
  void reaped();
  void drain(base::UniqueFd& fd, run::CappedBuffer& into);

  std::uint64_t request_id_ = 0;
  std::string process_id_;
  std::string conversation_id_;
  std::string cgroup_;
  base::UniqueFd cgroup_fd_;
  base::UniqueFd pidfd_;
  base::UniqueFd out_;
  base::UniqueFd err_;
  base::UniqueFd report_;
  base::UniqueFd timer_;
  run::CappedBuffer out_buf_;
  run::CappedBuffer err_buf_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point ended_;
  bool timed_out_ = false;
  bool killed_ = false;
  bool finished_ = false;  // the first process reaped
  std::string report_bytes_;
};

}  // namespace doc_runtime::vm_agent
