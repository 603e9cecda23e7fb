// Microphone and system-audio capture against a fake host: the sample conversions, framing, the
// mono mix, device choice and the capture thread's life.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/guarded.h"
#include "base/log_capture.h"
#include "base/temp_home.h"
#include "framework/app.h"
#include "framework/runtime.h"
#include "ipc/voice.h"
#include "platform/audio/audio.h"
#include "support/command_call.h"
#include "support/fake_backend.h"
#include "support/scoped_env.h"
#include "support/wait_until.h"
#include "voice/audio_capture.h"
#include "voice/recordings.h"
#include "voice/mic_capture.h"
#include "voice/mic_permission.h"

namespace {

using platform::audio::SampleFormat;

template <class T>
std::vector<std::uint8_t> bytes_of(std::initializer_list<T> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::size_t i = 0;
  for (T v : values) std::memcpy(out.data() + (i++) * sizeof(T), &v, sizeof(T));
  return out;
}

std::vector<float> floats_of(const std::vector<std::uint8_t>& block) {
  std::vector<float> out(block.size() / 4);
  std::memcpy(out.data(), block.data(), out.size() * 4);
  return out;
}

struct ConversionRow {
  SampleFormat format;
  std::vector<std::uint8_t> sample;
  float expected;
};

TEST(MicConversion, EveryAcceptedFormatMapsItsSamples) {
  const ConversionRow rows[] = {
      {SampleFormat::I8, bytes_of<std::int8_t>({-128}), -1.0f},
      {SampleFormat::I8, bytes_of<std::int8_t>({64}), 0.5f},
      {SampleFormat::I16, bytes_of<std::int16_t>({-32768}), -1.0f},
      {SampleFormat::I16, bytes_of<std::int16_t>({32767}), 32767.0f / 32768.0f},
      {SampleFormat::I24, bytes_of<std::int32_t>({-8388608}), -1.0f},
      {SampleFormat::I24, bytes_of<std::int32_t>({4194304}), 0.5f},
      // The server may leave the container's top byte clear for a negative value.
      {SampleFormat::I24, bytes_of<std::uint32_t>({0x00C00000u}), -0.5f},
      {SampleFormat::I32, bytes_of<std::int32_t>({-1073741824}), -0.5f},
      {SampleFormat::U8, bytes_of<std::uint8_t>({128}), 0.0f},
      {SampleFormat::U8, bytes_of<std::uint8_t>({0}), -1.0f},
      {SampleFormat::U16, bytes_of<std::uint16_t>({49152}), 0.5f},
      {SampleFormat::U32, bytes_of<std::uint32_t>({0u}), -1.0f},
      {SampleFormat::U32, bytes_of<std::uint32_t>({3221225472u}), 0.5f},
      // Floats pass through unclamped.
      {SampleFormat::F32, bytes_of<float>({1.5f}), 1.5f},
      {SampleFormat::F64, bytes_of<double>({-0.25}), -0.25f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(platform::audio::format_name(row.format)));
    auto conv = voice::mic_capture::conversion(row.format);
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->width, row.sample.size());
    auto block = voice::mic_capture::frame_block(*conv, 1, row.sample);
    ASSERT_EQ(block.size(), 4u);
    EXPECT_FLOAT_EQ(floats_of(block)[0], row.expected);
  }
}

TEST(MicConversion, FramesAreAveragedAndAnIncompleteFrameIsLeftOut) {
  auto f32 = *voice::mic_capture::conversion(SampleFormat::F32);
  auto stereo = voice::mic_capture::frame_block(f32, 2, bytes_of<float>({0.5f, -0.5f, 1.0f, 1.0f}));
  EXPECT_EQ(floats_of(stereo), (std::vector<float>{0.0f, 1.0f}));
  // 5 samples on 2 channels: two frames, 8 bytes.
  auto five = voice::mic_capture::frame_block(f32, 2, bytes_of<float>({0.2f, 0.4f, 0.6f, 0.8f, 9.0f}));
  ASSERT_EQ(five.size(), 8u);
  EXPECT_FLOAT_EQ(floats_of(five)[1], 0.7f);
  EXPECT_TRUE(voice::mic_capture::frame_block(f32, 2, bytes_of<float>({0.2f})).empty());
  auto i16 = *voice::mic_capture::conversion(SampleFormat::I16);
  auto trio = voice::mic_capture::frame_block(i16, 3, bytes_of<std::int16_t>({16384, 16384, -32768}));
  EXPECT_FLOAT_EQ(floats_of(trio)[0], 0.0f);
}

