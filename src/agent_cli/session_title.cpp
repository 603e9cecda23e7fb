/*
 * Has the CLI produce a short title in a single non-interactive run. A request is read from JSON,
 * checked for size and content, and then generate_title starts the program, feeds it the prompt
 * over its standard input and collects its standard output. One deadline, set after the start,
 * covers both the exchange over the pipes and the wait for the exit. Once the child runs, each way
 * out of generate_title kills and reaps it, so no run is left behind. Time is taken from the
 * injectable clock, which is why the waits are cut into short slices.
 */
#include "agent_cli/session_title.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_cli/internal/session_settings.h"
#include "agent_cli/vizari_cli_install.h"
#include "agent_cli/vizari_cli_spawn.h"
#include "base/clock.h"
#include "base/io_error.h"
#include "base/json_arguments.h"
#include "base/pipe_signal.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "framework/json_index.h"
#include "processes/command_resolver.h"
#include "platform/process/spawn.h"

#ifndef AMBREL_DEVELOPER_BUILD
#error "AMBREL_DEVELOPER_BUILD must be defined (0 or 1) by the build"
#endif

namespace agent_cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr bool kDeveloperBuild = AMBREL_DEVELOPER_BUILD != 0;

constexpr std::string_view kTooLarge = "Die Eingabe für den Titel ist zu groß.";
constexpr std::string_view kNoText = "Für den Titel fehlt der Text.";
constexpr std::string_view kUnreachable = "Die Vizari-CLI konnte nicht angesprochen werden.";
constexpr std::string_view kTooLate = "Die Vizari-CLI hat nicht rechtzeitig einen Titel geliefert.";
constexpr std::string_view kNotATitle = "Die Antwort der Vizari-CLI ist kein Titel.";
constexpr std::string_view kNoTitle = "Die Vizari-CLI konnte keinen Titel erzeugen.";

// How often the waits look at the clock: an injected clock moves without waking a poll.
constexpr milliseconds kClockSlice{50};

// In developer builds the environment variable can shorten the deadline but not extend it. "250"
// gives 250 ms; "250ms", a number too large for 32 bits or a value not below kTitleDeadline is
// ignored. Other builds never read the variable.
steady_clock::duration deadline_after_start() {
  if constexpr (kDeveloperBuild) {
    if (const char* text = std::getenv("AMBREL_TEST_TITLE_DEADLINE_MS"); text && *text) {
      const std::string_view v(text);
      std::uint32_t ms = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
      if (ec == std::errc() && end == v.data() + v.size() && milliseconds(ms) < kTitleDeadline) return milliseconds(ms);
    }
  }
  return kTitleDeadline;
}

// Until the deadline, at most one slice, at least 1 ms so a poll never spins.
milliseconds wait_slice(steady_clock::time_point deadline) {
  // Rounded up so that a wait does not end just short of the deadline: 20.4 ms left gives 21, 120
  // ms gives 50, and a deadline already past gives 1.
  const auto left = std::chrono::ceil<milliseconds>(deadline - base::clock().steady_now());
  return std::clamp(left, milliseconds(1), kClockSlice);
}

