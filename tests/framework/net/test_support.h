#pragma once
// Helpers of the network tests: a child process started with arguments whose first output line is
// read, and a shell-command runner for the key and certificate tools.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/line_child.h"

namespace net_test {

inline int sh(const std::string& command) { return std::system(command.c_str()); }

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A server process printing "PORT <n>" first; stopped when destroyed.
class Server {
 public:
  explicit Server(std::vector<std::string> argv) : child_(std::move(argv)) {
    if (child_.line().starts_with("PORT ")) port_ = std::stoi(child_.line().substr(5));
  }
  int port() const { return port_; }

 private:
  test_support::LineChild child_;
  int port_ = 0;
};

}  // namespace net_test
