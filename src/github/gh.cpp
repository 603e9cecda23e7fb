/*
 * Runs the gh program and holds the helpers that read its answers. run_gh starts the command built
 * by gh_command and captures its output under a time and a size limit; callers then clean the text
 * with strip_ansi, parse it with parse_json and pick members through the field readers, which give
 * an absent value or 0 instead of throwing on a wrong type. Repository names go through
 * RepoRef::make, which checks all three parts. The only state kept between calls is the last
 * ignored test host in public_host, behind a lock.
 */
#include "github/internal/gh.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "app_config/settings.h"
#include "base/ascii.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#include "framework/json_fields.h"
#include "framework/json_index.h"
#include "processes/command_resolver.h"

namespace github {

namespace {

constexpr std::size_t kFirstLineScalars = 300;
constexpr std::size_t kParseErrorScalars = 300;
constexpr char kEsc = '\x1b';
constexpr std::string_view kProgram = "gh";

// Counting and cutting by scalars below needs well-formed text, so broken bytes are replaced
// first.
std::string valid_utf8(std::string_view text) {
  return base::is_valid_utf8(text) ? std::string(text) : base::utf8_lossy(text);
}

// A colon is allowed so that a host may carry a port.
bool is_host_text(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
  for (char c : host)
    if (!base::ascii_is_alnum(c) && c != '-' && c != '.' && c != ':') return false;
  return true;
}

// A DNS name under the reserved ".test" domain, so the test switch can name no real host.
std::optional<std::string> test_host_name(std::string_view value) {
  std::string host = base::ascii_lower(value);
  // A trailing dot, as in `a.test.`, fails here. A bare `.test` passes this test but is refused
  // below for its empty first label.
  if (host.size() > 253 || !host.ends_with(".test")) return std::nullopt;
  std::string_view rest = host;
  while (!rest.empty()) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    for (char c : label)
      if (!base::ascii_is_alnum(c) && c != '-') return std::nullopt;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return host;
}

// Deliberately not a nlohmann exception type, so parse_json can tell its own depth limit from a
// syntax error.
struct TooDeep {};

}  // namespace

platform::process::SpawnOptions gh_command(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  platform::process::SpawnOptions options;
  auto found = processes::find_executable(kProgram);
  // When the lookup finds nothing the bare name is kept, which leaves the failure to the launch.
  options.program = found ? found->string() : std::string(kProgram);
  options.args = args;
  options.cwd = folder;
  // Inherited whole: gh needs the user's token variables and configuration.
  options.env = platform::process::Environment::inherit();
  // stdin is null, so a prompt could never be answered. Update notices and colour codes would end
  // up in the captured text that is parsed later.
  options.env.set("GH_PROMPT_DISABLED", "1");
  options.env.set("GH_NO_UPDATE_NOTIFIER", "1");
  options.env.set("NO_COLOR", "1");
  options.env.set("CLICOLOR", "0");
  options.stdin_mode = platform::process::Stdio::null();
  options.stdout_mode = platform::process::Stdio::pipe();
  options.stderr_mode = platform::process::Stdio::pipe();
  return options;
}

base::Result<git::GitRun> run_gh(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                 std::uint64_t time_limit_secs) {
  auto command = gh_command(folder, args);
  // Has to come before the command is moved away. The descriptor stays open until the run has
  // returned, because `start` lives to the end of the function.
  ASSIGN_OR_RETURN(const base::UniqueFd start, git::open_start_folder(command));
  return git::run_captured_limited(std::move(command), time_limit_secs, kLabel, kStdoutCap, std::nullopt);
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != kEsc) {
      out += text[i];
      continue;
    }
    // An escape character at the very end is dropped.
    if (i + 1 >= text.size()) break;
    if (text[i + 1] != '[') continue;  // the next character is copied as it is
    // For an escape followed by `[31mred`, the scan starts at the 3, stops at the m, and the loop
    // goes on at the r, leaving `red`. A sequence without a final letter swallows the rest of the
    // text.
    std::size_t j = i + 2;
    while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) ++j;
    i = j;  // the letter (or the end) is dropped with the sequence
  }
  return out;
}

// Skips blank lines, so a message that starts with line breaks still gives its first real line.
// Text with nothing but white space gives kNoMessage.
std::string first_line(std::string_view text) {
  const std::string valid = valid_utf8(text);
  std::string_view rest = valid;
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = base::trim_unicode_white_space(rest.substr(0, nl));
    if (!line.empty()) return std::string(base::utf8_first_scalars(line, kFirstLineScalars));
    if (nl == std::string_view::npos) return std::string(kNoMessage);
    rest.remove_prefix(nl + 1);
  }
}

// The limit does not count the ellipsis: with a maximum of 3, `abc` stays as it is and `abcd`
// becomes `abc…`, four scalars long.
Clipped clip_chars(std::string_view text, std::size_t maximum) {
  std::string valid = valid_utf8(text);
  if (base::utf8_scalar_count(valid) <= maximum) return {std::move(valid), false};
  std::string out(base::utf8_first_scalars(valid, maximum));
  out += "…";
  return {std::move(out), true};
}

// Sign-in problems are tested first, so a text that mentions both a 401 and "not found" is
// reported as "notAuthenticated".
std::string_view classify_api_failure(std::string_view error_text) {
  const std::string lower = base::unicode_lower(error_text);
  const auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  if (has("gh auth login") || has("http 401") || has("bad credentials") || has("not logged") ||
      has("authentication required"))
    return "notAuthenticated";
  // A refused access (403) reads as not found.
  if (has("http 404") || has("http 403") || has("not found")) return "notFound";
  return "failed";
}

