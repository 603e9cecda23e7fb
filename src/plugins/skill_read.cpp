#include "plugins/skill_read.h"

namespace plugins {

base::Result<std::string> skill_read_inner(const framework::App&, std::string_view, std::string_view) {
  return base::fail("unbuilt");
}

}  // namespace plugins
