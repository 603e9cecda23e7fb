#pragma once
// The document runtime's one managed state: the live parts every command and run finds by type.
// Created empty during start-up, never replaced while the application runs, never persisted.
// The state adds no lock: each member guards its own data. Session folders live on disk and are
// not part of it.
//
// The cancel registry, the VM manager and the install slots are still stand-ins here: no run, no
// VM and no install exists in this build, so each holds nothing and does nothing.
//
// Thread-safety: members are safe from any thread.

#include <string_view>

#include "framework/app.h"

namespace doc_runtime {

namespace run {
// Running calls and pending cancels; no run exists in this build.
class CancelRegistry {};
}  // namespace run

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

namespace install {
// The installer's two per-component slots ("local", then "vm"); both stay idle in this build.
class InstallState {};
}  // namespace install

struct DocRuntimeState {
  run::CancelRegistry cancels;
  vm::VmManager vm;
  install::InstallState install;
};

}  // namespace doc_runtime