// The draft flag only matters for a pull request that is neither merged nor closed; an unknown
// state word is treated as open.
std::string_view map_state(std::string_view state, bool is_draft) {
  const std::string upper = base::ascii_upper(state);
  if (upper == "MERGED") return "merged";
  if (upper == "CLOSED") return "closed";
  return is_draft ? "draft" : "open";
}

// Refusing a leading hyphen also keeps an `owner/name` argument from looking like an option to gh.
bool is_github_owner(std::string_view owner) {
  if (owner.empty() || owner.size() > 39 || owner.front() == '-' || owner.back() == '-') return false;
  for (char c : owner)
    if (!base::ascii_is_alnum(c) && c != '-') return false;
  return true;
}

// `.` and `..` fit the character set but would act as path segments, so they are refused by name.
bool is_github_repo(std::string_view name) {
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  for (char c : name)
    if (!base::ascii_is_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

std::optional<RepoRef> RepoRef::make(std::string_view host, std::string_view owner, std::string_view name) {
  if (!is_host_text(host) || !is_github_owner(owner) || !is_github_repo(name)) return std::nullopt;
  RepoRef ref;
  // The host is lowered because other code compares hosts byte by byte; owner and name keep the
  // case they came in.
  ref.host_ = base::ascii_lower(host);
  ref.owner_ = std::string(owner);
  ref.name_ = std::string(name);
  return ref;
}

std::optional<RepoRef> repo_ref_from_pr_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t slash = url.find('/');
    pieces.push_back(url.substr(0, slash));
    if (slash == std::string_view::npos) break;
    url.remove_prefix(slash + 1);
  }
  if (pieces.size() < 5 || pieces[3] != "pull") return std::nullopt;
  return RepoRef::make(pieces[0], pieces[1], pieces[2]);
}

// The variable is read again on each call, so a changed value takes effect at once. Anything but a
// valid .test name falls back to the configured host.
std::string public_host() {
  const char* value = std::getenv("AMBREL_TEST_GITHUB_HOST");
  if (value == nullptr) return std::string(app_config::settings::kGithubHost);
  if (auto host = test_host_name(value)) return *std::move(host);
  // Said once per value: the host is asked for on every run.
  static base::Guarded<std::string> last_ignored;
  // exchange stores the new value and returns the former one, so a message is due only when the
  // value has changed. The lock makes this a single step for concurrent callers.
  const bool first = last_ignored.with_lock([&](std::string& last) { return std::exchange(last, value) != value; });
  if (first)
    base::log("github", "AMBREL_TEST_GITHUB_HOST ignored: only a host name under .test replaces the GitHub host");
  return std::string(app_config::settings::kGithubHost);
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  // nlohmann copies, compares and dumps recursively, so a deep answer is refused while parsing.
  const nlohmann::json::parser_callback_t bound = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    // The outermost bracket arrives with depth 0, so exactly kMaxJsonDepth nested levels pass and
    // the next one is refused. Throwing is needed because returning false would only discard that
    // value and parse on.
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= framework::kMaxJsonDepth)
      throw TooDeep{};
    return true;
  };
  try {
    return nlohmann::json::parse(text, bound);
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes the whole token it stopped in, which for a cut answer is most of it.
    return std::unexpected(clip_chars(framework::json_fields::exception_text(e), kParseErrorScalars).text);
  } catch (const TooDeep&) {
    return std::unexpected("JSON nested deeper than " + std::to_string(framework::kMaxJsonDepth) + " levels");
  }
}

std::optional<std::string> text_field(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> uint_field(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Parsed non-negative integers are stored as unsigned; this branch takes values built from
  // signed integers in code. Negative numbers, fractions and numbers in quotes give nullopt.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::uint32_t u32_field(const nlohmann::json& object, std::string_view key) {
  const auto value = uint_field(object, key);
  if (!value) return 0;
  // Clamps instead of wrapping: 5000000000 becomes 4294967295, where a plain cast would give
  // 705032704. An absent or unusable field gives 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, 4'294'967'295ULL));
}

std::optional<bool> bool_field(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::string_view check_verdict(const nlohmann::json& check) {
  // Check runs carry status and conclusion, commit statuses carry state.
  if (auto status = text_field(check, "status");
      status && !status->empty() && base::ascii_upper(*status) != "COMPLETED")
    return "pending";
  // From here on the status is absent, empty or COMPLETED, so the outcome decides. An empty
  // conclusion counts as missing and lets the state field speak.
  std::string value;
  if (auto conclusion = text_field(check, "conclusion"); conclusion && !conclusion->empty())
    value = base::ascii_upper(*conclusion);
  else if (auto state = text_field(check, "state"))
    value = base::ascii_upper(*state);
  // CANCELLED and ACTION_REQUIRED count as failures, so attach_failure_logs tries to read their
  // logs as well.
  static constexpr std::pair<std::string_view, std::string_view> kVerdicts[] = {
      {"SUCCESS", "success"},   {"NEUTRAL", "success"},         {"SKIPPED", "success"},
      {"FAILURE", "failure"},   {"ERROR", "failure"},           {"TIMED_OUT", "failure"},
      {"CANCELLED", "failure"}, {"ACTION_REQUIRED", "failure"}, {"STARTUP_FAILURE", "failure"},
      {"PENDING", "pending"},   {"QUEUED", "pending"},          {"WAITING", "pending"},
      {"EXPECTED", "pending"},  {"REQUESTED", "pending"},       {"IN_PROGRESS", "pending"},
  };
  // A word outside the table, or no word at all, gives "none", which sorts after the successes.
  for (const auto& [word, verdict] : kVerdicts)
    if (value == word) return verdict;
  return "none";
}

}  // namespace github
