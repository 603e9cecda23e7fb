#pragma once
// The document runtime's one managed state: the live parts every command and run finds by type.
// Created empty during start-up, never replaced while the application runs, never persisted.
// The state adds no lock: each member guards its own data. Session folders live on disk and are
// not part of it.
//
// Thread-safety: members are safe from any thread.

#include <string_view>

#include "doc_runtime/install/install.h"
#include "doc_runtime/run/internal/cancel_registry.h"
#include "doc_runtime/vm/vm_manager.h"
#include "framework/app.h"

namespace doc_runtime {

struct DocRuntimeState {
  run::CancelRegistry cancels;
  vm::VmManager vm;
  install::InstallState install;
};

}  // namespace doc_runtime
