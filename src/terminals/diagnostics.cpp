/*
 * Checks one file after an edit by running the linter or formatter that fits its extension and
 * turning the output into a short report. diagnose resolves the path, picks the deepest workspace
 * root holding it and dispatches on the extension to eslint, ruff or gofmt. Each of these builds a
 * command, hands it to run_check, which runs it under a time limit with bounded capture, and
 * reduces the text to one line per finding. report_with_overflow then trims, clips and joins those
 * lines, and to_json serialises the result. Nothing is kept between calls.
 */
#include "terminals/diagnostics.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "processes/command_resolver.h"
#include "platform/process/spawn.h"
#include "processes/code_process.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"

namespace terminals {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEslintConfigs[] = {"eslint.config.js", "eslint.config.mjs", "eslint.config.cjs",
                                               "eslint.config.ts", "eslint.config.mts", "eslint.config.cts",
                                               ".eslintrc",        ".eslintrc.js",      ".eslintrc.cjs",
                                               ".eslintrc.json",   ".eslintrc.yml",     ".eslintrc.yaml"};

// One output stream of a tool, held up to kCaptureLimit bytes; truncated records that something
// beyond that was dropped.
struct Capture {
  std::string bytes;
  bool truncated = false;
};

// Keeps what fits; the rest is read and dropped so the tool never blocks.
processes::RunOutput::Sink into(Capture& capture) {
  return [&capture](std::string_view bytes) {
    // Cannot wrap below zero, because no append takes more than the room left. Once the limit is
    // reached room is 0, and further non-empty chunks just set the flag.
    const std::size_t room = kCaptureLimit - capture.bytes.size();
    if (bytes.size() > room) capture.truncated = true;
    capture.bytes.append(bytes.substr(0, std::min(room, bytes.size())));
  };
}

// Compares whole path components, not characters: /a/bc is not inside /a/b, while /a/b/c is, and a
// path counts as inside itself. It works on the spelling alone, so symlinks and ".." must be
// resolved beforehand.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The root directory counts as a component, so /a/b gives 3. Used to tell which of two nested
// roots is deeper.
std::size_t component_count(const fs::path& p) { return std::size_t(std::distance(p.begin(), p.end())); }

// Falls back to the path as given when it cannot be resolved, for instance because it does not
// exist, so callers get a path rather than an exception.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Null, empty, missing and non-directory values all give false; the error_code overload keeps a
// failing lookup from throwing.
bool is_folder(const char* value) {
  std::error_code ec;
  return value && *value && fs::is_directory(value, ec);
}

// The working folder for ruff and gofmt. HOME and USERPROFILE are taken only if they name an
// existing directory; TMPDIR is merely checked for being non-empty, and /tmp is the last resort.
fs::path home_folder() {
  const char* home = std::getenv("HOME");
  if (is_folder(home)) return canonical_or_same(home);
  const char* profile = std::getenv("USERPROFILE");
  if (is_folder(profile)) return canonical_or_same(profile);
  const char* tmp = std::getenv("TMPDIR");
  return canonical_or_same(tmp && *tmp ? tmp : "/tmp");
}

// Tries the file's own folder first, then each parent up to and including root, and returns the
// first hit, so the nearest match wins.
std::optional<fs::path> walk_up(const fs::path& file, const fs::path& root, auto&& test) {
  for (fs::path dir = file.parent_path(); inside(dir, root); dir = dir.parent_path()) {
    if (auto found = test(dir)) return found;
    // The parent of "/" is "/" itself; without this stop a search with "/" as root and no hit
    // would loop for ever.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

PostEditDiagnostics timed_out(std::string_view tool) { return {std::string(tool), "timedOut", "", false}; }

}  // namespace

std::string to_json(const std::optional<PostEditDiagnostics>& result) {
  if (!result) return "null";
  nlohmann::ordered_json j;
  j["tool"] = result->tool;
  j["status"] = result->status;
  j["output"] = result->output;
  j["truncated"] = result->truncated;
  // The replace handler substitutes invalid UTF-8 in the output; the default handler would throw
  // on it.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Limits a line to kMaxLineChars decoded characters, not bytes, so a multi-byte character is not
// cut in half. A line of exactly that length comes back unchanged; a longer one gets an ellipsis
// on top of the limit.
std::string clip_line(std::string_view line) {
  std::size_t at = 0, chars = 0;
  while (at < line.size() && chars < kMaxLineChars) {
    auto step = base::decode_utf8_step(line, at);
    // A step of length 0 would leave the position where it is, so it jumps to the end of the line
    // instead.
    at += step.length == 0 ? line.size() - at : step.length;
    ++chars;
  }
  if (at >= line.size()) return std::string(line);
  return std::string(line.substr(0, at)) + "…";
}

// Drops the file name that tools put before a position, as the report concerns a single file. With
// base /p and file /p/src/a.go, both "/p/src/a.go:3:1: x" and "src/a.go:3:1: x" become "3:1: x".
// The colon must follow the name directly, so a line about /p/src/a.go.bak stays whole.
std::string without_path_prefix(std::string_view line, const fs::path& file, const fs::path& base) {
  auto strip = [&](const std::string& prefix) -> std::optional<std::string> {
    if (!prefix.empty() && line.size() > prefix.size() && line.starts_with(prefix) && line[prefix.size()] == ':')
      return std::string(line.substr(prefix.size() + 1));
    return std::nullopt;
  };
  if (auto s = strip(file.string())) return *s;
  // Stays empty when the file lies outside base, and strip ignores an empty prefix; otherwise any
  // line starting with a colon would lose it.
  std::string relative = inside(file, base) && file != base ? file.lexically_relative(base).string() : std::string();
  if (auto s = strip(relative)) return *s;
  return std::string(line);
}

// Removes trailing white space before clipping, so padding does not use up the character limit,
// and drops lines left blank. Leading indentation stays.
std::vector<std::string> prepare_report_lines(const std::vector<std::string>& raw_lines) {
  std::vector<std::string> out;
  for (const auto& raw : raw_lines) {
    std::string_view trimmed = base::trim_unicode_white_space_end(raw);
    if (!trimmed.empty()) out.push_back(clip_line(trimmed));
  }
  return out;
}

// A final line feed adds no empty line: "a\nb\n" gives two entries, while "a\n\nb" gives three. A
// carriage return is removed only directly before a line feed.
std::vector<std::string> split_report_lines(std::string_view text, const fs::path& file, const fs::path& base) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(without_path_prefix(line, file, base));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Takes whole lines in order until the line or byte limit would be passed, then says how many were
// left out: if 10 of 12 fit, the text ends with "… 2 more line(s) not shown" and truncated is set.
// Blank lines are dropped first, so input with nothing else yields no report.
std::optional<PostEditDiagnostics> report_with_overflow(std::string_view tool,
                                                        const std::vector<std::string>& raw_lines, bool truncated) {
  const auto lines = prepare_report_lines(raw_lines);
  if (lines.empty()) return std::nullopt;
  std::string text;
  std::size_t taken = 0;
  while (taken < lines.size() && taken < kMaxReportLines && text.size() + lines[taken].size() <= kMaxReportBytes) {
    if (taken > 0) text += '\n';
    text += lines[taken++];
  }
  if (taken < lines.size()) {
    text += "\n… " + std::to_string(lines.size() - taken) + " more line(s) not shown";
    truncated = true;
  }
  return PostEditDiagnostics{std::string(tool), "issues", std::move(text), truncated};
}

bool has_eslint_config(const fs::path& folder) {
  std::error_code ec;
  for (auto name : kEslintConfigs) {
    if (fs::is_regular_file(folder / name, ec)) return true;
  }
  // Reached only when none of the dedicated config files exists here. An "eslintConfig" key in
  // package.json counts whatever its value.
  const auto package = folder / "package.json";
  if (!fs::is_regular_file(package, ec)) return false;
  std::string text;
  {
    std::FILE* f = std::fopen(package.c_str(), "rb");
    if (!f) return false;
    char buf[8192];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  // Parsing without exceptions: malformed JSON yields a discarded value, which is not an object
  // and so counts as no config.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  return doc.is_object() && doc.contains("eslintConfig");
}

std::optional<fs::path> eslint_binary(const fs::path& folder) {
  std::error_code ec;
  auto candidate = folder / "node_modules" / ".bin" / "eslint";
  if (fs::is_regular_file(candidate, ec)) return candidate;
  return std::nullopt;
}

std::optional<std::vector<std::string>> eslint_report_lines(std::string_view stdout_text) {
  auto doc = nlohmann::json::parse(base::trim_unicode_white_space(stdout_text), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  std::vector<std::string> lines;
  if (!doc.is_array()) return lines;
  // A missing, negative or non-integer position becomes 0 instead of throwing.
  auto position = [](const nlohmann::json& m, const char* key) -> std::uint64_t {
    auto it = m.find(key);
    return it != m.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  for (const auto& file : doc) {
    if (!file.is_object() || !file.contains("messages") || !file["messages"].is_array()) continue;
    for (const auto& m : file["messages"]) {
      if (!m.is_object()) continue;
      std::string text = m.contains("message") && m["message"].is_string() ? m["message"].get<std::string>() : "";
      // Keeps each finding on a single line, which the line count in report_with_overflow relies
      // on.
      std::replace(text.begin(), text.end(), '\n', ' ');
      std::optional<std::string> rule;
      if (m.contains("ruleId") && m["ruleId"].is_string()) rule = m["ruleId"].get<std::string>();
      // ESLint reports a file excluded by its ignore rules as a message without a rule; that says
      // nothing about the code, so it is left out.
      if (!rule && text.starts_with("File ignored")) continue;
      const bool error =
          m.contains("severity") && m["severity"].is_number_integer() && m["severity"].get<std::int64_t>() == 2;
      std::string line = std::to_string(position(m, "line")) + ":" + std::to_string(position(m, "column")) + " " +
                         (error ? "error" : "warning") + " " + text;
      if (rule) line += " (" + *rule + ")";
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

// Runs one tool to its end or to the limit. A failed spawn or a failed poll returns a default
// outcome, and a timeout kills the child and returns without any captured text.
CheckOutcome run_check(const CheckCommand& command, std::chrono::milliseconds limit) {
  using platform::process::Stdio;
  platform::process::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  options.cwd = command.cwd;
  options.env = platform::process::Environment::inherit();
  options.stdin_mode = Stdio::null();
  options.stdout_mode = Stdio::pipe();
  options.stderr_mode = Stdio::pipe();
  // Has to follow the assignment of env, which would otherwise put the inherited variables back.
  processes::remove_sensitive_env(options);
  auto spawned = platform::process::spawn(std::move(options));
  if (!spawned) return {};
  platform::process::Child child = std::move(*spawned);

  // Declared before pipes because its sinks hold references to both captures, so they must outlive
  // it.
  Capture out, err;
  processes::RunOutput pipes(child.take_stdout(), child.take_stderr(), into(out), into(err));
  CheckOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto status = child.poll_exit();
    if (!status) {
      child.kill_and_reap();
      return {};
    }
    if (*status) {
      // What the tool left running ends with it.
      auto reaped = child.end_session_and_reap(SIGTERM, processes::kStopGrace);
      outcome.exited_normally = reaped && reaped->code.has_value();
      // An end by a signal leaves 0 here, so the code means something only together with
      // exited_normally.
      outcome.exit_code = reaped && reaped->code ? *reaped->code : 0;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      child.kill_and_reap();
      outcome.kind = CheckOutcome::Kind::TimedOut;
      return outcome;
    }
    // Sleeps until output arrives, the child ends or the time is up. Rounding up turns a remaining
    // 0.4 ms into 1, not 0, which would make the loop spin just before the deadline.
    pipes.wait_once(child.pidfd(), int(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
  }
  // Output written just before the exit may still sit in the pipes. The two-second bound keeps a
  // pipe that stays open from holding up the result.
  pipes.drain(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  outcome.kind = CheckOutcome::Kind::Finished;
  outcome.stdout_text = base::utf8_lossy(out.bytes);
  outcome.stderr_text = base::utf8_lossy(err.bytes);
  outcome.truncated = out.truncated || err.truncated;
  return outcome;
}

std::optional<PostEditDiagnostics> eslint(const fs::path& project_root, const fs::path& file) {
  auto config = walk_up(file, project_root, [](const fs::path& d) -> std::optional<fs::path> {
    return has_eslint_config(d) ? std::optional(d) : std::nullopt;
  });
  if (!config) return std::nullopt;
  // Searched separately from the config, since the two may lie at different levels: a config in
  // packages/a can go with a binary in the node_modules of the project root. The tool runs in the
  // config's folder.
  auto program = walk_up(file, project_root, [](const fs::path& d) { return eslint_binary(d); });
  if (!program) return std::nullopt;
  auto outcome = run_check({program->string(), {"--format", "json", "--no-color", file.string()}, *config});
  if (outcome.kind == CheckOutcome::Kind::Failed) return std::nullopt;
  if (outcome.kind == CheckOutcome::Kind::TimedOut) return timed_out("eslint");
  // ESLint exits with 0 or 1 after a completed run and with 2 on a fatal error. Truncated output
  // is rejected too, as JSON cut short cannot be parsed.
  if (!outcome.exited_normally || (outcome.exit_code != 0 && outcome.exit_code != 1) || outcome.truncated)
    return std::nullopt;
  auto lines = eslint_report_lines(outcome.stdout_text);
  if (!lines) return std::nullopt;
  return report_with_overflow("eslint", *lines, false);
}

std::optional<PostEditDiagnostics> ruff(const fs::path& file, const fs::path& cwd) {
  auto program = processes::find_executable("ruff");
  if (!program) return std::nullopt;
  auto outcome = run_check({program->string(),
                            {"check", "--no-fix", "--no-cache", "--quiet", "--output-format", "concise", file.string()},
                            cwd});
  if (outcome.kind == CheckOutcome::Kind::Failed) return std::nullopt;
  if (outcome.kind == CheckOutcome::Kind::TimedOut) return timed_out("ruff");
  // Ruff exits with 1 when it has found violations; 0 means none and 2 an error of its own.
  if (!outcome.exited_normally || outcome.exit_code != 1) return std::nullopt;
  return report_with_overflow("ruff", split_report_lines(outcome.stdout_text, file, cwd), outcome.truncated);
}

std::optional<PostEditDiagnostics> gofmt(const fs::path& file, const fs::path& cwd) {
  auto program = processes::find_executable("gofmt");
  if (!program) return std::nullopt;
  auto outcome = run_check({program->string(), {"-l", "-e", file.string()}, cwd});
  if (outcome.kind == CheckOutcome::Kind::Failed) return std::nullopt;
  if (outcome.kind == CheckOutcome::Kind::TimedOut) return timed_out("gofmt");
  // With -e syntax errors go to stderr, and with -l the name of a file whose formatting differs
  // goes to stdout. Errors take precedence; the fixed sentence is used only if stderr is blank and
  // a name was listed. The exit code plays no part.
  auto lines = split_report_lines(outcome.stderr_text, file, cwd);
  const bool silent = std::all_of(lines.begin(), lines.end(),
                                  [](const std::string& l) { return base::trim_unicode_white_space(l).empty(); });
  if (silent && !base::trim_unicode_white_space(outcome.stdout_text).empty())
    lines = {"The file is not gofmt-formatted."};
  return report_with_overflow("gofmt", lines, outcome.truncated);
}

// Gives nothing at all when the path does not resolve to a regular file within a root, the
// extension has no tool, or the tool is skipped or not permitted.
std::optional<PostEditDiagnostics> diagnose(const workspace_access::ScopedRoots& view, std::string_view path,
                                            bool allow_project_tools, bool folder_trusted,
                                            const std::vector<std::string>& skip_tools) {
  auto resolved = workspace_access::resolve_path(view, path, workspace_access::Reach::Strict);
  std::error_code ec;
  if (!resolved || !fs::is_regular_file(*resolved, ec)) return std::nullopt;
  const fs::path file = *resolved;

  std::optional<fs::path> root;
  for (const auto& r : workspace_access::scope_roots(view)) {
    auto c = canonical_or_same(r);
    // The deepest root wins: with /w and /w/app, the file /w/app/x.ts belongs to /w/app. This root
    // is also where the upward searches for ESLint stop.
    if (inside(file, c) && (!root || component_count(c) > component_count(*root))) root = c;
  }
  if (!root) return std::nullopt;

  std::string ext = file.extension().string();
  // Under 2 bytes there is no extension, or just the dot. The dot is cut off and ASCII letters are
  // lowered, so "A.PY" is handled as py.
  if (ext.size() < 2 || !base::is_valid_utf8(ext)) return std::nullopt;
  ext = base::ascii_lower(std::string_view(ext).substr(1));
  const fs::path home = home_folder();
  // Ruff and gofmt run in the home folder. If that folder is itself inside the root, as with root
  // /home and home /home/u, they need folder_trusted; with root /home/u/app they do not.
  const bool global_allowed = folder_trusted || !inside(home, *root);
  auto skipped = [&](std::string_view tool) {
    return std::find(skip_tools.begin(), skip_tools.end(), tool) != skip_tools.end();
  };
  auto clean = [](std::string_view tool) { return PostEditDiagnostics{std::string(tool), "clean", "", false}; };

  static constexpr std::string_view kScripts[] = {"js", "ts", "jsx", "tsx", "mjs", "cjs", "mts", "cts"};
  if (std::find(std::begin(kScripts), std::end(kScripts), ext) != std::end(kScripts)) {
    // ESLint is started from the project's own node_modules, so it depends on allow_project_tools
    // rather than on global_allowed.
    if (!allow_project_tools || skipped("eslint")) return std::nullopt;
    return eslint(*root, file).value_or(clean("eslint"));
  }
  if (ext == "py" || ext == "pyi") {
    if (!global_allowed || skipped("ruff")) return std::nullopt;
    return ruff(file, home).value_or(clean("ruff"));
  }
  if (ext == "go") {
    if (!global_allowed || skipped("gofmt")) return std::nullopt;
    return gofmt(file, home).value_or(clean("gofmt"));
  }
  return std::nullopt;
}

}  // namespace terminals
