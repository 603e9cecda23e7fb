// Tool calls with the shaping of their results, and the test of an unsaved configuration.
#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/json_arguments.h"
#include "base/utf8.h"
#include "framework/runtime.h"
#include "local_mcp/internal/addresses.h"
#include "local_mcp/internal/connection.h"
#include "local_mcp/internal/http.h"
#include "local_mcp/internal/launch_input.h"
#include "local_mcp/internal/tool_steps.h"
#include "local_mcp/internal/launch.h"
#include "local_mcp/lifecycle.h"
#include "local_mcp/internal/load.h"
#include "local_mcp/internal/logs.h"
#include "local_mcp/policy.h"
#include "local_mcp/internal/secrets.h"
#include "local_mcp/tools.h"

namespace local_mcp {

namespace {

constexpr std::size_t kTestTailLines = 20;
constexpr std::uint64_t kMinCallMs = 1000;
constexpr std::uint64_t kMaxCallMs = 600000;

nlohmann::json text_item(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

// Text from a server can hold invalid UTF-8; the replace handler swaps it for replacement
// characters, where the default handler would make dump throw.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The view points into `object` and is valid no longer than that value. A missing key and a value
// that is not a string both give an empty view.
std::string_view string_member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                               : std::string_view();
}

// Absent and whitespace-only text mean the same here, so a cwd of "  " counts as not given, while
// " /srv " becomes "/srv".
std::optional<std::string> blank_to_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// The caller's wish goes before the server's own setting, and either is brought into the range
// from 1 s to 10 min: 250 gives 1000 ms, 90000.7 gives 90000 ms, 900000 gives 600000 ms.
std::chrono::milliseconds call_timeout(std::optional<double> timeout_ms, std::uint64_t server_ms) {
  const double wanted = timeout_ms ? *timeout_ms : static_cast<double>(server_ms);
  // Negated on purpose: NaN fails every comparison, so it ends here as the minimum and does not
  // reach the integer cast below, which is undefined for it.
  if (!(wanted >= kMinCallMs)) return std::chrono::milliseconds(kMinCallMs);
  // Infinity and huge values stop here, before the cast, for the same reason.
  if (wanted >= kMaxCallMs) return std::chrono::milliseconds(kMaxCallMs);
  return std::chrono::milliseconds(static_cast<std::uint64_t>(wanted));
}

nlohmann::ordered_json call_outcome_json(const CallOutcome& outcome) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["content"] = nlohmann::ordered_json(outcome.content);
  out["isError"] = outcome.is_error;
  return out;
}

// Gives a failure around the call the same form as a failure reported by the tool itself, so that
// the receiver of a CallOutcome has one shape to read.
CallOutcome error_outcome(std::string message) {
  CallOutcome out;
  out.content.push_back(text_item(std::move(message)));
  out.is_error = true;
  return out;
}

// Turns a server's raw result into bounded content. Text items and items of other types, sent on
// as JSON text, share one budget of kCallTextBudget bytes; images do not draw on it but have a
// size limit each. A result that is not an object gives an empty outcome without an error.
CallOutcome shape_result(const nlohmann::json& result) {
  CallOutcome out;
  if (!result.is_object()) return out;
  std::size_t budget = kCallTextBudget;
  if (auto content = result.find("content"); content != result.end() && content->is_array()) {
    for (const nlohmann::json& item : *content) {
      // An item that is no object gets an empty type and so ends in the last branch, as JSON text.
      const std::string_view type = item.is_object() ? string_member(item, "type") : std::string_view();
      if (type == "image") {
        auto data = item.find("data");
        // Measures the `data` string as it arrived, in its encoded form. A larger image is
        // replaced by a note, which costs no budget.
        if (data != item.end() && data->is_string() && data->get_ref<const std::string&>().size() > kMaxImageBytes)
          out.content.push_back(
              text_item(fmt::format("(Bild ausgelassen: {} Bytes)", data->get_ref<const std::string&>().size())));
        else
          out.content.push_back(item);
      } else if (type == "text") {
        // Once the budget is used up further text is dropped, but the loop goes on, because later
        // images may still pass.
        if (budget == 0) continue;
        const std::string_view text = string_member(item, "text");
        // With 100 bytes left, a text of 60 goes out whole and leaves 40; a following one of 70 is
        // then cut to at most 40.
        if (text.size() <= budget) {
          out.content.push_back(text_item(std::string(text)));
          budget -= text.size();
          continue;
        }
        // The cut falls on a character boundary, so `kept` can be a few bytes shorter than the
        // budget; the note therefore names its real size. The note itself comes on top of the
        // budget.
        const std::string_view kept = base::utf8_cut_at_boundary(text, budget);
        out.content.push_back(
            text_item(fmt::format("{}\n… (Ausgabe gekürzt: {} von {} Bytes)", kept, kept.size(), text.size())));
        // Set to zero rather than reduced by the kept size: otherwise the few bytes a boundary cut
        // leaves over could let a short later item through after the note.
        budget = 0;
      } else {
        std::string json = compact(item);
        // JSON goes whole or not at all, since a cut piece could not be parsed. The budget stays
        // as it was, so a smaller item further on can still fit.
        if (json.size() > budget) continue;
        budget -= json.size();
        out.content.push_back(text_item(std::move(json)));
      }
    }
  }
  // Structured content is a fallback for when no item was kept, which includes a list whose items
  // were all too large. An empty text item is kept while budget is left, and then prevents the
  // fallback.
  if (out.content.empty()) {
    if (auto structured = result.find("structuredContent"); structured != result.end())
      out.content.push_back(text_item(std::string(base::utf8_cut_at_boundary(compact(*structured), kCallTextBudget))));
  }
  // A missing isError, or one that is not a boolean, counts as success.
  auto is_error = result.find("isError");
  out.is_error = is_error != result.end() && is_error->is_boolean() && is_error->get<bool>();
  return out;
}

namespace {

// A call whose tool and server were found, ready to go out.
struct PreparedCall {
  // Needed after the request has gone out, to start the right server again when its session has
  // expired.
  std::string server_id;
  // Holds the name the server itself uses for the tool, not the exposed one. It stays in the call
  // after sending because a retry sends it again.
  nlohmann::json params;
  std::chrono::milliseconds limit;
};

using Connect = base::Result<std::shared_ptr<Connection>> (*)(framework::App&, LocalMcpState&, const std::string&);

// The call and its running server (null when `connect` gives none), or the outcome that ends the
// call first.
std::expected<std::pair<PreparedCall, std::shared_ptr<Connection>>, CallOutcome> prepare_call(
    framework::App& app, LocalMcpState& state, const std::string& exposed_name, const nlohmann::json& arguments,
    std::optional<double> timeout_ms, Connect connect) {
  // Three ends are possible: the lookup failed, no server offers the tool, or it was found. The
  // connection is asked for last, so an unknown or switched-off tool is refused without a server
  // being started for it.
  auto offered = find_offered_tool(app, exposed_name);
  if (!offered) return std::unexpected(error_outcome(std::move(offered).error()));
  if (!*offered)
    return std::unexpected(
        error_outcome(fmt::format("Das Werkzeug {} gibt es auf keinem lokalen MCP-Server (mehr).", exposed_name)));
  const OfferedTool& tool = **offered;
  if (tool.switched_off)
    return std::unexpected(error_outcome(fmt::format("Das Werkzeug {} ist ausgeschaltet.", exposed_name)));

  auto connection = connect(app, state, tool.server_id);
  if (!connection) return std::unexpected(error_outcome(std::move(connection).error()));
  // Activity is noted when the call starts and again in finish_call, so a long call counts as
  // recent use at both ends.
  if (*connection) (*connection)->touch();
  return std::pair{PreparedCall{.server_id = tool.server_id,
                                .params = {{"name", tool.tool_name}, {"arguments", arguments}},
                                .limit = call_timeout(timeout_ms, tool.timeout_ms)},
                   *std::move(connection)};
}

// The error carries nothing but its text, so the comparison depends on the exact wording of
// session_expired_text(); an error with anything added to it would not be retried.
bool session_expired(const base::Result<nlohmann::json>& result) {
  return !result && result.error() == session_expired_text();
}

// The outcome of a call from the answer to its request on `connection` (null once that has
// gone). An expired session is started again and asked once more, which waits.
CallOutcome finish_call(framework::App& app, LocalMcpState& state, const PreparedCall& call,
                        std::shared_ptr<Connection> connection, base::Result<nlohmann::json> result) {
  // Asked again at most once: the second result is not tested for expiry, so a session that
  // expires straight away again ends as an error instead of a loop.
  if (session_expired(result)) {
    wait_until_stopped(state, call.server_id);
    auto restarted = ensure_running(app, state, call.server_id);
    if (!restarted) return error_outcome(std::move(restarted).error());
    // Replaces whatever the caller passed, which is why null is allowed here; the touches below
    // then go to the new connection.
    connection = *std::move(restarted);
    connection->touch();
    result = connection->request("tools/call", call.params, call.limit);
  }
  if (!result) {
    if (connection) connection->touch();
    return error_outcome(std::move(result).error());
  }
  CallOutcome out = shape_result(*result);
  if (connection) connection->touch();
  return out;
}

// Says whether sending may wait for room in the server's input.
enum class SendFrom { AnyThread, ThreadThatMustNotWait };

// Sends the prepared call on a stdio connection; `done` gets the outcome from the thread that
// has the answer. From a thread that must not wait, a request the server's input has no room
// for goes out from the blocking pool.
void send_call(framework::App& app, LocalMcpState& state, PreparedCall call, std::shared_ptr<Connection> connection,
               CallDone done, SendFrom from = SendFrom::AnyThread) {
  const std::weak_ptr<Connection> weak = connection;
  // Copied before `call` moves into the callback, which keeps its own params for a possible retry.
  nlohmann::json params = call.params;
  const auto limit = call.limit;
  // The callback holds no connection: it waits in that connection's own table.
  Connection::Answered answered = [&app, &state, weak, call = std::move(call),
                                   done = std::move(done)](base::Result<nlohmann::json> result) mutable {
    // With expiry ruled out, finish_call does not wait and can run on the thread that has the
    // answer. The connection may have gone by then; lock() gives null and finish_call copes with
    // that.
    if (!session_expired(result)) return done(finish_call(app, state, call, weak.lock(), std::move(result)));
    // Starting again waits, which the thread that has the answer must not; a job the pool
    // drops unstarted drops `done`, which answers as cancelled.
    (void)framework::runtime().blocking().submit(
        [&app, &state, call = std::move(call), result = std::move(result), done = std::move(done)]() mutable {
          done(finish_call(app, state, call, nullptr, std::move(result)));
        });
  };
  if (from == SendFrom::AnyThread)
    return connection->request_async("tools/call", std::move(params), limit, std::move(answered));
  // An empty result means the request is on its way or already answered. Otherwise nothing was
  // sent, and params and callback come back to be used a second time.
  auto unsent = connection->request_async_at_once("tools/call", std::move(params), limit, std::move(answered));
  if (!unsent) return;
  // A job the pool drops unstarted drops `done`, which answers as cancelled.
  (void)framework::runtime().blocking().submit(
      [connection = std::move(connection), limit, unsent = std::move(*unsent)]() mutable {
        // The limit starts anew with this sending, so time spent in the pool's queue does not
        // count against it.
        connection->request_async("tools/call", std::move(unsent.params), limit, std::move(unsent.answered));
      });
}

// An HTTP request is answered on the thread that sends it.
void send_http_call(framework::App& app, LocalMcpState& state, const PreparedCall& call,
                    std::shared_ptr<Connection> connection, CallDone done) {
  // A statement of its own, so that the request is over before `connection` is moved away; within
  // a single call the order of the arguments would not be fixed.
  auto result = connection->request("tools/call", call.params, call.limit);
  done(finish_call(app, state, call, std::move(connection), std::move(result)));
}

}  // namespace

// For threads that may wait: ensure_running can start the server, and an HTTP request blocks for
// its answer. `done` may run before this returns, as it does for a refused call and for HTTP.
void call_async(framework::App& app, LocalMcpState& state, const std::string& exposed_name,
                const nlohmann::json& arguments, std::optional<double> timeout_ms, CallDone done) {
  auto prepared = prepare_call(app, state, exposed_name, arguments, timeout_ms, ensure_running);
  if (!prepared) return done(std::move(prepared).error());
  auto [call, connection] = *std::move(prepared);
  if (connection->http()) return send_http_call(app, state, call, std::move(connection), std::move(done));
  send_call(app, state, std::move(call), std::move(connection), std::move(done));
}

// Looks for a running connection instead of starting one. `done` comes back unused when there is
// none, so that the caller can take another way; nullopt means `done` has been taken over and must
// not be answered again.
std::optional<CallDone> call_if_running(framework::App& app, LocalMcpState& state, const std::string& exposed_name,
                                        const nlohmann::json& arguments, std::optional<double> timeout_ms,
                                        CallDone done) {
  auto prepared = prepare_call(app, state, exposed_name, arguments, timeout_ms, running_connection);
  if (!prepared) {
    done(std::move(prepared).error());
    return std::nullopt;
  }
  auto [call, connection] = *std::move(prepared);
  if (!connection) return done;
  if (!connection->http()) {
    send_call(app, state, std::move(call), std::move(connection), std::move(done), SendFrom::ThreadThatMustNotWait);
    return std::nullopt;
  }
  // The request waits for its answer: not on this thread.
  const bool taken = framework::runtime().blocking().submit(
      [&app, &state, call = std::move(call), connection = std::move(connection), done = std::move(done)]() mutable {
        send_http_call(app, state, call, std::move(connection), std::move(done));
      });
  (void)taken;  // a job the pool drops unstarted drops `done`, which answers as cancelled
  return std::nullopt;
}

namespace {

using Values = std::map<std::string, std::optional<std::string>>;

}  // namespace

base::Result<TestInput> test_input_from_json(std::string_view text) {
  // The callback stores nothing and reports success for whatever it is handed, so it adds neither
  // a field nor a failure to the shared reader.
  return internal::read_launch_input<TestInput>(
      text, "struct TestInput",
      [](std::string_view, std::string_view, TestInput&) -> internal::Read<void> { return {}; });
}

nlohmann::ordered_json test_outcome_json(const TestOutcome& outcome) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = outcome.ok;
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  for (const McpTool& tool : outcome.tools) tools.push_back(tool_json(tool));
  out["tools"] = std::move(tools);
  // The key is present in either case, as null when the test brought no error.
  out["error"] = outcome.error ? nlohmann::ordered_json(*outcome.error) : nlohmann::ordered_json();
  out["stderrTail"] = outcome.stderr_tail;
  return out;
}

