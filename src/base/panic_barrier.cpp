#include "base/panic_barrier.h"

#include <fmt/format.h>

#include <atomic>

#include "base/log.h"

namespace base {

std::string panic_message(const std::exception_ptr& error) {
  if (!error) return "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {
// Process-wide: the barrier runs in OS callbacks and thread bodies that know no application.
std::atomic<CallbackPanicHook> g_hook{nullptr};
std::atomic<PanicHook> g_panic_hook{nullptr};
}  // namespace

void set_callback_panic_hook(CallbackPanicHook hook) noexcept { g_hook.store(hook); }

PanicHook exchange_panic_hook(PanicHook hook) noexcept { return g_panic_hook.exchange(hook); }

void report_panic(std::string_view location) noexcept {
  try {
    if (auto hook = g_panic_hook.load()) hook(location);
  } catch (...) {
    // Out of memory while reporting: the marker or breadcrumb is all that is lost.
  }
}

std::string location_text(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

namespace detail {

void report_callback_panic(std::string_view label, const std::source_location& where) noexcept {
  try {
    report_panic(location_text(where));
    log_line(fmt::format("panic in OS callback '{}' \u2014 event dropped", label));
    if (auto hook = g_hook.load()) hook(label);
  } catch (...) {
    // Out of memory while reporting: dropping the line or the breadcrumb is all that is left.
  }
}

}  // namespace detail
}  // namespace base
