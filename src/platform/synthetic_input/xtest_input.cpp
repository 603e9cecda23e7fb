// Synthetic input through XTest.
#include "platform/synthetic_input/synthetic_input.h"

namespace platform::synthetic_input {

base::Result<std::shared_ptr<Input>> Input::open(const std::string&, std::shared_ptr<desktop_apps::Desktop>,
                                                 std::shared_ptr<accessibility::Accessibility>) {
  return base::fail("no X display");
}

}  // namespace platform::synthetic_input