namespace {

// The pairs of a test's map: a given value as it is, a null one the value stored for the edited
// server (empty without one).
base::Result<files::Pairs> test_values(const Values& values, const std::optional<std::string>& stored_id,
                                       std::string_view key_prefix, bool skip_dangerous) {
  files::Pairs out;
  for (const auto& [name, value] : values) {
    // Left out without an error, even when the user gave a value. Headers are not filtered by
    // name; test_spec passes false for them and validates them separately.
    if (skip_dangerous && is_dangerous_env_key(name)) continue;
    if (value) {
      out.emplace_back(name, *value);
      continue;
    }
    std::string stored;
    if (stored_id) {
      // The prefix keeps a header and a variable of the same name apart in the store. A store that
      // cannot be read ends the test, while a secret that is not there becomes an empty value.
      ASSIGN_OR_RETURN(auto found, secret_get(*stored_id, fmt::format("{}{}", key_prefix, name)));
      stored = found.value_or("");
    }
    out.emplace_back(name, std::move(stored));
  }
  return out;
}

// Two ids are at work: input.id names the saved server whose secrets fill the null values, `id`
// the temporary entry under which the test runs.
base::Result<LaunchSpec> test_spec(const TestInput& input, const std::string& id,
                                   const std::optional<std::string>& url) {
  ASSIGN_OR_RETURN(files::Pairs env, test_values(input.env, input.id, "", true));
  TRY(validate_headers(input.headers));
  ASSIGN_OR_RETURN(files::Pairs headers, test_values(input.headers, input.id, kHeaderKeyPrefix, false));
  return LaunchSpec{.id = id,
                    .name = input.name,
                    .command = input.command,
                    .args = input.args,
                    .env = std::move(env),
                    .headers = std::move(headers),
                    .cwd = blank_to_none(input.cwd),
                    .url = url};
}

}  // namespace

