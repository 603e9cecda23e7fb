#pragma once
// The document runtime's one managed state: the live parts every command and run finds by type.
// Created empty during start-up, never replaced while the application runs, never persisted.
// The state adds no lock: each member guards its own data. Session folders live on disk and are
// not part of it.
//
// The VM manager is still a stand-in here: no VM is started in this build.
//
// Thread-safety: members are safe from any thread.

#include <string_view>

#include "doc_runtime/install/install.h"
#include "doc_runtime/run/cancel_registry.h"
#include "framework/app.h"

namespace doc_runtime {

namespace vm {
// The document VM; none is started in this build.
class VmManager {
 public:
  // Makes the running VM forget a conversation's session; with no VM running there is nothing
  // to forget. Never fails.
  void remove_session(std::string_view /*conversation_id*/) {}
  void shutdown_on_exit(framework::App&) {}
};
}  // namespace vm

struct DocRuntimeState {
  run::CancelRegistry cancels;
  vm::VmManager vm;
  install::InstallState install;
};

}  // namespace doc_runtime
