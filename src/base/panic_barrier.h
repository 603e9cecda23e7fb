// The barrier every OS/GTK callback and every thread body runs behind: a C++ exception that
// escapes becomes one diagnostic line and the event is dropped, instead of ending the program.
// Stateless; safe from any thread.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// what() of a std::exception, otherwise "unknown exception".
[[nodiscard]] std::string panic_message(const std::exception_ptr& error);

// Called with the label after the line is written, from the thread that caught the panic
// (the error-reporting client adds its breadcrumb); nullptr for none. Set once at start-up.
using CallbackPanicHook = void (*)(std::string_view label);
void set_callback_panic_hook(CallbackPanicHook hook) noexcept;

// Every panic (an exception a barrier or crash guard caught, std::terminate) is handed to the
// process-wide panic hook with its location "file:line:column". The hooks chain: each one
// installed calls the one it replaced. Answers the hook replaced.
using PanicHook = void (*)(std::string_view location);
PanicHook exchange_panic_hook(PanicHook hook) noexcept;
void report_panic(std::string_view location) noexcept;
[[nodiscard]] std::string location_text(const std::source_location& where);

namespace detail {
void report_callback_panic(std::string_view label, const std::source_location& where) noexcept;
}

template <class F>
void guard_os_callback(std::string_view label, F&& f,
                       const std::source_location& where = std::source_location::current()) noexcept {
  try {
    std::forward<F>(f)();
  } catch (...) {
    detail::report_callback_panic(label, where);
  }
}

}  // namespace base
