#pragma once
// The VM backend on this platform: QEMU (its command line from src/platform/vm/) booting the
// installed image, started through the program's one spawner. The guest agent reaches the host on
// a virtio serial port whose UNIX socket the host listens on in a private 0700 folder; only a peer
// whose SO_PEERCRED pid is the QEMU child is accepted, and only one. QEMU's standard output is the
// guest console, copied into vm-console.log. Every stop ends in SIGKILL and reaping of QEMU, so no
// machine counted as stopped still holds scratch.img.
//
// Thread-safety: as VmBackend; one lock guards the machine, a second serialises the stops.

#include <chrono>
#include <memory>
#include <string>

#include "doc_runtime/vm/internal/backend.h"

namespace doc_runtime::vm::qemu {

struct QemuOptions {
  std::string program = "qemu-system-x86_64";  // a path, or a name looked up on PATH
  std::chrono::milliseconds connect_wait{60'000};
  // The agent says hello once the guest has booted; the wait counts from the connection.
  std::chrono::milliseconds hello_wait{60'000};
  std::chrono::milliseconds configure_wait{120'000};
};

[[nodiscard]] std::shared_ptr<VmBackend> make_backend(QemuOptions options = {});

}  // namespace doc_runtime::vm::qemu
