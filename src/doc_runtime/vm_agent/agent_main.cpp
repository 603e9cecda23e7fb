// ambrel-doc-vm-agent: the guest agent of the document VM. It runs under the image's init as
// root, finds the host's serial port "zorv.agent", announces itself with "hello" and then serves
// the host's requests one frame at a time from one loop that also watches every program run.
// Its own lines go to standard error, which is the VM's console.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "doc_runtime/protocol/internal/frame.h"
#include "doc_runtime/protocol/internal/guest.h"
#include "doc_runtime/vm_agent/internal/exec.h"
#include "doc_runtime/vm_agent/internal/setup.h"

namespace doc_runtime::vm_agent {
namespace {

namespace p = doc_runtime::protocol;
namespace g = doc_runtime::protocol::guest;
using namespace std::chrono_literals;

// The name the host gives its virtio serial port. find_port_once compares it with the trimmed text
// of each port's name file, so the two must match exactly.
constexpr std::string_view kPortName = "zorv.agent";
// The total time open_port keeps looking. After that it returns an empty descriptor and main exits
// with 1.
constexpr auto kPortWait = 60s;
// Written by the image builder beside the agent.
constexpr const char* kImageVersionFile = "/run/zorv/image-version";
// A kernel command-line word that makes the agent announce another protocol version, so the
// host's refusal can be tried on a real boot.
constexpr std::string_view kTestProtocolWord = "ambrel.test_protocol_version=";

// Reads a small text file and cuts the newlines and spaces at its end, so "zorv.agent\n" compares
// equal to the port name. A file that can't be read gives an empty string, the same as an empty
// file.
std::string read_text(const char* path) {
  std::string out = base::read_file(path).value_or(std::string());
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Walks the kernel command line word by word. With "quiet ambrel.test_protocol_version=7" the
// second word matches and 7 is announced; without such a word it is the built-in version. Text
// after the "=" that is no number gives 0, as strtoul does.
std::uint32_t announced_protocol() {
  const std::string cmdline = read_text("/proc/cmdline");
  std::size_t at = 0;
  while (at < cmdline.size()) {
    // The last word has no space after it, so find gives npos and min turns that into the end of
    // the text. The step to end + 1 then ends the loop.
    const std::size_t end = std::min(cmdline.find(' ', at), cmdline.size());
    const std::string_view word(cmdline.data() + at, end - at);
    if (word.substr(0, kTestProtocolWord.size()) == kTestProtocolWord)
      return static_cast<std::uint32_t>(
          std::strtoul(std::string(word.substr(kTestProtocolWord.size())).c_str(), nullptr, 10));
    at = end + 1;
  }
  return p::PROTOCOL_VERSION;
}

// The device node of the named virtio serial port, once the driver has made it.
std::string find_port_once() {
  DIR* d = ::opendir("/sys/class/virtio-ports");
  if (!d) return {};
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // The directory entry is the kernel's own name for the port, while the host's name for it
    // stands in the "name" file. An attribute that isn't filled yet reads as empty and simply
    // doesn't match.
    const std::string name = read_text(fmt::format("/sys/class/virtio-ports/{}/name", e->d_name).c_str());
    if (name == kPortName) {
      found = fmt::format("/dev/{}", e->d_name);
      break;
    }
  }
  ::closedir(d);
  // The sysfs entry can be there before its node in /dev. An empty result makes open_port wait and
  // look again instead of failing on the open.
  if (!found.empty() && ::access(found.c_str(), F_OK) != 0) return {};
  return found;
}

// Looks for the port until it appears or kPortWait has passed. Both a time-out and a failed open
// come back as an empty descriptor, which main has to check.
base::UniqueFd open_port() {
  // The port and its name come from the driver's work queue after the module has loaded; a new
  // node in /dev is the sign to look again.
  base::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // The watch is set before the first look, so a node made between the look and the poll still
  // leaves an event and wakes the poll at once.
  if (watch) (void)::inotify_add_watch(watch.get(), "/dev", IN_CREATE | IN_ATTRIB);
  const auto deadline = std::chrono::steady_clock::now() + kPortWait;
  for (;;) {
    const std::string path = find_port_once();
    if (!path.empty()) return base::UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return {};
    // If inotify isn't available, poll gets zero descriptors and is just a sleep of at most 250
    // ms, so the search still works by looking again.
    pollfd fd{watch.get(), POLLIN, 0};
    // The name attribute gives no event of its own, so a quiet /dev is looked at again soon.
    (void)::poll(&fd, watch ? 1 : 0, static_cast<int>(std::min<std::chrono::milliseconds>(left, 250ms).count()));
    char drain[4096];
    // Empties the queue of events. What stayed in it would make the next poll return at once and
    // turn the wait into a busy loop. The descriptor is non-blocking, so read fails when nothing
    // is left.
    while (watch && ::read(watch.get(), drain, sizeof drain) > 0) {}
  }
}

// Collects what the host learns about the guest before its first request. A machine name other
// than "aarch64" is reported as X86_64, and a missing version file as "unknown".
g::HelloEvent hello() {
  g::HelloEvent h;
  h.protocol_version = announced_protocol();
  h.agent_version = AMBREL_AGENT_VERSION;
  h.image_version = read_text(kImageVersionFile);
  if (h.image_version.empty()) h.image_version = "unknown";
  utsname u{};
  ::uname(&u);
  h.arch = std::string_view(u.machine) == "aarch64" ? g::GuestArch::Aarch64 : g::GuestArch::X86_64;
  h.kernel = fmt::format("{} {} {}", u.sysname, u.release, u.version);
  return h;
}

// Holds the port, the prepared sessions and the runs in progress. All of it is used from the one
// thread in serve, so nothing here is locked, and a handler that blocks holds up the output and
// time limits of every run.
class Agent {
 public:
  explicit Agent(base::UniqueFd port) : port_(std::move(port)) {}

