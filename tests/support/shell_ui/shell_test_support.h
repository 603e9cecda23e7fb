#pragma once
// Calling a shell command directly, as the dispatcher would, and a back end that fails once.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "framework/app.h"
#include "framework/ipc.h"
#include "support/command_call.h"
#include "support/fake_backend.h"

namespace shell_test {

// Shell commands answer before they return: "ok <json>" or "err <json>".
using test_support::call;

// A page or window that fails the first time: the first event or show throws inside the handler.
class ThrowsOnce : public test_support::FakeBackend {
 public:
  ThrowsOnce() : FakeBackend({"main", "quick-input"}) {}
  bool thrown = false;
  void emit(std::string_view target, std::string_view event, std::string payload) override {
    fail_once();
    FakeBackend::emit(target, event, std::move(payload));
  }
  base::Status show_window(std::string_view label) override {
    fail_once();
    return FakeBackend::show_window(label);
  }

 private:
  void fail_once() {
    if (!std::exchange(thrown, true)) throw std::runtime_error("the first call failed");
  }
};

}  // namespace shell_test
