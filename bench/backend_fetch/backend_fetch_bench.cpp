// The backend bridge against curl on one loopback TLS server: a streamed body, many small
// authenticated fetches, and the memory a large authenticated fetch needs.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>

#include "bench/common/counting_backend.h"
#include "bench/common/timing.h"
#include "framework/app.h"
#include "framework/runtime.h"
#include "model_access/api_proxy.h"
#include "model_access/backend_fetch.h"
#include "os_services/session_token.h"

namespace {

// A non-zero status ends the whole benchmark, so a failed command is never timed as if it had done
// its work.
void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Blocks the calling thread until the coroutine has finished on the runtime. The wrapper awaits
// the task there and hands the result over through the promise. The task and the promise's address
// go in as parameters, not captures, because a coroutine frame keeps its parameters while captures
// stay in the lambda object. Calling this from a thread the task itself needs would deadlock.
template <class T>
T wait_for(framework::Awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  auto body = [](framework::Awaitable<T> t, std::promise<T>* out) -> framework::Task {
    out->set_value(co_await std::move(t));
  };
  framework::runtime().spawn(body(std::move(task), &done));
  return result.get();
}

// The second field of statm is the resident set in pages; the first, the total size, is read only
// to get past it. With 4,096-byte pages, 2,560 resident pages give 10,485,760 bytes. An unreadable
// file gives 0.
std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mb = argc > 1 ? std::stoull(argv[1]) : 200;
  // mkdtemp overwrites the X's in place, so this has to be a writable array.
  char dir_template[] = "/tmp/ambrel-bench-backend-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string host = "api.ambrel.example";
  // Makes a throwaway CA and a server certificate signed by it. The host name goes in through
  // ext.cnf at signing, since clients check the subjectAltName.
  run("cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=B " +
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && " +
      "openssl req -newkey rsa:2048 -nodes -keyout s.key -out s.csr -subj /CN=" + host + " >/dev/null 2>&1 && " +
      "echo subjectAltName=DNS:" + host + " > ext.cnf && openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key " +
      "-CAcreateserial -out s.pem -days 2 -extfile ext.cnf >/dev/null 2>&1 && chmod 600 ca.pem && : > log.txt");
  int out[2];
  if (::pipe(out) != 0) return 1;
  pid_t server = ::fork();
  if (server == 0) {
    ::dup2(out[1], 1);
    const std::string cert = dir + "/s.pem", key = dir + "/s.key", log = "/dev/null", control = dir + "/none";
    ::execl("/usr/bin/python3", "python3", AMBREL_BACKEND_SERVER, cert.c_str(), key.c_str(), log.c_str(),
            control.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The server reports its port as the first line on the pipe: "PORT 8443" leaves "8443" after the
  // five-character prefix. The parent has closed its own write end, so a server that dies early
  // gives end of file here and fails the prefix check instead of hanging the read.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  if (!line.starts_with("PORT ")) return 1;
  const std::string port = line.substr(5);
  ::setenv("AMBREL_TEST_LOOPBACK", (port + ":" + dir + "/ca.pem").c_str(), 1);
  const std::string base = "https://" + host;
  // The empty host and port before the address match every request, so curl connects to loopback
  // while the URL and the certificate check keep the real host name.
  const std::string curl = "curl -s --cacert " + dir + "/ca.pem --connect-to ::127.0.0.1:" + port + " ";

  bench::CountingBackend backend;
  framework::App app(framework::AppPaths{}, &backend);
  app.states().manage(std::make_shared<os_services::SessionToken>(), "SessionToken");
  app.states().manage(std::make_shared<model_access::ApiProxyClients>(), "ApiProxyClients");
  app.states().manage(std::make_shared<model_access::ApiProxyRequests>(), "ApiProxyRequests");
  // The token can be stored only once its state is managed above, and it has to be there before
  // the first authenticated fetch.
  app.state<os_services::SessionToken>()->store(std::string("bench-token"));

  auto fetch = [&](const std::string& path) {
    model_access::AuthenticatedRequest r;
    r.url = base + path;
    r.method = "GET";
    auto answer = wait_for(model_access::authenticated_fetch(app, "main", std::move(r)));
    if (!answer) {
      std::fprintf(stderr, "fetch failed: %s\n", answer.error().c_str());
      std::exit(1);
    }
    return answer->size();
  };

  // Memory first, while the process is small.
  const std::size_t big = 100u << 20;
  // A small fetch first, so that one-time set-up costs are already in the baseline.
  fetch("/size/1024");
  const std::size_t before = rss_bytes();
  fetch("/size/" + std::to_string(big));
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is in KiB and is the highest value of the process's whole life, so it must be read
  // before the later runs can raise it. A maximum of 307,200 KiB over a baseline of 10 MiB gives
  // 290 MiB, 2.90 times the body.
  const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0 - static_cast<double>(before);

  const std::uint64_t n = mb * 1000 * 1000;
  auto stream = [&] {
    // The sink is shared by all runs, so the count starts again from zero; a run passes only if
    // exactly n bytes arrived.
    backend.sink->bytes_ = 0;
    model_access::StreamRequest r;
    r.url = base + "/size/" + std::to_string(n);
    r.method = "GET";
    r.request_id = "bench";
    auto ended =
        wait_for(model_access::api_stream_fetch(app, "main", std::move(r), framework::Channel(1, backend.sink)));
    if (!ended || backend.sink->bytes_ != n) {
      std::fprintf(stderr, "stream failed: %s\n", ended ? "short body" : ended.error().c_str());
      std::exit(1);
    }
  };
  const std::string curl_stream = curl + "-o /dev/null '" + base + "/size/" + std::to_string(n) + "'";
  run(curl_stream);
  double ours = 1e300, theirs = 1e300;
  // Each best_ms call times a single run; the minimum is taken out here so that the two sides can
  // alternate.
  for (int round = 0; round < 3; ++round) {
    theirs = std::min(theirs, bench::best_ms(1, [&] { run(curl_stream); }));
    ours = std::min(ours, bench::best_ms(1, stream));
  }
  std::printf("%llu MB streamed: api_stream_fetch %.1f ms, curl -s -o /dev/null %.1f ms, ratio %.2f (target <= 1.3)\n",
              static_cast<unsigned long long>(mb), ours, theirs, ours / theirs);

  const std::string config = dir + "/urls.txt";
  {
    std::ofstream f(config);
    // Each url needs its own output line, or curl would write that body to standard output.
    for (int i = 0; i < 1000; ++i) f << "url = \"" << base << "/size/1024?i=" << i << "\"\noutput = \"/dev/null\"\n";
  }
  auto many = [&] {
    for (int i = 0; i < 1000; ++i) fetch("/size/1024?i=" + std::to_string(i));
  };
  const std::string curl_many = curl + "-K " + config;
  double ours_many = 1e300, theirs_many = 1e300;
  for (int round = 0; round < 3; ++round) {
    theirs_many = std::min(theirs_many, bench::best_ms(1, [&] { run(curl_many); }));
    ours_many = std::min(ours_many, bench::best_ms(1, many));
  }
  std::printf(
      "1,000 sequential 1 KiB fetches: authenticated_fetch %.1f ms, one curl run %.1f ms, ratio %.2f "
      "(target <= 1.5)\n",
      ours_many, theirs_many, ours_many / theirs_many);
  std::printf("100 MiB authenticated_fetch: peak %.1f MiB above the start, %.2f x the body (target < 4)\n",
              peak / (1 << 20), peak / static_cast<double>(big));
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  // Comes after the server has been reaped, as its certificate and key are in this directory.
  run("rm -rf " + dir);
  return 0;
}
