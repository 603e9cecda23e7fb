#pragma once
// Background commands.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace code_process {

struct CodeProcState {
  std::mutex mutex;
};

}  // namespace code_process
