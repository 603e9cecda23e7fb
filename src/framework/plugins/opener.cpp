#include "framework/plugins/internal.h"

namespace framework::plugins::internal {

void register_opener_plugin() {}

}  // namespace framework::plugins::internal
