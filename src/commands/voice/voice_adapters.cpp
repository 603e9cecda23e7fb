// Adapters of the capture, permission, spool and meeting commands.
#include <optional>
#include <string>
#include <vector>

#include "base/json_string.h"
#include "framework/app.h"
#include "framework/channel.h"
#include "ipc/voice.h"
#include "voice/audio_capture.h"
#include "voice/dictation_spool.h"
#include "voice/recordings.h"
#include "voice/meetings.h"
#include "voice/mic_capture.h"
#include "voice/mic_permission.h"

namespace ipc {
namespace {

// The status query runs on the main thread: a local server answers at once, a stuck one must
// not hold the window for long.
constexpr std::chrono::milliseconds kStatusLimit{2'000};
// Five times the status limit. This wait sits inside a task body that the handler awaits, not in a
// handler that blocks its own thread.
constexpr std::chrono::milliseconds kRequestLimit{10'000};

// The bodies capture the returned path by value, so the work on the spool files does not need the
// invocation.
std::filesystem::path spool_root(const framework::IpcInvocation& inv) {
  return voice::root(inv.app->paths(), "dictation");
}
std::filesystem::path meetings_root(const framework::IpcInvocation& inv) {
  return voice::root(inv.app->paths(), "meetings");
}

// Sends exactly one answer on either path, so a handler that calls it must not use the resolver
// again.
void answer_status(const framework::IpcInvocation& inv, const base::Status& done) {
  if (!done) return inv.resolver.reject(done.error());
  inv.resolver.resolve_null();
}

// Looks the state up by its type; the name only serves the message, as in "state not managed:
// MicCaptureState". The rejection is sent here, so a caller that gets null just returns and must
// not answer again.
template <class State>
State* state_of(const framework::IpcInvocation& inv, std::string_view name) {
  auto* state = inv.app->state<State>();
  if (!state) inv.resolver.reject("state not managed: " + std::string(name));
  return state;
}

// A capture's blocks go to the page from the main loop, and its stop answers from there once the
// capture has stopped: every block handed over before that is then ahead of the answer in the
// loop's queue, so none reaches the page after the stop has answered. A page that has gone or is
// slow costs nothing here: the block is dropped or queued; with the loop gone it goes nowhere.
voice::mic_capture::BlockSink to_channel(framework::App& app, framework::Channel channel) {
  // The app is held by reference, so the sink must not be used after the app is gone. Each posted
  // task gets its own copy of the channel, because the sink is called again for the next block.
  // The block is moved along instead, and mutable lets the inner task move it out.
  return [&app, channel = std::move(channel)](std::vector<std::uint8_t> block) {
    (void)app.post_main([channel, block = std::move(block)]() mutable { (void)channel.send_bytes(std::move(block)); });
  };
}

void answer_stopped(const framework::IpcInvocation& inv) {
  // A copy, because the handler returns and its invocation may be gone before the posted task
  // runs.
  auto resolver = inv.resolver;
  // If the main loop does not accept the task, the answer is sent directly; otherwise the page
  // would wait for it forever.
  if (!inv.app->post_main([resolver] { resolver.resolve_null(); })) resolver.resolve_null();
}

}  // namespace

// ---- microphone and system audio ----

framework::Task start_mic_capture(framework::IpcInvocation inv, args::StartMicCapture args) {
  auto* state = state_of<voice::mic_capture::MicCaptureState>(inv, "MicCaptureState");
  if (!state) co_return;
  // The body gives its sink and device name away when it runs, so it has to be mutable and is good
  // for one run only.
  auto body = [state, sink = to_channel(*inv.app, std::move(args.on_pcm)),
               device = std::move(args.device_name)]() mutable {
    return state->start(std::move(sink), std::move(device));
  };
  auto started = co_await voice::run_task<voice::mic_capture::AudioCaptureInfo>(std::move(body));
  // A capture that fails to start is reported as a rejection. On success the page gets the
  // capture's description as JSON, while the audio blocks travel separately over the channel.
  if (!started) co_return inv.resolver.reject(started.error());
  inv.resolver.resolve_json(started->json());
}

void stop_mic_capture(framework::IpcInvocation&& inv) {
  auto* state = state_of<voice::mic_capture::MicCaptureState>(inv, "MicCaptureState");
  if (!state) return;
  // Must stay ahead of answer_stopped. In the other order the answer could be queued before the
  // last blocks and overtake them.
  state->stop_current();
  answer_stopped(inv);
}

framework::Task list_input_devices(framework::IpcInvocation inv) {
  auto* state = state_of<voice::mic_capture::MicCaptureState>(inv, "MicCaptureState");
  if (!state) co_return;
  // The return type is written out so that the plain list of names is wrapped into the Result that
  // run_task is asked for.
  auto body = [state]() -> base::Result<std::vector<std::string>> { return state->input_device_names(); };
  auto names = co_await voice::run_task<std::vector<std::string>>(std::move(body));
  // A failed query is answered with an empty list, not a rejection, so the page cannot tell it
  // from a machine without input devices.
  inv.resolver.resolve_json(voice::json_strings(names ? *names : std::vector<std::string>{}));
}

framework::Task start_system_audio_capture(framework::IpcInvocation inv, args::StartSystemAudioCapture args) {
  auto* state = state_of<voice::AudioCaptureState>(inv, "AudioCaptureState");
  if (!state) co_return;
  // Works like the microphone start but takes no device name, and answers with the same
  // AudioCaptureInfo type.
  auto body = [state, sink = to_channel(*inv.app, std::move(args.on_pcm))]() mutable {
    return state->start(std::move(sink));
  };
  auto started = co_await voice::run_task<voice::mic_capture::AudioCaptureInfo>(std::move(body));
  if (!started) co_return inv.resolver.reject(started.error());
  inv.resolver.resolve_json(started->json());
}

void stop_system_audio_capture(framework::IpcInvocation&& inv) {
  auto* state = state_of<voice::AudioCaptureState>(inv, "AudioCaptureState");
  if (!state) return;
  // The same order as for the microphone: stop first, then queue the answer behind the blocks
  // already posted.
  state->stop_current();
  answer_stopped(inv);
}

// ---- permission ----

void microphone_permission_status(framework::IpcInvocation&& inv) {
  // Blocks the calling thread for the query, which is why it gets the shorter limit.
  inv.resolver.resolve_json(framework::json_string(voice::status(kStatusLimit)));
}

framework::Task request_microphone_permission(framework::IpcInvocation inv) {
  auto body = []() -> base::Result<bool> { return voice::request_access_blocking(kRequestLimit); };
  auto granted = co_await voice::run_task<bool>(std::move(body));
  if (!granted) co_return inv.resolver.reject(granted.error());
  // A refusal by the user is not an error: it arrives as false. The call is rejected only when the
  // request itself fails.
  inv.resolver.resolve_json(*granted ? "true" : "false");
}

void open_microphone_settings(framework::IpcInvocation&& inv) { answer_status(inv, voice::open_microphone_settings()); }

// ---- dictation spool ----

framework::Task dictation_spool_append(framework::IpcInvocation inv, args::DictationSpoolAppend args) {
  // Runs before the test for empty data, so an append of 0 bytes is still rejected when the check
  // refuses its session id. It also has to come before session_id and data are moved into the
  // body.
  if (auto checked = voice::check_append(args.session_id, args.data.size()); !checked)
    co_return inv.resolver.reject(checked.error());
  // With nothing to write, the call succeeds without starting a task.
  if (args.data.empty()) co_return inv.resolver.resolve_null();
  auto body = [root = spool_root(inv), session = std::move(args.session_id),
               data = std::move(args.data)]() -> base::Result<bool> {
    // On failure the macro returns the error from the body. The true below only marks success, and
    // the page gets null for it.
    TRY(voice::append(root, session, data));
    return true;
  };
  auto done = co_await voice::run_task<bool>(std::move(body));
  if (!done) co_return inv.resolver.reject(done.error());
  inv.resolver.resolve_null();
}

framework::Task dictation_spool_read(framework::IpcInvocation inv, args::DictationSpoolRead args) {
  // Called only for its verdict on the session id, so that a bad one is rejected before a task
  // starts. The resulting path is dropped; the body passes the real root and the id to read.
  if (auto dir = voice::session_dir({}, args.session_id); !dir) co_return inv.resolver.reject(dir.error());
  auto body = [root = spool_root(inv), session = std::move(args.session_id)] { return voice::read(root, session); };
  auto bytes = co_await voice::run_task<std::vector<std::uint8_t>>(std::move(body));
  if (!bytes) co_return inv.resolver.reject(bytes.error());
  // The audio goes back as raw bytes, not as JSON text, and the buffer is moved to avoid a copy.
  inv.resolver.resolve_bytes(std::move(*bytes));
}

void dictation_spool_write_meta(framework::IpcInvocation&& inv, args::DictationSpoolWriteMeta args) {
  // Written on the calling thread with no task in between, so the answer already tells whether the
  // write worked.
  answer_status(inv, voice::write_meta(spool_root(inv), args.session_id, args.meta));
}

void dictation_spool_read_meta(framework::IpcInvocation&& inv, args::DictationSpoolReadMeta args) {
  auto meta = voice::read_meta(spool_root(inv), args.session_id);
  if (!meta) return inv.resolver.reject(meta.error());
  // The first star opens the Result, the second the optional inside it. There are three outcomes:
  // a read error rejects, absent metadata gives null, and stored text is sent.
  if (!*meta) return inv.resolver.resolve_null();
  // The metadata is sent as a string and not as an object: stored text {"a":1} arrives as
  // "{\"a\":1}", and the page has to parse it itself.
  inv.resolver.resolve_json(framework::json_string(**meta));
}

void dictation_spool_list(framework::IpcInvocation&& inv) {
  auto names = voice::list(spool_root(inv));
  if (!names) return inv.resolver.reject(names.error());
  inv.resolver.resolve_json(voice::json_strings(*names));
}

void dictation_spool_delete(framework::IpcInvocation&& inv, args::DictationSpoolDelete args) {
  answer_status(inv, voice::remove(spool_root(inv), args.session_id));
}

// ---- meeting chunks ----

framework::Task meeting_chunk_write(framework::IpcInvocation inv, args::MeetingChunkWrite args) {
  // The size is tested first, before any path is worked out, and while args still holds the data.
  if (auto checked = voice::meetings::check_chunk(args.data.size()); !checked)
    co_return inv.resolver.reject(checked.error());
  const auto root = meetings_root(inv);
  // Checks session, channel and index before a task is started. The path itself is not kept, since
  // write_chunk gets the same parts again.
  if (auto path = voice::meetings::chunk_path(root, args.session_id, args.channel, args.chunk_index); !path)
    co_return inv.resolver.reject(path.error());
  // Takes all the arguments at once, so both checks must stay above this line and args must not be
  // read below it.
  auto body = [root, a = std::move(args)] {
    return voice::meetings::write_chunk(root, a.session_id, a.channel, a.chunk_index, a.data);
  };
  auto path = co_await voice::run_task<std::string>(std::move(body));
  if (!path) co_return inv.resolver.reject(path.error());
  // The page gets the path that write_chunk returned, as a JSON string.
  inv.resolver.resolve_json(framework::json_string(*path));
}

framework::Task meeting_chunk_read(framework::IpcInvocation inv, args::MeetingChunkRead args) {
  const auto root = meetings_root(inv);
  // The same early test as for writing, so an unusable address is rejected without starting a
  // task.
  if (auto path = voice::meetings::chunk_path(root, args.session_id, args.channel, args.chunk_index); !path)
    co_return inv.resolver.reject(path.error());
  auto body = [root, a = std::move(args)] {
    return voice::meetings::read_chunk(root, a.session_id, a.channel, a.chunk_index);
  };
  auto bytes = co_await voice::run_task<std::vector<std::uint8_t>>(std::move(body));
  if (!bytes) co_return inv.resolver.reject(bytes.error());
  inv.resolver.resolve_bytes(std::move(*bytes));
}

void meeting_chunk_delete(framework::IpcInvocation&& inv, args::MeetingChunkDelete args) {
  // There is no separate check of the address here: whatever delete_chunk finds wrong comes back
  // in its status and becomes the rejection.
  answer_status(inv,
                voice::meetings::delete_chunk(meetings_root(inv), args.session_id, args.channel, args.chunk_index));
}

void meeting_session_list(framework::IpcInvocation&& inv) {
  auto names = voice::meetings::list_sessions(meetings_root(inv));
  if (!names) return inv.resolver.reject(names.error());
  inv.resolver.resolve_json(voice::json_strings(*names));
}

void meeting_session_delete(framework::IpcInvocation&& inv, args::MeetingSessionDelete args) {
  // Takes only the session id, where the chunk commands also need channel and index.
  answer_status(inv, voice::meetings::delete_session(meetings_root(inv), args.session_id));
}

}  // namespace ipc