TEST(MicConversion, SixtyFourBitIntegersAndPackedTwentyFourAreRefused) {
  for (auto f : {SampleFormat::I64, SampleFormat::U24, SampleFormat::U64})
    EXPECT_FALSE(voice::mic_capture::conversion(f));
}

struct MixRow {
  const char* name;
  std::vector<std::pair<std::uint32_t, std::size_t>> buffers;  // channels, byte size
  std::size_t frames;
};

TEST(SystemAudioMix, PlanarAndInterleavedRows) {
  const MixRow rows[] = {
      {"two planar of 512", {{1, 2048}, {1, 2048}}, 512},
      {"planar of 512 and 480", {{1, 2048}, {1, 1920}}, 480},
      {"interleaved stereo of 1023 samples", {{2, 4092}}, 511},
      {"one mono buffer", {{1, 4096}}, 1024},
      {"a byte size that is no multiple of 4", {{1, 4098}}, 1024},
      {"no buffer", {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::vector<std::uint8_t>> storage;
    std::vector<platform::audio::FloatBuffer> buffers;
    for (std::size_t b = 0; b < row.buffers.size(); ++b) {
      std::vector<std::uint8_t> bytes(row.buffers[b].second);
      for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        float v = static_cast<float>(b + 1) * 0.25f * ((i / 4) % 2 ? 1.0f : -1.0f);
        std::memcpy(bytes.data() + i, &v, 4);
      }
      storage.push_back(std::move(bytes));
    }
    for (std::size_t b = 0; b < row.buffers.size(); ++b) buffers.push_back({row.buffers[b].first, storage[b]});
    auto block = platform::audio::mix_to_mono(buffers);
    EXPECT_EQ(block.size(), row.frames * 4);
    if (row.buffers.size() == 2 && row.frames) {
      // The mean of 0.25 and 0.5 with the same sign.
      EXPECT_FLOAT_EQ(floats_of(block)[1], 0.375f);
    }
    if (row.buffers.size() == 1 && row.buffers[0].first == 1 && row.frames) {
      EXPECT_TRUE(std::equal(block.begin(), block.end(), storage[0].begin()));
    }
  }
  // Interleaved: each frame is the mean of its two channels.
  auto pair = bytes_of<float>({0.5f, -0.25f, 1.0f, 0.0f});
  platform::audio::FloatBuffer interleaved{2, pair};
  EXPECT_EQ(floats_of(platform::audio::mix_to_mono(std::span(&interleaved, 1))), (std::vector<float>{0.125f, 0.5f}));
}

TEST(SystemAudioMix, OurProcessAndItsDescendantsAreOurs) {
  EXPECT_TRUE(platform::audio::is_self_or_descendant(getpid()));
  EXPECT_FALSE(platform::audio::is_self_or_descendant(getppid()));
  EXPECT_FALSE(platform::audio::is_self_or_descendant(1));
  // A grandchild: a shell that starts a sleeper and waits for it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", "sleep 5 & wait", static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_t grandchild = -1;
  (void)test_support::wait_until([&] {
    std::ifstream children("/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/children");
    return static_cast<bool>(children >> grandchild);
  });
  EXPECT_TRUE(platform::audio::is_self_or_descendant(child));
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(platform::audio::is_self_or_descendant(grandchild));
  kill(grandchild, SIGKILL);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// A host that serves what the test sets up, and can hang until interrupted.
struct FakeWorld {
  std::vector<platform::audio::InputDevice> devices;
  std::optional<platform::audio::InputDevice> default_device;
  platform::audio::InputConfig config{44100, 2, SampleFormat::I16};
  bool hang = false;
  int streams_alive = 0;
  std::vector<std::string> opened;  // device ids, in order
  platform::audio::DataCallback last_data;
  // Delivered by a stream while it is being dropped: the device's buffer that comes just as the
  // capture stops.
  std::vector<std::uint8_t> last_buffer;
};

class FakeHost final : public platform::audio::Host {
 public:
  explicit FakeHost(std::shared_ptr<base::Guarded<FakeWorld>> world) : world_(std::move(world)) {}
  base::Result<std::vector<platform::audio::InputDevice>> devices() override {
    return world_->with_lock([](auto& w) { return w.devices; });
  }
  std::optional<platform::audio::InputDevice> default_input() override {
    return world_->with_lock([](auto& w) { return w.default_device; });
  }
  base::Result<platform::audio::InputConfig> default_config(const platform::audio::InputDevice&) override {
    if (world_->with_lock([](auto& w) { return w.hang; })) {
      std::unique_lock lock(mutex_);
      woken_.wait(lock, [&] { return interrupted_; });
      return base::fail("interrupted");
    }
    return world_->with_lock([](auto& w) { return w.config; });
  }
  base::Result<std::unique_ptr<platform::audio::InputStream>> build_input(const platform::audio::InputDevice& device,
                                                                          const platform::audio::InputConfig&,
                                                                          platform::audio::DataCallback on_data,
                                                                          platform::audio::ErrorCallback) override {
    world_->with_lock([&](auto& w) {
      ++w.streams_alive;
      w.opened.push_back(device.id);
      w.last_data = on_data;
    });
    return std::unique_ptr<platform::audio::InputStream>(std::make_unique<Stream>(world_));
  }
  void interrupt() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    woken_.notify_all();
  }

 private:
  struct Stream final : platform::audio::InputStream {
    explicit Stream(std::shared_ptr<base::Guarded<FakeWorld>> w) : world(std::move(w)) {}
    ~Stream() override {
      auto [data, last] = world->with_lock([](auto& w) {
        --w.streams_alive;
        return std::pair{std::exchange(w.last_data, nullptr), std::exchange(w.last_buffer, {})};
      });
      if (data && !last.empty()) data(last);
    }
    base::Status play() override { return {}; }
    std::shared_ptr<base::Guarded<FakeWorld>> world;
  };
  std::shared_ptr<base::Guarded<FakeWorld>> world_;
  std::mutex mutex_;  // guards interrupted_
  std::condition_variable woken_;
  bool interrupted_ = false;
};

class MicCaptureTest : public ::testing::Test {
 protected:
  MicCaptureTest() {
    world_->with_lock([](FakeWorld& w) {
      w.devices = {{"mic-a", "Headset", true}, {"mon", "Monitor of Speakers", false}, {"mic-b", "Webcam", true}};
      w.default_device = w.devices[0];
    });
  }
  voice::mic_capture::MicCaptureState make(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return voice::mic_capture::MicCaptureState([w = world_] { return std::make_unique<FakeHost>(w); }, limit);
  }
  int alive() {
    return world_->with_lock([](auto& w) { return w.streams_alive; });
  }
  std::vector<std::string> opened() {
    return world_->with_lock([](auto& w) { return w.opened; });
  }
  void deliver(std::vector<std::uint8_t> bytes) {
    auto cb = world_->with_lock([](auto& w) { return w.last_data; });
    if (cb) cb(bytes);
  }
  std::shared_ptr<base::Guarded<FakeWorld>> world_ = std::make_shared<base::Guarded<FakeWorld>>();
};

TEST_F(MicCaptureTest, StartAnswersTheDeviceRateAndBlocksFlowUntilTheStop) {
  auto state = make();
  base::Guarded<std::vector<std::vector<std::uint8_t>>> got;
  auto info =
      state.start([&](auto block) { got.with_lock([&](auto& g) { g.push_back(std::move(block)); }); }, std::nullopt);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->json(), R"({"sampleRate":44100,"channels":1})");
  EXPECT_EQ(opened(), std::vector<std::string>{"mic-a"});
  deliver(bytes_of<std::int16_t>({16384, 16384, -16384}));  // one frame and a half
  EXPECT_EQ(got.with_lock([](auto& g) { return g.size(); }), 1u);
  EXPECT_EQ(alive(), 1);
  state.stop_current();
  EXPECT_EQ(alive(), 0);  // disconnected, not paused
  deliver(bytes_of<std::int16_t>({1, 1}));
  EXPECT_EQ(got.with_lock([](auto& g) { return g.size(); }), 1u);
  state.stop_current();  // nothing running: nothing to do
}

