/*
 * Rejects a call from a coroutine whose by-value parameters live in its frame.
 */
#include "framework/typed_args.h"

namespace framework {

Task rejected(IpcResolver resolver, std::string error) {
  resolver.reject(error);
  co_return;
}

}  // namespace framework
