#pragma once
// Whether a process group (or a session) still has a live member. Dead members reparented to init may wait a
// while as zombies for it to collect them; they count as gone.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/wait_until.h"

namespace test_support {

inline bool group_has_live_member(const std::string& pgid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid, pgrp;
    if (stat >> pid >> comm >> state >> ppid >> pgrp && pgrp == pgid && state != "Z") return true;
  }
  return false;
}

inline bool session_has_live_member(const std::string& sid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid, pgrp, session;
    if (stat >> pid >> comm >> state >> ppid >> pgrp >> session && session == sid && state != "Z") return true;
  }
  return false;
}

// Waits up to 2 s for the group's last live member to die.
inline bool group_gone(const std::string& pgid) {
  return wait_until([&] { return !group_has_live_member(pgid); }, std::chrono::seconds(2));
}

}  // namespace test_support
