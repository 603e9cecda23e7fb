#pragma once
// The table of the application's own IPC commands: name, kind, owning subsystem, the
// keys each reads in order, and the adapter (synchronous) or task (asynchronous) that
// serves it. Generated at build time from commands.list; an entry without adapter reads
// its keys and answers that it is not implemented yet. An adapter that takes its arguments
// typed is reached through a generated step that reads them first and answers their error.
//
// Thread-safety: immutable.

#include <span>
#include <string_view>

#include "base/result.h"
#include "framework/ipc.h"
#include "framework/task.h"

namespace app_shell {

enum class CommandKind { Synchronous, Asynchronous };
enum class ArgType { Json, Scope, String, Strings, Lane, Channel, Bool, U16, U32, U64, I64, F64, Bytes };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional;
};

using SyncAdapter = void (*)(framework::IpcInvocation&&);
using AsyncTask = framework::Task (*)(framework::IpcInvocation);

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  std::string_view owner;  // the folder that serves it, as in commands.list
  std::span<const ArgSpec> args;
  bool raw_answer;
  bool record_error;  // fails with a JSON record instead of a text
  bool calling_window;
  // The synchronous adapter, or the starter of an asynchronous command that only hands its work
  // on (flag `queues`); null when not implemented yet.
  SyncAdapter sync;
  AsyncTask task;  // null when not implemented yet, or when `sync` starts the command
};

// All entries, ordered by name length, then by name.
std::span<const CommandEntry> command_table();
// The entry of exactly `name`, or null. Names outside 6–36 bytes are refused at once.
const CommandEntry* find_command(std::string_view name);

// Reads every key the entry declares with its reader, in order, as a command without adapter
// does; the first argument error.
[[nodiscard]] base::Status read_declared_args(const CommandEntry& entry, const framework::IpcInvocation& inv);

}  // namespace app_shell
