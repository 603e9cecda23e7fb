#pragma once
// The store handle: the application (for events) and the root folder, set once by init.
//
// Thread-safety: host() copies the handle under its lock.

#include <filesystem>
#include <optional>

namespace framework {
class App;
}

namespace file_history::internal {

struct Host {
  framework::App* app = nullptr;
  std::filesystem::path root;
};

std::optional<Host> host();

}  // namespace file_history::internal