// Poll only reports that some room is free in the pipe. A blocking write of a long prompt could
// therefore hang while the program waits for its own output to be read, and the deadline would go
// unchecked.
void set_nonblocking(int fd) {
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// How the exchange ended and what was read up to then. error is filled only for ReadError, and
// generate_title uses answer only after Eof.
struct Exchange {
  enum class End { Eof, Full, ReadError, TimedOut } end = End::Eof;
  std::string answer;
  base::IoError error;
};

// Writes the prompt and reads the answer in one loop, until the answer ends or fills up, reading
// fails, or the deadline passes. A failed write only ends the writing: a program may answer
// without reading all of its input.
Exchange exchange(base::UniqueFd& in, const base::UniqueFd& out, std::string_view prompt,
                  steady_clock::time_point deadline) {
  // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the process.
  // With the signal held off, the failed write shows up as an error that merely ends the writing
  // below.
  const base::PipeSignalBlock pipe_signal;
  set_nonblocking(in.get());
  set_nonblocking(out.get());
  Exchange x;
  std::size_t written = 0;
  // Closing the input at once tells the program that nothing will come. The reference makes this
  // close the caller's descriptor too.
  if (prompt.empty()) in.reset();
  std::array<char, 16384> buffer;
  for (;;) {
    // Checked on each pass, so a program that keeps sending small pieces cannot stretch the run
    // beyond the deadline.
    if (base::clock().steady_now() >= deadline) {
      x.end = Exchange::End::TimedOut;
      return x;
    }
    std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{in.get(), POLLOUT, 0}};
    // The output stays at index 0, so a closed input is left out simply by passing one entry.
    const nfds_t count = in ? 2 : 1;
    // A timed-out poll returns 0 with no revents set, passes both branches below and goes back to
    // the deadline check.
    if (::poll(fds.data(), count, static_cast<int>(wait_slice(deadline).count())) < 0) {
      if (errno == EINTR) continue;
      x.end = Exchange::End::ReadError;
      x.error = base::IoError::last();
      return x;
    }
    // Any event counts, not only POLLOUT: if the program has closed its input, poll reports an
    // error state, and without a write that fails and closes our end the loop would spin on it.
    if (in && fds[1].revents != 0) {
      const ssize_t n = ::write(in.get(), prompt.data() + written, prompt.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing after the last byte is what gives the program its end of input. EAGAIN and EINTR
      // keep the pipe open for another attempt.
      if (written == prompt.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) in.reset();
    }
    if (fds[0].revents == 0) continue;
    // The room is never zero, because a full answer returns below; a read of zero bytes would
    // otherwise look like the end of the output.
    const std::size_t room = std::min(buffer.size(), kTitleAnswerLimit - x.answer.size());
    const ssize_t n = ::read(out.get(), buffer.data(), room);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      x.end = Exchange::End::ReadError;
      x.error = base::IoError::last();
      return x;
    }
    if (n == 0) return x;
    x.answer.append(buffer.data(), static_cast<std::size_t>(n));
    // Reaching the limit counts as full even if the program had nothing more to send, so a usable
    // answer is at least one byte shorter than kTitleAnswerLimit.
    if (x.answer.size() >= kTitleAnswerLimit) {
      x.end = Exchange::End::Full;
      return x;
    }
  }
}

fs::path temp_folder() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  // Used when the system's temporary folder cannot be determined or is not a directory.
  return ec ? fs::path("/tmp") : dir;
}

}  // namespace

// Other member names are ignored, and access keeps its default when missing.
base::Result<TitleRequest> read_title_request(std::string_view json_text) {
  framework::JsonScanOptions scan;
  scan.duplicate_keys = framework::DuplicateKeys::Refuse;
  auto index = framework::JsonIndex::scan(json_text, scan);
  if (!index) return base::fail(index.error().reason);
  const nlohmann::json v = nlohmann::json::parse(json_text, nullptr, false);
  if (!v.is_object()) return base::fail(base::invalid_type(v, "struct TitleRequest"));
  TitleRequest request;
  // Separate flags, because an empty text is a given field: {"prompt":""} fails for the missing
  // systemPrompt, while both fields given as "" read fine here and are left to
  // validate_title_request.
  bool system_prompt = false, prompt = false;
  for (const auto& [key, value] : v.items()) {
    if (key == "access") {
      ASSIGN_OR_RETURN(request.access, read_access_choice(value));
    } else if (key == "systemPrompt") {
      ASSIGN_OR_RETURN(request.system_prompt, base::to_string(value));
      system_prompt = true;
    } else if (key == "prompt") {
      ASSIGN_OR_RETURN(request.prompt, base::to_string(value));
      prompt = true;
    }
  }
  if (!system_prompt) return base::fail(base::missing_field("systemPrompt"));
  if (!prompt) return base::fail(base::missing_field("prompt"));
  return request;
}

base::Status validate_title_request(const TitleRequest& request) {
  // Each text is measured on its own, in bytes, and may be exactly kTitlePromptLimit long. An
  // empty system prompt is allowed; only the prompt must contain more than white space.
  if (request.system_prompt.size() > kTitlePromptLimit || request.prompt.size() > kTitlePromptLimit)
    return base::fail(std::string(kTooLarge));
  if (base::trim_unicode_white_space(request.prompt).empty()) return base::fail(std::string(kNoText));
  return {};
}

