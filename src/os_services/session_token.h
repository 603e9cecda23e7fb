#pragma once
// The signed-in user's bearer token, kept in the keyring and mirrored in memory.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace session_token {

struct SessionToken {
  std::mutex mutex;
};

}  // namespace session_token
