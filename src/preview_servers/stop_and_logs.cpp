// Stop, logs and log-since of the preview servers.
#include "preview_servers/stop_and_logs.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/utf8.h"
#include "preview_servers/internal/exit_wait.h"

namespace preview_servers {
namespace {

std::string dump(const nlohmann::ordered_json& j) {
  // Log lines may hold invalid UTF-8; the replace handler substitutes it, so one bad byte does not
  // make the whole reply fail.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each command goes through here, so reading logs also postpones the janitor's idle stop. The
// lookup and the touch take the registry lock one after the other, and a failed lookup touches
// nothing.
base::Result<FoundServer> use(PreviewServerState& previews, const ServerQuery& query) {
  ASSIGN_OR_RETURN(auto found, previews.find(query.name, query.folder));
  previews.touch(found.key);
  return found;
}

// "running", and "exitCode" once the process ended with one.
void put_state(nlohmann::ordered_json& j, const AgentServer& server) {
  // A process that ended without an exit code has an outer value and an empty inner one: it is
  // reported as not running, with no "exitCode" key.
  const auto status = server.exit_status->get();
  j["running"] = !status.has_value();
  if (status && *status) j["exitCode"] = **status;
}

}  // namespace

base::Result<ServerQuery> server_query(const workspace_access::ScopedRoots& roots, std::string name,
                                       const std::optional<std::string>& folder) {
  ServerQuery query{std::move(name), std::nullopt};
  if (folder) {
    // A folder that does not resolve fails here, before the registry is asked.
    ASSIGN_OR_RETURN(auto dir, project_dir(roots, *folder));
    query.folder = std::move(dir);
  }
  return query;
}

base::Result<std::string> stop_blocking(PreviewServerState& previews, terminals::DevServerState& dev,
                                        const ServerQuery& query) {
  ASSIGN_OR_RETURN(auto found, use(previews, query));
  const AgentServer& server = found.server;
  nlohmann::ordered_json j;
  j["name"] = server.name;
  // An ended server is not an error; its entry is left in place, which keeps its output readable.
  if (!server.running()) {
    j["stopped"] = false;
    j["note"] = "The server had already exited. previewLogs still shows its last output.";
    return dump(j);
  }
  // Taken before the request, so the time spent on the request counts towards the wait.
  const auto until = base::clock().steady_now() + kStopWait;
  (void)terminals::request_stop(dev, server.id);
  (void)internal::wait_for_exit(server, until);
  j["stopped"] = true;
  // Asked again because the wait may run out first. "stopped" is true either way, and only the
  // note tells a finished stop from one still under way.
  j["note"] = server.running() ? "Stop requested; the process is still shutting down." : "Stopped.";
  return dump(j);
}

base::Result<std::string> read_logs(PreviewServerState& previews, const ServerQuery& query,
                                    std::optional<std::uint32_t> lines, const std::optional<std::string>& grep) {
  ASSIGN_OR_RETURN(auto found, use(previews, query));
  const AgentServer& server = found.server;
  // A missing count gives 50, 0 is raised to 1 and 1000 is cut to 200.
  const std::size_t count = std::clamp<std::uint32_t>(lines.value_or(kDefaultLogLines), 1, kMaxLogLines);
  std::optional<std::string_view> filter;
  // A blank pattern counts as none, but any other is used untrimmed, so its outer spaces take part
  // in the match. The view points into the caller's string.
  if (grep && !base::trim_unicode_white_space(*grep).empty()) filter = *grep;
  // Lines and total are read under one lock so they describe the same moment; rendering happens
  // after it is released.
  auto [picked, buffered] = server.log->with_lock([&](const terminals::LogRing& ring) {
    return std::pair{ring.tail(count, filter), ring.lines().size()};
  });
  nlohmann::ordered_json j;
  j["name"] = server.name;
  put_state(j, server);
  if (server.url) j["url"] = *server.url;
  j["lines"] = render_lines(picked);
  j["buffered"] = buffered;
  if (filter) j["grep"] = *grep;
  return dump(j);
}

base::Result<std::string> read_log_slice(PreviewServerState& previews, const ServerQuery& query,
                                         std::optional<std::uint64_t> cursor) {
  ASSIGN_OR_RETURN(auto found, use(previews, query));
  const AgentServer& server = found.server;
  // Without a cursor the slice starts at the ring's current total, so a first call skips older
  // output and obtains a cursor to continue from.
  const auto slice = server.log->with_lock(
      [&](const terminals::LogRing& ring) { return ring.since(cursor.value_or(ring.total()), kMaxSliceLines); });
  nlohmann::ordered_json j;
  j["name"] = server.name;
  put_state(j, server);
  j["first"] = slice.first;
  j["lines"] = render_lines(slice.lines);
  // Passing this value to the next call continues where the slice ended.
  j["cursor"] = slice.next;
  j["skipped"] = slice.dropped;
  return dump(j);
}

}  // namespace preview_servers
