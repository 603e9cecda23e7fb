// Other applications' controls through libatspi.
#include "platform/accessibility/elements.h"

namespace platform::accessibility {

base::Result<std::shared_ptr<Accessibility>> Accessibility::open() { return base::fail("no accessibility bus"); }

}  // namespace platform::accessibility
