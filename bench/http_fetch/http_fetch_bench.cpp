// A loopback body through the http plugin's commands, as the page would call them, against curl.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/common/counting_backend.h"
#include "bench/common/timing.h"
#include "framework/acl/acl.h"
#include "framework/app.h"
#include "framework/plugins/internal/shared.h"
#include "framework/plugins/plugin_registry.h"

namespace {

// Bridges a command's callback answer to a future that call() waits on. A raw-bytes answer
// resolves to null because its content is not used here, and an error ends the whole process, so
// no caller has to handle one.
class Answer final : public framework::AnswerSink {
 public:
  void ok_json(std::string text) override { done.set_value(nlohmann::json::parse(text)); }
  void ok_bytes(std::vector<std::uint8_t>) override { done.set_value(nullptr); }
  void err_json(std::string text) override {
    std::fprintf(stderr, "error: %s\n", text.c_str());
    std::exit(1);
  }
  std::promise<nlohmann::json> done;
};

// Runs one command as a blocking call: the sink is shared with the resolver, and result.get()
// holds this thread until the command answers through it. The future is taken before the command
// starts, so an answer given at once, or from another thread, is still received.
nlohmann::json call(framework::App& app, const std::string& cmd, const nlohmann::json& args,
                    const std::shared_ptr<const framework::acl::AccessGrant>& grant) {
  auto answer = std::make_shared<Answer>();
  auto result = answer->done.get_future();
  framework::IpcInvocation inv;
  inv.name = cmd;
  inv.payload = framework::IpcPayload::json(args.dump());
  inv.app = &app;
  inv.resolver = framework::IpcResolver(answer);
  inv.access = framework::AccessResult{grant};
  (*framework::plugins::find_command(app, cmd))(std::move(inv));
  return result.get();
}

}  // namespace

int main(int argc, char** argv) {
  // Size in MiB: the default 200 gives n = 209,715,200 bytes.
  const std::uint64_t mb = argc > 1 ? std::stoull(argv[1]) : 200;
  const std::uint64_t n = mb * 1024 * 1024;

  int out[2];
  if (::pipe(out) != 0) return 1;
  // Forked before the backend and the App exist, so the child takes none of their state with it.
  pid_t server = ::fork();
  if (server == 0) {
    ::dup2(out[1], 1);
    ::execl("/usr/bin/python3", "python3", AMBREL_HTTP_SERVER, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The server announces itself with a line such as "PORT 8123", and substr(5) leaves "8123". The
  // parent has closed its own write end, so a server that dies early ends the loop with end of
  // file instead of blocking it.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  if (!line.starts_with("PORT ")) return 1;
  const std::string url = "http://127.0.0.1:" + line.substr(5) + "/body?n=" + std::to_string(n);

  bench::CountingBackend backend;
  framework::App app(framework::AppPaths{}, &backend);
  framework::plugins::internal::register_net_group(app.plugins().commands);
  auto grant = std::make_shared<framework::acl::AccessGrant>();
  // The port is known only at run time, so the scope leaves it open.
  grant->command_scope.allowed.push_back(*framework::acl::ScopeObject::make("http://127.0.0.1:*"));

  // One full download: fetch yields the request id that the send and body calls need, in that
  // order. The counter restarts at zero so that the check compares this round's bytes alone.
  const auto ours = [&] {
    backend.sink->bytes_ = 0;
    auto rid = call(app, "plugin:http|fetch", {{"url", url}}, grant);
    call(app, "plugin:http|fetch_send", {{"rid", rid}}, grant);
    call(app, "plugin:http|fetch_read_body", {{"rid", rid}, {"streamChannel", {{"$channel", 1}}}}, grant);
    if (backend.sink->bytes_ != n) {
      std::fprintf(stderr, "body: %llu bytes, expected %llu\n",
                   static_cast<unsigned long long>(backend.sink->bytes_.load()), static_cast<unsigned long long>(n));
      std::exit(1);
    }
  };
  const std::string curl = "curl -s -o /dev/null '" + url + "'";
  const auto theirs = [&] {
    if (std::system(curl.c_str()) != 0) std::exit(1);
  };
  theirs();  // warm the server
  double best_ours = 1e300, best_theirs = 1e300;
  // The two sides take turns, so a slow spell of the machine is likely to touch both, and the
  // fastest of five rounds counts for each.
  for (int round = 0; round < 5; ++round) {
    best_theirs = std::min(best_theirs, bench::best_ms(1, theirs));
    best_ours = std::min(best_ours, bench::best_ms(1, ours));
  }
  std::printf(
      "%llu MB loopback body: fetch_read_body %.1f ms, curl -s -o /dev/null %.1f ms, ratio %.2f (target <= 1.5)\n",
      static_cast<unsigned long long>(mb), best_ours, best_theirs, best_ours / best_theirs);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return 0;
}
