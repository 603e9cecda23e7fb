#include "local_mcp/internal/logs.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <utility>

#include "base/clock.h"
#include "base/io_error.h"
#include "base/log_rotation.h"
#include "base/private_files.h"
#include "base/unique_fd.h"
#include "framework/app.h"
#include "local_mcp/state.h"

namespace local_mcp {

namespace {
constexpr std::size_t kShortestSecret = 4;
}  // namespace

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
  // Every stretch an occurrence of any value covers is hidden, so a value that contains or
  // overlaps another never shows in part, whatever the order of the list.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& secret : secrets) {
    if (secret.size() < kShortestSecret) continue;
    for (auto at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + secret.size()))
      spans.emplace_back(at, at + secret.size());
  }
  if (spans.empty()) return std::string(text);
  std::ranges::sort(spans);
  std::string out;
  std::size_t done = 0;
  for (std::size_t i = 0; i < spans.size();) {
    auto [begin, end] = spans[i];
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    out.append(text.substr(done, begin - done));
    out += "***";
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

std::optional<std::filesystem::path> log_dir(framework::App& app) {
  const auto& logs = app.paths().log_dir;
  if (logs.empty()) return std::nullopt;
  auto dir = logs / "mcp";
  // The application's log folders are the user's alone, as the rest of the program makes them.
  if (!base::create_dirs(dir, 0700)) return std::nullopt;
  return dir;
}

std::optional<std::filesystem::path> home_dir(framework::App& app) {
  const auto& home = app.paths().home;
  if (home.empty()) return std::nullopt;
  return home;
}

std::optional<std::filesystem::path> server_log_path(framework::App& app, std::string_view name) {
  // The name becomes part of one file name; it must not lead out of the folder.
  if (name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return std::nullopt;
  auto dir = log_dir(app);
  if (!dir) return std::nullopt;
  return *dir / fmt::format("mcp-server-{}.log", name);
}

void append_log(const std::filesystem::path& path, std::string_view line) {
  base::rotate_log_past(path, kLogRotateBytes);
  // Servers' output can hold what they were given; the log is the user's alone.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return;
  std::string bytes(line);
  bytes += '\n';
  (void)base::write_all(fd.get(), bytes);
}

void lifecycle_log(framework::App& app, std::string_view name, std::string_view text) {
  auto dir = log_dir(app);
  if (!dir) return;
  const auto since_epoch = base::clock().system_now().time_since_epoch();
  const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  append_log(*dir / "mcp.log", fmt::format("{} [{}] {}", seconds, name, text));
}

void push_stderr(LocalMcpState& state, const std::string& id, std::string line) {
  state.with_runtime(id, [&](Runtime& entry) {
    while (entry.stderr_tail.size() >= kStderrTailLines) entry.stderr_tail.pop_front();
    entry.stderr_tail.push_back(std::move(line));
  });
}

std::vector<std::string> stderr_tail(LocalMcpState& state, const std::string& id, std::size_t n) {
  return state.with_runtime(id, [&](const Runtime& entry) {
    const auto& tail = entry.stderr_tail;
    const auto skip = static_cast<std::ptrdiff_t>(tail.size() > n ? tail.size() - n : 0);
    return std::vector<std::string>(tail.begin() + skip, tail.end());
  });
}

void LineTarget::operator()(std::string_view line) const {
  std::string hidden = redact(line, secrets);
  if (log_path) append_log(*log_path, hidden);
  if (state) push_stderr(*state, id, std::move(hidden));
}

}  // namespace local_mcp