TEST_F(MicCaptureTest, ANamedDeviceIsChosenByItsNameAndAnUnknownOneFallsBack) {
  auto state = make();
  ASSERT_TRUE(state.start([](auto) {}, "Webcam"));
  {
    base::LogCapture log;
    // A second start replaces the first stream before the next opens.
    ASSERT_TRUE(state.start([](auto) {}, "Monitor of Speakers"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[mic_capture] input device \"Monitor of Speakers\" not found, using the default"});
  }
  EXPECT_EQ(opened(), (std::vector<std::string>{"mic-b", "mic-a"}));
  EXPECT_EQ(alive(), 1);
}

TEST_F(MicCaptureTest, FailuresOfTheThreadAreAnsweredAndLeaveNothingRunning) {
  auto state = make();
  world_->with_lock([](auto& w) { w.config.format = SampleFormat::U24; });
  auto refused = state.start([](auto) {}, std::nullopt);
  EXPECT_EQ(refused.error(), "unsupported mic sample format: U24");
  EXPECT_FALSE(state.running());
  world_->with_lock([](auto& w) { w.default_device.reset(); });
  EXPECT_EQ(state.start([](auto) {}, std::nullopt).error(), "no default input device (microphone) found");
  EXPECT_EQ(alive(), 0);
}

