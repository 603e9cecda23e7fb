#include "framework/plugins/internal.h"

namespace framework::plugins::internal {

void register_desktop_group() {}

}  // namespace framework::plugins::internal
