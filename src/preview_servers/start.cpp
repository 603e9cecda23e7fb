// The start of a preview server from the launch file.
#include "preview_servers/start.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/capped_read.h"
#include "base/clock.h"
#include "base/component_path.h"
#include "base/utf8.h"
#include "preview_servers/internal/loopback_socket.h"
#include "processes/command_resolver.h"
#include "terminals/launch_config.h"
#include "terminals/working_folder.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"

namespace preview_servers {
namespace {

namespace fs = std::filesystem;
using internal::Loopback;

constexpr std::string_view kLaunchFile = ".ambrel/launch.json";

struct Candidate {
  fs::path folder;
  terminals::LaunchEntry entry;
};

// Collected over all searched folders before anything is decided, so that one reply can name every
// problem and all available entries.
struct Search {
  std::vector<Candidate> candidates;
  std::vector<std::string> problems;
  std::vector<std::string> available;
  // Set as soon as a launch file exists, even one that cannot be read or parsed. It decides
  // between advice to create the file and a report on what is wrong with it.
  bool any_file = false;
};

std::string missing_file_text() {
  constexpr std::string_view kSample =
      "{\n"
      "  \"version\": \"0.0.1\",\n"
      "  \"configurations\": [\n"
      "    { \"name\": \"web\", \"command\": [\"pnpm\", \"dev\"], \"cwd\": \".\", \"port\": 3000 }\n"
      "  ]\n"
      "}";
  // The sample is passed as an argument, not as part of the format string, so its braces are not
  // taken for placeholders.
  return fmt::format(
      "No {} exists in the shared folders. Create it in the project folder first with writeFile, in this "
      "format:\n{}\n\"command\" is the program and its arguments (no shell); \"cwd\" is relative to the project "
      "folder; \"port\" is optional, without it the app picks a free one. The app always passes the port as PORT. "
      "Then call previewStart again.",
      kLaunchFile, kSample);
}

// One folder's launch file: its matching entry, its problems and its entry names.
void search_folder(const fs::path& folder, std::string_view wanted, std::string_view requested, Search& search) {
  const fs::path file = folder / kLaunchFile;
  const std::string shown = file.string();
  auto text = base::read_capped_regular(file, kMaxLaunchFileBytes);
  if (!text) {
    const auto& e = text.error();
    // A folder without a launch file is normal when several folders are searched, so it adds no
    // problem. Other read errors are recorded, because a file that is there but unusable would
    // otherwise look missing.
    if (e.kind == base::CappedReadError::Kind::Io && e.error.os_code == ENOENT) return;
    search.any_file = true;
    if (e.kind == base::CappedReadError::Kind::TooLarge) {
      search.problems.push_back(fmt::format("{}: larger than 256 KB", shown));
    } else {
      const std::string why = e.kind == base::CappedReadError::Kind::NotRegular ? "not a regular file" : e.error.text();
      search.problems.push_back(fmt::format("{}: cannot be read ({})", shown, why));
    }
    return;
  }
  search.any_file = true;
  if (!base::is_valid_utf8(*text)) {
    search.problems.push_back(fmt::format("{}: cannot be read (stream did not contain valid UTF-8)", shown));
    return;
  }
  auto parsed = terminals::parse_launch_file(*text);
  if (!parsed) {
    search.problems.push_back(fmt::format("{}: {}", shown, parsed.error()));
    return;
  }
  bool matched = false;
  for (const auto& entry : parsed->entries) {
    // Names match regardless of ASCII case. The first match ends the search, so a folder adds at
    // most one candidate; more than one candidate therefore means several folders and not a
    // duplicate within one file.
    if (base::ascii_iequals(entry.name, wanted)) {
      search.candidates.push_back({folder, entry});
      matched = true;
      break;
    }
  }
  // Invalid entries matter only if no valid one matched. Their reason then explains why a name the
  // user can see in the file was not found.
  if (!matched) {
    for (const auto& invalid : parsed->invalid) {
      if (invalid.name && base::ascii_iequals(*invalid.name, wanted)) {
        search.problems.push_back(fmt::format("{}: entry \"{}\" is invalid: {}", shown, requested, invalid.reason));
        break;
      }
    }
  }
  for (const auto& entry : parsed->entries) search.available.push_back(entry.name);
}

std::string not_found_text(std::string_view requested, Search& search) {
  std::string text = fmt::format("No valid server named \"{}\" in {}.", requested, kLaunchFile);
  if (!search.problems.empty()) text += fmt::format(" {}", fmt::join(search.problems, " "));
  auto& names = search.available;
  std::sort(names.begin(), names.end());
  // unique removes only neighbouring duplicates, hence the sort before it: web, api, web becomes
  // api, web. Both change the caller's list in place.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (!names.empty()) {
    text += fmt::format(" Available: {}.", fmt::join(names, ", "));
  } else {
    text += " The file defines no valid server yet.";
  }
  return text + " Add or fix the entry (the user confirms that write), then call previewStart again.";
}

// For display only: words holding spaces are not quoted, so ["node", "my app.js"] reads as three
// words. The process gets its arguments from the list itself.
std::string display_command(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

// The entry's own port when nobody accepts connections on it, on 127.0.0.1 or [::1].
base::Result<std::uint16_t> fixed_port(std::uint16_t port) {
  // A successful connection means somebody holds the port. Both families are tried because a
  // server may listen on just one of them.
  for (Loopback family : {Loopback::V4, Loopback::V6}) {
    if (internal::connect_loopback(family, port, kProbeConnectTimeout))
      return base::fail(fmt::format(
          "Port {} from launch.json is already in use by another process. Stop that process, or remove \"port\" from "
          "the entry so the app picks a free one and passes it as PORT.",
          port));
  }
  return port;
}

bool complains_address_in_use(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    // Lower-casing first covers both the error name EADDRINUSE and the system's message text in
    // any ASCII case.
    const std::string lower = base::ascii_lower(line);
    return lower.find("eaddrinuse") != std::string::npos || lower.find("address already in use") != std::string::npos;
  });
}

