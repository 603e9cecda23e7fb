#include "base/log.h"

#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

namespace base {
namespace {

// Process-wide as standard error itself, the one place every line goes.
std::mutex g_sink_mutex;
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> instance;
  return instance;
}
// Checked without the lock so the common path, no sink, costs nothing beyond the write.
std::atomic<bool> g_has_sink{false};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// `line` ends in '\n'.
void emit(std::string_view line) {
  if (g_has_sink.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_sink_mutex);
    if (auto& s = sink()) {
      s(line.substr(0, line.size() - 1));
      return;
    }
  }
  write_all(STDERR_FILENO, line);
}

}  // namespace

void log(std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(tag.size() + message.size() + 4);
  line += '[';
  line += tag;
  line += "] ";
  line += message;
  line += '\n';
  emit(line);
}

void log_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out += line;
  out += '\n';
  emit(out);
}

bool debug_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("AMBREL_LOG");
    return v != nullptr && std::string_view(v) == "debug";
  }();
  return enabled;
}

void log_debug(std::string_view tag, std::string_view message) {
  if (debug_enabled()) log(tag, message);
}

void set_log_sink_for_testing(std::function<void(std::string_view line)> replacement) {
  std::lock_guard lock(g_sink_mutex);
  g_has_sink.store(static_cast<bool>(replacement), std::memory_order_release);
  sink() = std::move(replacement);
}

}  // namespace base
