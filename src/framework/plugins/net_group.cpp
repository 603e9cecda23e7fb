#include "framework/plugins/internal.h"

namespace framework::plugins::internal {

void register_net_group() {}

}  // namespace framework::plugins::internal
