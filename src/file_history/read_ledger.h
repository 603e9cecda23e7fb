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