// The system prompt travels as one argument of its own, so it needs no quoting. The prompt is not
// among the arguments; it goes through standard input.
std::vector<std::string> title_args(std::string_view system_prompt) {
  return {"--print",
          "--output-format",
          "text",
          "--model",
          "vorudi",
          "--system-prompt",
          std::string(system_prompt),
          "--tools",
          "",
          "--strict-mcp-config",
          "--setting-sources",
          "",
          "--no-session-persistence"};
}

base::Result<std::string> generate_title(const framework::App& app, std::string_view system_prompt,
                                         std::string_view prompt, const model_access::AccessEnv& access) {
  ASSIGN_OR_RETURN(agent_cli::ResolvedCli cli, agent_cli::resolve_cli(app));
  platform::process::SpawnOptions command;
  command.program = cli.path.native();
  // Only the descriptor number is passed on. cli owns the file and lives until the function
  // returns, well past the spawn.
  if (cli.file) command.exec_fd = cli.file.get();
  command.args = title_args(system_prompt);
  command.cwd = temp_folder();
  // Must come before apply_child_env, since this assignment replaces the whole environment.
  command.env = platform::process::Environment::inherit();
  apply_child_env(command, access.set);
  command.stdin_mode = platform::process::Stdio::pipe();
  command.stdout_mode = platform::process::Stdio::pipe();
  // Discarded because nothing here would read it; an undrained pipe could fill up and block the
  // program.
  command.stderr_mode = platform::process::Stdio::null();

  auto started = platform::process::spawn(std::move(command));
  if (!started) return base::fail(processes::spawn_error_message("vizari", started.error()));
  platform::process::Child child = *std::move(started);
  base::UniqueFd in = child.take_stdin();
  base::UniqueFd out = child.take_stdout();
  // Stopping is the same every time: the whole session killed, the child reaped, failures passed over.
  auto stopped = [&](std::string text) -> base::Result<std::string> {
    in.reset();
    out.reset();
    child.kill_and_reap();
    return base::fail(std::move(text));
  };
  // The child is already running at this point, so even this early failure has to go through
  // stopped.
  if (!in || !out) return stopped(std::string(kUnreachable));

  // Taken after the spawn, so resolving and starting the program do not use up its time.
  const auto deadline = base::clock().steady_now() + deadline_after_start();
  Exchange x = exchange(in, out, prompt, deadline);
  switch (x.end) {
    case Exchange::End::TimedOut: return stopped(std::string(kTooLate));
    case Exchange::End::ReadError:
      return stopped(fmt::format("Die Antwort der Vizari-CLI war nicht lesbar: {}", x.error.text()));
    case Exchange::End::Full: return stopped(std::string(kNotATitle));
    case Exchange::End::Eof: break;
  }
  // The program may have ended its output without reading the whole prompt, so the input can still
  // be open. Closing it keeps a program that still reads from waiting for more.
  in.reset();
  out.reset();

  // A program that closed its output but lingers is bounded by the same deadline.
  for (;;) {
    if (base::clock().steady_now() >= deadline) return stopped(std::string(kTooLate));
    auto exited = child.wait_exit(wait_slice(deadline));
    if (!exited) {
      return stopped(fmt::format("Die Vizari-CLI ist nicht sauber beendet worden: {}", exited.error().text()));
    }
    // No status yet means that only the slice has run out, not the deadline.
    if (!*exited) continue;
    const platform::process::ExitStatus status = **exited;
    // Reaping ends whatever the run left behind in its session as well.
    child.kill_and_reap();
    // The exit code decides, not the output: text from a run that failed is dropped.
    if (status.code != 0) return base::fail(std::string(kNoTitle));
    // Invalid UTF-8 in the answer is replaced and does not fail the title. A run that exits with 0
    // but prints only white space gives an empty string as its result.
    const std::string text = base::utf8_lossy(x.answer);
    return std::string(base::trim_unicode_white_space(text));
  }
}

}  // namespace agent_cli
