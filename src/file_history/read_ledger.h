#pragma once
// What each session has read, which gates its writes.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace read_ledger {

struct ReadLedger {
  std::mutex mutex;
};

}  // namespace read_ledger

#include "framework/app.h"

namespace file_history {
// Prepares the file-history store; nothing is recorded in this build yet.
inline void init(framework::App&) {}

}  // namespace file_history