TEST_F(MicCaptureTest, AServerThatNeverAnswersEndsTheStartAfterTheLimit) {
  auto state = make(std::chrono::milliseconds(200));
  world_->with_lock([](auto& w) { w.hang = true; });
  auto started = state.start([](auto) {}, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "failed to start mic stream: no answer from the audio server");
  EXPECT_FALSE(state.running());
}

TEST_F(MicCaptureTest, DeviceNamesAreSortedByBytesEachOnceWithoutMonitors) {
  world_->with_lock([](auto& w) {
    w.devices = {{"1", "b", true}, {"2", "B", true},          {"3", "a", true},
                 {"4", "a", true}, {"5", std::nullopt, true}, {"6", "Monitor", false}};
  });
  auto state = make();
  EXPECT_EQ(state.input_device_names(), (std::vector<std::string>{"B", "a", "b"}));
}

// A back end whose main loop is the test's thread: posted tasks wait for run_posted(). A channel
// message sent from another thread takes its turn in that loop, as in the real back ends; one sent
// from the main thread goes to the page at once. The page's messages and the answers share one log.
class LoopBackend final : public test_support::FakeBackend {
 public:
  base::Status post_main(std::function<void()> task) override {
    posted_.with_lock([&](auto& q) { q.push_back(std::move(task)); });
    return {};
  }
  std::shared_ptr<framework::ChannelSink> channel_sink(std::string_view) override { return page_; }
  void run_posted() {
    while (auto task = posted_.with_lock([](auto& q) -> std::function<void()> {
      if (q.empty()) return nullptr;
      auto next = std::move(q.front());
      q.pop_front();
      return next;
    }))
      task();
  }
  void note(std::string what) {
    log_.with_lock([&](auto& l) { l.push_back(std::move(what)); });
  }
  std::vector<std::string> log() {
    return log_.with_lock([](auto& l) { return l; });
  }
  std::shared_ptr<framework::AnswerSink> answers() { return std::make_shared<Answers>(*this); }

