#include "framework/plugins/internal.h"

namespace framework::plugins::internal {

void register_menu_group() {}

}  // namespace framework::plugins::internal