  // Sends "hello" ahead of all else on the port, then sets up the guest. A failed set-up step is
  // logged and the loop still starts. Returns 0 when the host closes the port and 1 when poll or
  // reading a frame fails; main passes this on as the exit code.
  int serve() {
    send(p::Event{"hello", p::payload(hello().to_json())});
    if (auto cg = prepare_cgroups(); !cg) log(g::LogLevel::Error, cg.error());
    if (auto hardened = harden_guest(); !hardened) log(g::LogLevel::Error, hardened.error());
    for (;;) {
      // The list is built anew on each turn because runs come and go and close their descriptors
      // one by one. The port is at index 0. Two fresh runs with four descriptors each then take 1
      // to 4 and 5 to 8, so owners holds 1 and 5.
      std::vector<pollfd> fds{{port_.get(), POLLIN, 0}};
      std::vector<std::pair<std::size_t, Run*>> owners;  // first pollfd index of each run
      for (auto& [serial, run] : runs_) {
        owners.emplace_back(fds.size(), run.get());
        run->add_fds(fds);
      }
      // No time-out is needed here, since each run's time limit is a timer descriptor in the same
      // list.
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        log(g::LogLevel::Error, fmt::format("poll: {}", base::os_error_text(errno)));
        return 1;
      }
      // Runs get their events before a request is handled. The raw pointers in owners hold only
      // until answer_finished_runs or a handler changes runs_, and they aren't used after this
      // loop.
      for (std::size_t i = 0; i < owners.size(); ++i) {
        const std::size_t end = i + 1 < owners.size() ? owners[i + 1].first : fds.size();
        for (std::size_t k = owners[i].first; k < end; ++k)
          if (fds[k].revents != 0) owners[i].second->ready(fds[k].fd, fds[k].revents);
      }
      // A run that just ended is answered and taken out before the next request is read, so its
      // process ID is free again for an "exec" in the same turn.
      answer_finished_runs();
      // Any event counts, a hang-up too: read_frame then tells a closed port from a broken frame.
      if (fds[0].revents != 0) {
        auto message = p::frame::read_frame(port_.get());
        if (!message) {
          if (message.error().kind == p::frame::FrameError::Kind::Closed) return 0;
          std::fprintf(stderr, "ambrel-doc-vm-agent: %s\n", message.error().display().c_str());
          return 1;
        }
        // Messages of another kind than a request are dropped without an answer.
        if (auto* request = std::get_if<p::Request>(&*message)) handle(*request);
      }
    }
  }

 private:
  // A failed write is printed and otherwise ignored; the loop ends through the reading side. It
  // must not go through log, which itself calls send.
  void send(p::Message message) {
    auto written = p::frame::write_frame(port_.get(), message);
    if (!written) std::fprintf(stderr, "ambrel-doc-vm-agent: write: %s\n", written.error().display().c_str());
  }
  void reply(std::uint64_t id, nlohmann::json result) {
    send(p::Response{id, p::payload(std::move(result)), std::nullopt});
  }
  void reply_error(std::uint64_t id, p::RpcError error) { send(p::Response{id, std::nullopt, std::move(error)}); }
  void reply_error(std::uint64_t id, const Failure& f) { reply_error(id, p::RpcError{f.code, f.message}); }
  void log(g::LogLevel level, const std::string& message) {
    std::fprintf(stderr, "ambrel-doc-vm-agent: %s\n", message.c_str());
    send(p::Event{"log", p::payload(g::LogEvent{level, message}.to_json())});
  }

  // Answers each ended run under the ID of its "exec" request, so answers come in the order the
  // runs end, not the order they were asked for. finish has to come before erase, because erasing
  // destroys the Run and removes the cgroup it reads its figures from.
  void answer_finished_runs() {
    for (auto it = runs_.begin(); it != runs_.end();) {
      if (!it->second->done()) {
        ++it;
        continue;
      }
      auto result = it->second->finish();
      if (result)
        reply(it->second->request_id(), result->to_json());
      else
        reply_error(it->second->request_id(), result.error());
      it = runs_.erase(it);
    }
  }

