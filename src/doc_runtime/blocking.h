#pragma once
// How a document-runtime command runs and answers: its body goes to the blocking pool through
// code_process::run_blocking; a failed task (the body threw, or was dropped at shutdown) becomes
// the io_error record "Der Vorgang konnte nicht ausgeführt werden: …"; a failure rejects the call
// with the record's JSON object {"code","message"}, never with a text.
//
// Thread-safety: call from a task on the runtime; the body runs on a pool thread.

#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "doc_runtime/internal/error.h"
#include "framework/ipc.h"
#include "framework/run_blocking.h"
#include "framework/task.h"

namespace doc_runtime {

template <class T>
using DocResult = std::expected<T, DocRuntimeError>;

// Bind the body to a named local before passing it (see code_process::run_blocking).
template <class T, class Body>
framework::Awaitable<DocResult<T>> blocking(Body body) {
  auto wrapped = [b = std::move(body)]() mutable -> base::Result<DocResult<T>> { return b(); };
  auto outcome = co_await framework::run_blocking<DocResult<T>>(std::move(wrapped));
  if (!outcome) co_return std::unexpected(DocRuntimeError{DocErrorCode::IoError, std::move(outcome.error())});
  co_return std::move(*outcome);
}

// Rejects the call with the record's JSON object.
void doc_error_into_ipc(const framework::IpcResolver& resolver, const DocRuntimeError& error);

// Runs `body` (returning DocResult<std::string>, the answer's JSON text) through `blocking` and
// answers the call: the JSON on success, the record on failure.
framework::Task answer_blocking(framework::IpcInvocation inv, std::function<DocResult<std::string>()> body);

}  // namespace doc_runtime