 private:
  struct Page final : framework::ChannelSink {
    explicit Page(LoopBackend& b) : backend(b) {}
    framework::ChannelRoom send_json(std::uint32_t, std::string) override { return framework::ChannelRoom::Open; }
    framework::ChannelRoom send_bytes(std::uint32_t id, std::vector<std::uint8_t> bytes) override {
      std::string what = "block " + std::to_string(id) + " of " + std::to_string(bytes.size());
      if (std::this_thread::get_id() == backend.main_) {
        backend.note(std::move(what));
      } else {
        (void)backend.post_main([this, what = std::move(what)] { backend.note(what); });
      }
      return framework::ChannelRoom::Open;
    }
    void when_ready(std::uint32_t, std::function<void()> resume) override { resume(); }
    LoopBackend& backend;
  };
  struct Answers final : framework::AnswerSink {
    explicit Answers(LoopBackend& b) : backend(b) {}
    void ok_json(std::string text) override { backend.note("answer " + text); }
    void ok_bytes(std::vector<std::uint8_t>) override { backend.note("answer bytes"); }
    void err_json(std::string text) override { backend.note("error " + text); }
    LoopBackend& backend;
  };

  std::thread::id main_ = std::this_thread::get_id();
  std::shared_ptr<Page> page_ = std::make_shared<Page>(*this);
  base::Guarded<std::deque<std::function<void()>>> posted_;
  base::Guarded<std::vector<std::string>> log_;
};

// Hands one last block over from a thread of its own while it is being dropped: a capture whose
// loop delivers a block just as the stop comes.
struct LastBlockOnStop final : platform::audio::SystemAudioCapture {
  explicit LastBlockOnStop(platform::audio::BlockCallback cb) : on_block(std::move(cb)) {}
  ~LastBlockOnStop() override {
    std::thread([this] { on_block(std::vector<std::uint8_t>(8, 0)); }).join();
  }
  platform::audio::BlockCallback on_block;
};

TEST_F(MicCaptureTest, NoBlockReachesThePageAfterTheStopHasAnswered) {
  // Each start takes its own arguments' struct; the call reads them as the command table does.
  using Start = std::string (*)(framework::App&, std::string name, std::string args);
  struct Case {
    std::string_view name;
    Start start;
    test_support::SyncCommand stop;
  };
  const Case cases[] = {{"mic_capture",
                         [](framework::App& app, std::string name, std::string args) {
                           return test_support::call(app, ipc::start_mic_capture, std::move(name), std::move(args));
                         },
                         ipc::stop_mic_capture},
                        {"system_audio_capture",
                         [](framework::App& app, std::string name, std::string args) {
                           return test_support::call(app, ipc::start_system_audio_capture, std::move(name),
                                                     std::move(args));
                         },
                         ipc::stop_system_audio_capture}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopBackend backend;
    framework::App app({}, &backend);
    app.states().manage(std::make_shared<voice::mic_capture::MicCaptureState>(
                            [w = world_] { return std::make_unique<FakeHost>(w); }, std::chrono::seconds(10)),
                        "MicCaptureState");
    app.states().manage(
        std::make_shared<voice::AudioCaptureState>(
            [](platform::audio::BlockCallback cb,
               std::chrono::milliseconds) -> base::Result<std::unique_ptr<platform::audio::SystemAudioCapture>> {
              return std::make_unique<LastBlockOnStop>(std::move(cb));
            }),
        "AudioCaptureState");
    world_->with_lock([](auto& w) { w.last_buffer = bytes_of<std::int16_t>({100, 100, 200, 200}); });
    ASSERT_TRUE(c.start(app, "start_" + std::string(c.name), R"({"onPcm":{"$channel":7}})").starts_with("ok "));
    c.stop(test_support::invocation(&app, "stop_" + std::string(c.name), "{}", backend.answers()));
    backend.run_posted();
    EXPECT_EQ(backend.log(), (std::vector<std::string>{"block 7 of 8", "answer null"}));
  }
}

