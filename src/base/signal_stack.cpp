#include "base/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace base {
namespace {

// Room for the crash handler (sanitizer builds included); only the pages it touches are used.
constexpr std::size_t kStackSize = std::size_t{256} * 1024;

class SignalStack {
 public:
  SignalStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // has one
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // A guard page below, so a handler that ran out of it faults instead of writing beyond.
    void* map =
        ::mmap(nullptr, kStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) return;
    (void)::mprotect(map, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(map) + page;
    ss.ss_size = kStackSize;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(map, kStackSize + page);
      return;
    }
    map_ = map;
    length_ = kStackSize + page;
  }
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;
  ~SignalStack() {
    if (!map_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) ::munmap(map_, length_);
  }

 private:
  void* map_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace

void ensure_signal_stack() {
  // Made on the thread's first call, freed with the thread's other thread-locals as it ends.
  thread_local SignalStack stack;
}

}  // namespace base