TestOutcome test_inner(framework::App& app, LocalMcpState& state, const TestInput& input) {
  const std::optional<std::string> url = blank_to_none(input.url);
  // Comes before the spec is built, so a refused server neither has its secrets read nor is
  // launched. The check gets the same trimmed URL that the launch uses.
  if (auto refusal = org_refusal_at(state, input.name, input.command, url)) return {.error = std::move(*refusal)};
  // A test of "files" runs as "test:files", apart from a saved server of that name.
  const std::string id = fmt::format("test:{}", input.name);
  // Nothing of a test stays in the table, whatever its end.
  struct RemoveEntry {
    LocalMcpState& state;
    const std::string& id;
    // Holds `id` by reference, which works because the guard is declared after it and so destroyed
    // before it.
    ~RemoveEntry() { state.remove_runtime(id); }
  } remove_entry{state, id};

  TestOutcome out;
  auto spec = test_spec(input, id, url);
  if (!spec) {
    out.error = std::move(spec).error();
  } else if (auto launched = launch(state, app, *spec)) {
    // The tool list is all a test needs. The process is ended and reaped here, before the guard
    // removes the entry.
    launched->connection->shutdown_now();
    out.ok = true;
    out.tools = std::move(launched->tools);
  } else {
    out.error = std::move(launched).error();
  }
  // Read on success and failure alike, and while the entry still exists: the guard removes it when
  // the function returns.
  out.stderr_tail = stderr_tail(state, id, kTestTailLines);
  return out;
}

}  // namespace local_mcp