TEST(SystemAudioState, ASecondStartReleasesTheFirstCapture) {
  struct Fake final : platform::audio::SystemAudioCapture {
    explicit Fake(int* count) : alive(count) { ++*alive; }
    ~Fake() override { --*alive; }
    int* alive;
  };
  int alive = 0;
  voice::AudioCaptureState state(
      [&](platform::audio::BlockCallback,
          std::chrono::milliseconds limit) -> base::Result<std::unique_ptr<platform::audio::SystemAudioCapture>> {
        EXPECT_EQ(limit, voice::kStartLimit);
        return std::unique_ptr<platform::audio::SystemAudioCapture>(std::make_unique<Fake>(&alive));
      });
  auto info = state.start([](auto) {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->json(), R"({"sampleRate":48000,"channels":1})");
  ASSERT_TRUE(state.start([](auto) {}));
  EXPECT_EQ(alive, 1);
  state.stop_current();
  EXPECT_EQ(alive, 0);
}

TEST(MicSettings, WithNeitherProgramOnThePathItSaysWhichAreMissing) {
  base::TempDir dirs;
  const auto empty = dirs.path() / "empty";
  const auto unrunnable = dirs.path() / "unrunnable";  // files of those names that may not be run
  std::filesystem::create_directory(empty);
  std::filesystem::create_directory(unrunnable);
  for (const char* name : {"gnome-control-center", "pavucontrol"}) std::ofstream(unrunnable / name) << "#!/bin/sh\n";
  for (const auto& path : {empty.string(), unrunnable.string() + ":" + empty.string()}) {
    SCOPED_TRACE(path);
    test_support::ScopedEnv env("PATH", path.c_str());
    auto opened = voice::open_microphone_settings();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Weder gnome-control-center noch pavucontrol ist installiert.");
  }
}

TEST(VoiceTasks, APanicNamesTheTaskAndItsMessage) {
  auto with = voice::panic_text(7, std::make_exception_ptr(std::runtime_error("disk \"gone\"")));
  EXPECT_EQ(with, "task 7 panicked with message \"disk \\\"gone\\\"\"");
  EXPECT_EQ(voice::panic_text(8, std::make_exception_ptr(42)), "task 8 panicked");
  EXPECT_EQ(voice::cancelled_text(9), "task 9 was cancelled");
  const auto first = voice::next_task_id();
  EXPECT_EQ(voice::next_task_id(), first + 1);
}

framework::Task throwing_task(std::promise<base::Result<int>>* done) {
  auto body = []() -> base::Result<int> { throw std::runtime_error("disk gone"); };
  done->set_value(co_await voice::run_task<int>(std::move(body)));
}

TEST(VoiceTasks, AThrowingBodyAnswersWithItsTaskNumberAndMessage) {
  std::promise<base::Result<int>> done;
  framework::runtime().spawn(throwing_task(&done));
  auto result = done.get_future().get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("task ")) << result.error();
  EXPECT_TRUE(result.error().ends_with(" panicked with message \"disk gone\"")) << result.error();
}

TEST(VoiceStore, SessionIdRule) {
  for (std::string_view ok : {std::string_view("a"), std::string_view("0aF-9"),
                              std::string_view("0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef")})
    EXPECT_TRUE(voice::valid_session_id(ok)) << ok;
  const std::string too_long(65, 'a');
  for (std::string_view bad :
       {std::string_view(""), std::string_view(too_long), std::string_view("a.b"), std::string_view("a/b"),
        std::string_view("a b"), std::string_view("g"), std::string_view("\xc3\xa4")})
    EXPECT_FALSE(voice::valid_session_id(bad)) << bad;
}

}  // namespace
