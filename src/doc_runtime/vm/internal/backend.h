#pragma once
// The two interfaces below the VM manager: the backend that boots and stops the one machine
// (QEMU on this platform, a fake in tests) and the channel to the guest agent of one boot.
//
// Thread-safety: a GuestChannel takes calls from any number of threads at once. A VmBackend's
// start never runs twice at once (the manager serialises starts); stop, is_running and
// shutdown_within may come from any thread.

#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "doc_runtime/internal/error.h"
#include "doc_runtime/protocol/internal/frame.h"

namespace framework {
class App;
}
namespace doc_runtime::install {
struct InstalledVm;
}

namespace doc_runtime::vm {

class GuestChannel {
 public:
  virtual ~GuestChannel() = default;
  // Sends one request and waits up to `timeout` for its answer; every failure is a record
  // (vm_unresponsive for the connection, the guest's own code mapped otherwise). The answer keeps
  // the names of its members that stood in the frame twice, so a record read from it refuses them.
  [[nodiscard]] virtual std::expected<doc_runtime::protocol::Payload, DocRuntimeError> call(
      std::string_view method, const nlohmann::json& params, std::chrono::milliseconds timeout) = 0;
};

class VmBackend {
 public:
  virtual ~VmBackend() = default;
  // Boots the machine and completes the guest's hello and "configure".
  [[nodiscard]] virtual std::expected<std::shared_ptr<GuestChannel>, DocRuntimeError> start(
      framework::App& app, const install::InstalledVm& image) = 0;
  // Graceful stop within 15 s, ending in a hard stop. Never fails.
  virtual void stop(framework::App& app) = 0;
  // False once the machine has exited or its agent connection has ended (it can run nothing then).
  [[nodiscard]] virtual bool is_running() = 0;
  // The same graceful stop within `budget`.
  virtual void shutdown_within(framework::App& app, std::chrono::milliseconds budget) = 0;
};

}  // namespace doc_runtime::vm
