#include "update_and_reporting/telemetry_exit.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "framework/app_data_files.h"

namespace telemetry_exit {
namespace {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_termination_signals() {
  sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::filesystem::path clean_exit_marker(const framework::App& app) {
  if (app.paths().data_dir.empty()) return {};
  return app.paths().data_dir / framework::app_data::kCleanExitMarker;
}

void record_clean_exit(framework::App& app) {
  auto marker = clean_exit_marker(app);
  if (marker.empty()) return;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return;
  std::error_code ec;
  std::filesystem::create_directories(marker.parent_path(), ec);
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  out << std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

void install(framework::App& app) {
  try {
    std::thread([&app] {
      sigset_t set = termination_signals();
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      record_clean_exit(app);
      app.request_exit(0);
      std::this_thread::sleep_for(std::chrono::seconds(5));
      // The exit path did not finish in time.
      std::_Exit(0);
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to watch termination signals: %s\n", e.what());
  }
}

}  // namespace telemetry_exit
