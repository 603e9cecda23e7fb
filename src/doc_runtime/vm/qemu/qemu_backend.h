#pragma once
// The VM backend on this platform: QEMU (src/platform/vm/) booting the installed image, the guest
// agent reached over a virtio serial port whose UNIX socket the host listens on.
//
// Thread-safety: as VmBackend.

#include <memory>

#include "doc_runtime/vm/backend.h"

namespace doc_runtime::vm::qemu {

[[nodiscard]] std::shared_ptr<VmBackend> make_backend();

}  // namespace doc_runtime::vm::qemu