// The wait and its reply, for a new process or a reused one.
base::Result<PreviewStartResult> await_ready(PreviewServerState& previews, const ServerKey& key,
                                             const StartContext& context, Exited* ended) {
  const AgentServer& server = context.server;
  const auto outcome = wait_until_ready(server);
  if (const auto* ready = std::get_if<Ready>(&outcome)) {
    // Recording the URL lets a later start of the same running server reply at once. After a
    // timeout none is recorded, so the next call probes again.
    previews.set_url(key, server.id, ready->url, ready->port);
    previews.touch(key);
    return finish_start(context, ready->url, ready->port, true, {});
  }
  if (std::holds_alternative<TimedOut>(outcome))
    return finish_start(context, server_url(server.port), server.port, false, output_tail(*server.log, kNotReadyLines));
  const auto& exited = std::get<Exited>(outcome);
  if (ended) *ended = exited;
  return base::fail(startup_failure_message(context.name, server.port, exited.code, exited.early,
                                            output_tail(*server.log, kFailureLines)));
}

}  // namespace

base::Result<PreviewStartResult> start_blocking(const workspace_access::ScopedRoots& roots,
                                                terminals::DevServerState& dev, PreviewServerState& previews,
                                                std::string_view name, const std::optional<std::string>& folder) {
  // The trimmed name is used for matching, while the messages quote the name as the caller passed
  // it.
  const std::string_view wanted = base::trim_unicode_white_space(name);
  if (wanted.empty()) return base::fail("`name` is empty. Pass the name of an entry in .ambrel/launch.json.");
  // Comes before any server is registered, so none runs without the idle sweep.
  TRY(previews.ensure_janitor(dev.shared));

  std::vector<fs::path> folders;
  if (folder) {
    ASSIGN_OR_RETURN(auto dir, project_dir(roots, *folder));
    folders.push_back(std::move(dir));
  } else {
    // Without a folder argument every granted root is searched, which is how one name can turn up
    // more than once.
    folders = roots.snapshot();
  }

  Search search;
  for (const auto& f : folders) search_folder(f, wanted, name, search);
  if (search.candidates.empty()) {
    if (!search.any_file) return base::fail(missing_file_text());
    return base::fail(not_found_text(name, search));
  }
  if (search.candidates.size() > 1) {
    std::vector<std::string> paths;
    for (const auto& c : search.candidates) paths.push_back(c.folder.string());
    return base::fail(
        fmt::format("\"{}\" is defined in several shared folders ({}). Pass `folder` with the one you mean.", name,
                    fmt::join(paths, ", ")));
  }
  const Candidate& candidate = search.candidates.front();
  const auto& entry = candidate.entry;
  // Built from the entry's spelling and not from the request, so "WEB" and "web" lead to the same
  // registered server.
  const ServerKey key{candidate.folder, base::ascii_lower(entry.name)};
  const std::string command = display_command(entry.command);

  // An ended server under this key falls through to a new start, whose insert replaces the old
  // entry.
  if (auto existing = previews.lookup(key); existing && existing->running()) {
    previews.touch(key);
    StartContext context{entry.name, candidate.folder, *existing, true};
    // The URL is present only after an earlier wait succeeded, and the port was updated with it.
    // This reply is given without a new probe; otherwise the wait is taken up again.
    if (existing->url) return finish_start(context, *existing->url, existing->port, true, {});
    return await_ready(previews, key, context, nullptr);
  }

  // The key itself is left out of the count: with four others running this start makes the fifth,
  // with five others it is refused.
  if (auto others = previews.running_in(candidate.folder, key); others.size() >= kMaxServersPerProject) {
    std::sort(others.begin(), others.end());
    return base::fail(
        fmt::format("{} servers already run in this project ({}). Stop one with previewStop before "
                    "starting \"{}\".",
                    kMaxServersPerProject, fmt::join(others, ", "), entry.name));
  }

  // Without "cwd" the server runs in the project folder itself.
  const std::string cwd_text =
      entry.cwd ? base::join_path(candidate.folder, *entry.cwd).string() : candidate.folder.string();
  ASSIGN_OR_RETURN(auto resolved_cwd,
                   workspace_access::resolve_path_in_root(roots, cwd_text, workspace_access::Reach::Extended));
  const fs::path& cwd = resolved_cwd.path;
  TRY(roots.confine_to_isolated_worktree(cwd));
  const std::string not_folder = fmt::format("\"cwd\" is not a directory: {}", cwd_text);
  if (std::error_code ec; !fs::is_directory(cwd, ec)) return base::fail(not_folder);
  // The descriptor stays open across all attempts. Each launch only borrows the raw number below,
  // and ownership remains with cwd_fd until this function returns.
  ASSIGN_OR_RETURN(base::UniqueFd cwd_fd, terminals::open_working_folder(resolved_cwd, not_folder));

  const std::string first{base::trim_unicode_white_space(entry.command.front())};
  std::string program;
  // A first word with a slash or backslash is a path relative to the working folder, resolved
  // through the granted roots and required to be a regular file. A bare word such as "pnpm" goes
  // to the command resolver instead.
  if (first.find_first_of("/\\") != std::string::npos) {
    const std::string program_text = base::join_path(cwd, first).string();
    ASSIGN_OR_RETURN(auto resolved,
                     workspace_access::resolve_path(roots, program_text, workspace_access::Reach::Extended));
    if (std::error_code ec; !fs::is_regular_file(resolved, ec))
      return base::fail(fmt::format("The program is not a file: {}", program_text));
    program = resolved.string();
  } else {
    program = processes::resolve_command(first);
  }

  // The loop has no condition of its own; each pass returns or goes on to another attempt, and the
  // limit is enforced by the check at the end.
  for (int attempt = 1;; ++attempt) {
    std::uint16_t port = 0;
    if (entry.port) {
      ASSIGN_OR_RETURN(port, fixed_port(*entry.port));
    } else {
      // Picked again on each attempt, so a retry does not depend on the port that has just failed.
      auto free = internal::free_loopback_port();
      if (!free) return base::fail(fmt::format("No free port found for the dev server: {}", free.error()));
      port = *free;
    }
    // Built anew for each attempt, since the spawn call takes it by move.
    terminals::DevLaunch launch;
    launch.program = program;
    launch.cwd_label = cwd.string();
    launch.command_label = command;
    launch.cwd = cwd;
    launch.cwd_fd = cwd_fd.get();
    // The first word has already become the program; the rest are passed as separate arguments,
    // with no shell to split or expand them.
    launch.args.assign(entry.command.begin() + 1, entry.command.end());
    launch.env = entry.env;
    // The readiness wait probes this same port first; a server that ignores the variable can still
    // be found through the URL it announces.
    launch.env.emplace_back("PORT", std::to_string(port));
    auto spawned = terminals::spawn_dev_server(dev, std::move(launch));
    if (!spawned)
      return base::fail(fmt::format("{} (launch.json entry \"{}\": {})", spawned.error(), entry.name, command));

    AgentServer server;
    server.name = entry.name;
    server.id = spawned->id;
    server.command = command;
    // One clock reading for both: started anchors the readiness deadline and the early-exit test,
    // last_used the janitor's idle time.
    server.started = server.last_used = base::clock().steady_now();
    server.log = spawned->logs;
    server.exit_status = spawned->exit;
    server.detected_url = spawned->url;
    server.port = port;
    // Registered before the wait, so that stop and log calls can find the server while it is still
    // starting.
    previews.insert(key, server);

    Exited ended;
    auto result = await_ready(previews, key, StartContext{entry.name, candidate.folder, server, false}, &ended);
    // Returns on readiness and on a timeout alike. Past this point the process has ended, so
    // await_ready has filled in ended.
    if (result) return result;
    // All conditions must hold: the app picked the port, attempts remain, the exit came early and
    // the output complains about the address. A fixed port is not retried, as another number would
    // contradict the entry. On the third attempt the failure goes to the caller.
    const bool again = !entry.port && attempt < kMaxAttempts && ended.early &&
                       complains_address_in_use(output_tail(*server.log, kFailureLines));
    if (!again) return result;
  }
}

}  // namespace preview_servers
