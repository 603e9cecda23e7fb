#include "plugins/install.h"

namespace plugins {

base::Result<PluginView> install_inner(framework::App& app, std::string_view path) {
  return install_inner(app, path, InstallSeams{});
}
base::Result<PluginView> install_inner(framework::App&, std::string_view, const InstallSeams&) {
  return base::fail("Plugins lassen sich in dieser Version noch nicht installieren.");
}

}  // namespace plugins
