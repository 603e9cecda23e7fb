/*
 * Looks up an IPC command by name in a sorted table and runs its adapter directly or its task on
 * the runtime. An entry with neither still has its declared arguments read, so that an argument
 * error is reported ahead of the "not implemented" answer. Exceptions on both paths end in the
 * same log line and rejection, sent through a resolver copied before the invocation is moved away.
 */
#include "app_shell/internal/dispatch.h"

#include <algorithm>

#include "app_shell/internal/command_table.h"
#include "base/child_environment.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "framework/args.h"
#include "framework/runtime.h"
#include "workspace_core/scope.h"

namespace app_shell {
namespace {

constexpr std::string_view kLanes[] = {"preview", "editor"};

// Reads every key of an entry that has no adapter yet, so argument errors are the same
// as they will be once the owner serves the command.
template <class T>
base::Status status_of(const base::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Reads one argument with the reader for its type and keeps only success or the error. Scope,
// Channel, U16 and Bytes ignore the optional flag; Json passes it on to the reader.
base::Status read_one(const framework::ArgReader& args, const ArgSpec& spec) {
  switch (spec.type) {
    case ArgType::Json: return status_of(args.raw(spec.key, spec.optional));
    case ArgType::Scope: return status_of(workspace_core::read_scope_argument(args));
    case ArgType::String:
      return spec.optional ? status_of(args.opt_string(spec.key)) : status_of(args.string(spec.key));
    case ArgType::Strings:
      return spec.optional ? status_of(args.opt_strings(spec.key)) : status_of(args.strings(spec.key));
    case ArgType::Lane:
      return spec.optional ? status_of(args.opt_variant(spec.key, kLanes)) : status_of(args.variant(spec.key, kLanes));
    case ArgType::Channel: return status_of(args.channel(spec.key));
    case ArgType::Bool: return spec.optional ? status_of(args.opt_bool(spec.key)) : status_of(args.boolean(spec.key));
    case ArgType::U16: return status_of(args.u16(spec.key));
    case ArgType::U32: return spec.optional ? status_of(args.opt_u32(spec.key)) : status_of(args.u32(spec.key));
    case ArgType::U64: return spec.optional ? status_of(args.opt_u64(spec.key)) : status_of(args.u64(spec.key));
    case ArgType::I64: return spec.optional ? status_of(args.opt_i64(spec.key)) : status_of(args.i64(spec.key));
    case ArgType::F64: return spec.optional ? status_of(args.opt_f64(spec.key)) : status_of(args.f64(spec.key));
    case ArgType::Bytes: return status_of(args.bytes(spec.key));
  }
  return {};
}

void answer_not_implemented(const CommandEntry& entry, framework::IpcInvocation& inv) {
  if (auto st = read_declared_args(entry, inv); !st) return inv.resolver.reject(st.error());
  inv.resolver.reject("Command " + std::string(entry.name) + " is not implemented yet");
}

void report_escape(std::string_view name, const framework::IpcResolver& resolver, std::exception_ptr e) {
  std::string what = base::panic_message(e);
  base::log("ipc", "command " + std::string(name) + " threw: " + what);
  resolver.reject(framework::task_panicked_text(what));
}

// The invocation is taken by value so that the coroutine frame owns it across suspension; the
// entry is a plain pointer into the immutable table.
framework::Task run_task(const CommandEntry* entry, framework::IpcInvocation inv) {
  // Copied first, because the task consumes the invocation and a later exception still has to be
  // answered.
  framework::IpcResolver resolver = inv.resolver;
  std::exception_ptr escaped;
  try {
    if (entry->task) {
      co_await entry->task(std::move(inv));
    } else {
      answer_not_implemented(*entry, inv);
    }
  } catch (...) {
    escaped = std::current_exception();
  }
  if (escaped) report_escape(entry->name, resolver, escaped);
}

}  // namespace

base::Status read_declared_args(const CommandEntry& entry, const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  for (const ArgSpec& spec : entry.args) {
    // Stops at the first failure, so the order of the declared keys decides which error the caller
    // sees.
    if (auto st = read_one(args, spec); !st) return st;
  }
  return {};
}

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < 6 || name.size() > 36) return nullptr;
  auto table = command_table();
  // Must match the table's order, length first and then bytes, or the binary search misses
  // entries: "zzzzzz" (6) sorts before "aaaaaaa" (7).
  auto it = std::lower_bound(table.begin(), table.end(), name, [](const CommandEntry& e, std::string_view n) {
    return e.name.size() != n.size() ? e.name.size() < n.size() : e.name < n;
  });
  // The lower bound is merely the first entry not ordered before the name, so equality is still
  // checked.
  return (it != table.end() && it->name == name) ? &*it : nullptr;
}

bool dispatch_ipc_command(framework::IpcInvocation&& inv) {
  const CommandEntry* entry = find_command(inv.name);
  // Returns before anything is moved, which leaves the invocation intact for the caller.
  if (!entry) return false;
  // The shell's own commands start no child and read no PATH; every other may, so it waits for
  // the login shell's PATH.
  if (entry->owner != "app_shell") base::await_child_environment();
  // An asynchronous entry with a `sync` starter skips the spawn and runs below on the calling
  // thread, like a synchronous command.
  if (entry->kind == CommandKind::Asynchronous && !entry->sync) {
    framework::runtime().spawn(run_task(entry, std::move(inv)), std::string(entry->name));
    return true;
  }
  framework::IpcResolver resolver = inv.resolver;
  try {
    if (entry->sync) {
      entry->sync(std::move(inv));
    } else {
      answer_not_implemented(*entry, inv);
    }
  } catch (...) {
    report_escape(entry->name, resolver, std::current_exception());
  }
  return true;
}

}  // namespace app_shell
