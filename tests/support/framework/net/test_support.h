#pragma once
// Helpers of the network tests: a child process started with arguments whose first output line is
// read, and a shell-command runner for the key and certificate tools.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/line_child.h"

namespace net_test {

inline int sh(const std::string& command) { return std::system(command.c_str()); }

using test_support::read_file;
using test_support::write_file;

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
