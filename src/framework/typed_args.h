#pragma once
// Calling an adapter that takes its arguments typed: the struct the command list generates for it
// (`Args::read`, built on ArgReader) is read first, and an argument's error answers the call in
// the adapter's place, with the reader's text. Once it is read, the argument text is dropped.
//
// Thread-safety: as the adapter's; the arguments are read on the thread that calls it.

#include <string>
#include <string_view>
#include <utility>

#include "framework/ipc.h"
#include "framework/task.h"

namespace framework {

// The argument reader's text for an argument that is not what `command` takes, for an adapter
// that makes its own type of a json key.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view error);

// A task that only rejects the call with `error`.
Task rejected(IpcResolver resolver, std::string error);

// Once read, the arguments are all in the struct: the payload's text is let go, so that a large
// argument is held once.
template <class Args>
Task run_typed(IpcInvocation inv, Task (*adapter)(IpcInvocation, Args)) {
  auto args = Args::read(inv);
  if (!args) return rejected(inv.resolver, std::move(args).error());
  inv.payload = {};
  return adapter(std::move(inv), *std::move(args));
}

template <class Args>
void run_typed(IpcInvocation&& inv, void (*adapter)(IpcInvocation&&, Args)) {
  auto args = Args::read(inv);
  if (!args) return inv.resolver.reject(args.error());
  inv.payload = {};
  adapter(std::move(inv), *std::move(args));
}

// The command table's entry points of typed adapters.
template <auto Adapter>
Task typed_task(IpcInvocation inv) {
  return run_typed(std::move(inv), Adapter);
}
template <auto Adapter>
void typed_sync(IpcInvocation&& inv) {
  run_typed(std::move(inv), Adapter);
}

// The entry points of typed adapters that may refuse a call before its arguments are read (when
// a mode they serve is off): `Refusal` gives the text such a call is answered with.
template <auto Adapter, auto Refusal>
Task typed_task_refusing(IpcInvocation inv) {
  if (auto refused = Refusal(inv)) return rejected(inv.resolver, *std::move(refused));
  return run_typed(std::move(inv), Adapter);
}
template <auto Adapter, auto Refusal>
void typed_sync_refusing(IpcInvocation&& inv) {
  if (auto refused = Refusal(inv)) return inv.resolver.reject(*refused);
  run_typed(std::move(inv), Adapter);
}

}  // namespace framework
