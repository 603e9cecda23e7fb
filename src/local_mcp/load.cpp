// Stand-in until built.
#include "local_mcp/load.h"

namespace local_mcp {
base::Result<Loaded> load_all(framework::App&) { return base::fail("not built yet"); }
}  // namespace local_mcp