  // Decodes the parameters and calls body with them. When they don't decode, the request is
  // answered with the error and body isn't called.
  template <class T, class F>
  void with_params(const p::Request& request, F&& body) {
    auto params = p::decode<T>(request.params);
    if (!params) return reply_error(request.id, params.error());
    body(std::move(*params));
  }

  // Each request gets one answer. For all methods but a successful "exec" it is sent from here;
  // that one is answered by answer_finished_runs once the program has ended.
  void handle(const p::Request& r) {
    if (r.method == "ping") return reply(r.id, nlohmann::json::object());
    if (r.method == "configure")
      return with_params<g::ConfigureParams>(r, [&](g::ConfigureParams params) {
        auto failed = configure(params, layout_);
        if (!failed) return reply_error(r.id, failed.error());
        // Shares that couldn't be mounted don't fail the request: the host gets a normal result
        // that lists them, and a warning besides.
        if (!failed->empty())
          log(g::LogLevel::Warn, fmt::format("{} share(s) not mounted, first {}", failed->size(), failed->front()));
        reply(r.id, g::ConfigureResult{*failed}.to_json());
      });
    if (r.method == "session.prepare")
      return with_params<g::SessionParams>(r, [&](g::SessionParams params) {
        auto made = prepare_session(layout_, params.conversation_id);
        if (!made) return reply_error(r.id, made.error());
        prepared_.insert(params.conversation_id);
        reply(r.id, nlohmann::json::object());
      });
    if (r.method == "session.remove")
      return with_params<g::SessionParams>(r, [&](g::SessionParams params) {
        // The session's runs are killed before its folders are removed. kill doesn't wait for
        // their end, so their "exec" requests are answered as cancelled on a later turn.
        for (auto& [serial, run] : runs_)
          if (run->conversation_id() == params.conversation_id) run->kill();
        // Forgotten before the removal is tried, so even if that fails a new "exec" is refused
        // until the session is prepared again.
        prepared_.erase(params.conversation_id);
        auto removed = remove_session(layout_, params.conversation_id);
        if (!removed) return reply_error(r.id, removed.error());
        reply(r.id, nlohmann::json::object());
      });
    if (r.method == "exec")
      return with_params<g::ExecParams>(r, [&](g::ExecParams params) {
        if (!prepared_.contains(params.conversation_id))
          return reply_error(r.id, Failure{"session_invalid", "Die Sitzung ist in der VM nicht vorbereitet."});
        // "kill" finds its run by this ID and stops at the first match, so two runs in the table
        // must not share one.
        for (auto& [serial, run] : runs_)
          if (run->process_id() == params.process_id)
            return reply_error(r.id, Failure{"busy", "Diese Aufruf-ID läuft bereits."});
        // The serial goes up even when the start fails, so a cgroup name isn't used twice while
        // the agent lives.
        auto run = Run::start(r.id, std::move(params), layout_, ++serial_);
        if (!run) return reply_error(r.id, run.error());
        runs_.emplace(serial_, std::move(*run));
      });
    if (r.method == "kill")
      return with_params<g::KillParams>(r, [&](g::KillParams params) {
        for (auto& [serial, run] : runs_)
          if (run->process_id() == params.process_id) {
            // Answered as soon as the kill is sent. The end of the run shows later, as the
            // "cancelled" answer to its own "exec".
            run->kill();
            return reply(r.id, nlohmann::json::object());
          }
        reply_error(r.id, Failure{"not_running", "Kein laufender Aufruf mit dieser ID."});
      });
    if (r.method == "shutdown") {
      // The answer has to go out first, since power_off doesn't return.
      reply(r.id, nlohmann::json::object());
      power_off();
    }
    reply_error(r.id, p::RpcError{"bad_request", fmt::format("unknown method `{}`", r.method)});
  }

  [[noreturn]] void power_off() {
    // Destroying a run also waits for its processes, which would otherwise keep the scratch file
    // system busy and make the unmount fail. These runs get no answer to their "exec".
    runs_.clear();  // each run ends its processes and its cgroup
    ::sync();
    if (!layout_.scratch.empty()) (void)::umount2(layout_.scratch.c_str(), 0);
    ::sync();
    ::reboot(RB_POWER_OFF);
    // Reached only when the kernel refused to power off.
    std::fprintf(stderr, "ambrel-doc-vm-agent: power off: %s\n", base::os_error_text(errno).c_str());
    ::_exit(1);
  }

  base::UniqueFd port_;
  Layout layout_;
  std::set<std::string> prepared_;
  // Keyed by serial. The runs sit behind pointers, so their addresses hold while others are added
  // or removed.
  std::map<std::uint64_t, std::unique_ptr<Run>> runs_;
  std::uint64_t serial_ = 0;
};

}  // namespace
}  // namespace doc_runtime::vm_agent

int main() {
  auto port = doc_runtime::vm_agent::open_port();
  if (!port) {
    std::fprintf(stderr, "ambrel-doc-vm-agent: no serial port named zorv.agent\n");
    return 1;
  }
  return doc_runtime::vm_agent::Agent(std::move(port)).serve();
}
