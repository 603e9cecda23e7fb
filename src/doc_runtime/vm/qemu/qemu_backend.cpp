#include "doc_runtime/vm/qemu/qemu_backend.h"

#include "doc_runtime/install/install.h"

namespace doc_runtime::vm::qemu {
namespace {

// No machine can be booted in this build yet: every start fails and nothing runs.
class UnavailableBackend : public VmBackend {
 public:
  std::expected<std::shared_ptr<GuestChannel>, DocRuntimeError> start(framework::App&,
                                                                      const install::InstalledVm&) override {
    return std::unexpected(DocRuntimeError{DocErrorCode::VmStartFailed, "Die VM konnte nicht angelegt werden."});
  }
  void stop(framework::App&) override {}
  bool is_running() override { return false; }
  void shutdown_within(framework::App&, std::chrono::milliseconds) override {}
};

}  // namespace

std::shared_ptr<VmBackend> make_backend() { return std::make_shared<UnavailableBackend>(); }

}  // namespace doc_runtime::vm::qemu
