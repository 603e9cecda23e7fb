// The preview-server registry, its janitor, and the helpers every preview-server command shares.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/component_path.h"
#include "base/utf8.h"
#include "preview_servers/preview_servers.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"

namespace preview_servers {

// Has to agree with ServerKeyEq: keys that compare equal must hash alike, so the folder goes
// through the component helpers in both. The name is hashed and compared exactly, which is why it
// has to be lower-cased before it enters a key.
std::size_t ServerKeyHash::operator()(const ServerKey& key) const {
  return base::components_hash(key.folder) ^ (std::hash<std::string>{}(key.name) * 31);
}

bool ServerKeyEq::operator()(const ServerKey& a, const ServerKey& b) const {
  return a.name == b.name && base::components_equal(a.folder, b.folder);
}

// "  Web " becomes "web"; find compares this form with the names in the keys.
std::string key_name(std::string_view name) { return base::ascii_lower(base::trim_unicode_white_space(name)); }

PreviewServerState::~PreviewServerState() {
  // The timer's callback captures this, so it must not stay scheduled once the object goes away.
  janitor_.with_lock([](framework::Timer& timer) { timer.cancel(); });
}

base::Status PreviewServerState::ensure_janitor(std::shared_ptr<terminals::DevServerState::Shared> dev) {
  janitor_.with_lock([&](framework::Timer& timer) {
    // Can be called on every start: a pending timer is left alone, and the lock keeps two
    // simultaneous starts from creating two. The callback shares ownership of the dev-server
    // state, which therefore lives at least as long as the timer's callback.
    if (timer.pending()) return;
    timer = framework::timers().every(kJanitorPeriod, kJanitorPeriod, "preview-janitor",
                                      [this, dev = std::move(dev)] { sweep(*dev, base::clock().steady_now()); });
  });
  return {};
}

// An idle server leaves in two steps. The sweep that finds it running only requests the stop and
// keeps the entry; a later sweep that finds it ended removes it. A server that ended by itself
// also stays until the idle limit, so its last output can still be read.
void PreviewServerState::sweep(terminals::DevServerState::Shared& dev, Instant now) {
  servers_->with_lock([&](Map& servers) {
    for (auto it = servers.begin(); it != servers.end();) {
      // The caller reads now before the lock is taken, so a touch in between can leave last_used
      // later than now. Such an entry counts as just used instead of giving a negative span.
      const auto idle = now > it->second.last_used ? now - it->second.last_used : Instant::duration::zero();
      if (idle < kIdleLimit) {
        ++it;
      } else if (it->second.running()) {
        (void)terminals::request_stop(dev, it->second.id);
        ++it;
      } else {
        // erase returns the next element, so the iterator is not advanced again.
        it = servers.erase(it);
      }
    }
  });
}

base::Result<FoundServer> PreviewServerState::find(std::string_view name,
                                                   const std::optional<std::filesystem::path>& folder) const {
  const std::string wanted = key_name(name);
  return servers_->with_lock([&](const Map& servers) -> base::Result<FoundServer> {
    // The pointers refer into the map and are valid only while its lock is held, so the result is
    // built inside the lambda.
    std::vector<const Map::value_type*> matches;
    for (const auto& entry : servers) {
      if (entry.first.name == wanted && (!folder || base::components_equal(entry.first.folder, *folder)))
        matches.push_back(&entry);
    }
    // Only a single match is accepted. Without a folder the same name may match in several
    // projects, and the caller is then asked to choose.
    if (matches.size() == 1) return FoundServer{matches[0]->first, matches[0]->second};
    if (matches.empty()) {
      if (servers.empty())
        return base::fail(
            fmt::format("No server named \"{}\" was started with previewStart, and none is running.", name));
      std::vector<std::string> known;
      // Lists the names as written in the launch file, not the lower-cased keys, sorted so the
      // text does not depend on the map's iteration order.
      for (const auto& [key, server] : servers) known.push_back(server.name);
      std::sort(known.begin(), known.end());
      return base::fail(fmt::format("No server named \"{}\" was started with previewStart. Known: {}.", name,
                                    fmt::join(known, ", ")));
    }
    std::vector<std::string> folders;
    for (const auto* m : matches) folders.push_back(m->first.folder.string());
    return base::fail(
        fmt::format("\"{}\" runs in several folders ({}). Pass `folder` to pick one.", name, fmt::join(folders, ", ")));
  });
}

void PreviewServerState::touch(const ServerKey& key) {
  const Instant now = base::clock().steady_now();
  servers_->with_lock([&](Map& servers) {
    // A key that is no longer registered is ignored, since the janitor may have removed it since
    // the caller's lookup.
    if (auto it = servers.find(key); it != servers.end()) it->second.last_used = now;
  });
}

void PreviewServerState::set_url(const ServerKey& key, std::string_view id, std::string_view url, std::uint16_t port) {
  servers_->with_lock([&](Map& servers) {
    auto it = servers.find(key);
    // The id guards against a late result: if another start has replaced the entry under this key
    // during the wait, the old server's URL must not land on the new one.
    if (it == servers.end() || it->second.id != id) return;
    it->second.url = std::string(url);
    it->second.port = port;
  });
}

void PreviewServerState::insert(ServerKey key, AgentServer server) {
  // Replaces an entry with the same key, such as an ended server or the previous attempt of a
  // retried start.
  servers_->with_lock([&](Map& servers) { servers.insert_or_assign(std::move(key), std::move(server)); });
}

std::optional<AgentServer> PreviewServerState::lookup(const ServerKey& key) const {
  return servers_->with_lock([&](const Map& servers) -> std::optional<AgentServer> {
    auto it = servers.find(key);
    if (it == servers.end()) return std::nullopt;
    // Returns a copy, so later changes to last_used, url or port in the registry do not show in
    // it.
    return it->second;
  });
}

std::vector<std::string> PreviewServerState::running_in(const std::filesystem::path& folder,
                                                        const ServerKey& except) const {
  return servers_->with_lock([&](const Map& servers) {
    std::vector<std::string> names;
    for (const auto& [key, server] : servers) {
      // Leaves out the server about to be started and counts only live processes; ended ones that
      // are still registered take up no place.
      if (!ServerKeyEq{}(key, except) && base::components_equal(key.folder, folder) && server.running())
        names.push_back(server.name);
    }
    return names;
  });
}

base::Result<std::filesystem::path> project_dir(const workspace_access::ScopedRoots& roots, std::string_view folder) {
  ASSIGN_OR_RETURN(auto path, workspace_access::resolve_path(roots, folder, workspace_access::Reach::Extended));
  // The error_code overload does not throw; a failed file system query is reported as not being a
  // directory.
  if (std::error_code ec; !std::filesystem::is_directory(path, ec))
    return base::fail(fmt::format("`folder` is not a directory: {}", folder));
  return path;
}

std::string render_line(const terminals::LogLine& line) {
  if (line.stream == "stderr") return "[stderr] " + line.text;
  return line.text;
}

std::vector<std::string> render_lines(const std::vector<terminals::LogLine>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) out.push_back(render_line(line));
  return out;
}

std::vector<std::string> output_tail(base::Guarded<terminals::LogRing>& log, std::size_t n) {
  // Rendering happens under the log's lock, and the lines come back as strings of their own. The
  // empty second argument means no filter.
  return log.with_lock([&](const terminals::LogRing& ring) { return render_lines(ring.tail(n, std::nullopt)); });
}

}  // namespace preview_servers
