// A stand-in for the agent program in tests. Modes by argv:
//   --version   prints $FAKE_VIZARI_VERSION (default "2.1.292 (Vizari Code)") and a line feed,
//               exits with $FAKE_VIZARI_VERSION_EXIT (default 0); $FAKE_VIZARI_VERSION_HANG=1
//               keeps running (stdout open) after printing.
//   --print without --input-format: a title run. It records itself like a session (mode "title",
//               and "credentialsExist" when GOOGLE_APPLICATION_CREDENTIALS is set), runs the
//               actions of the NDJSON file $FAKE_VIZARI_TITLE (the script's form, below; without
//               it {"readStdin":true} then {"emit":"Titel"}), then exits 0.
//   anything else: a session.
// Every start appends one NDJSON line to $FAKE_VIZARI_RECORD when it is set: {"mode":...,"pid":N}.
// A session's line also has "pgid", "cwd", "argv" (every argument after argv[0]), "env" (NAME to
// value) and, when the value after "--settings" names an existing file, "settingsFile" {"path",
// "mode" (octal text such as "0600"), "content"}. Then every standard-input line is recorded as
// {"stdin":"<hex of its bytes without the line feed>"}, and the end of standard input as
// {"eof":true}; a started grandchild as {"grandchild":pid}.
//
// $FAKE_VIZARI_SCRIPT names an NDJSON file of actions, one object a line, run in order; the
// program exits 0 after the last. Without a script every stdin line is echoed on stdout until
// the end of standard input, then the program exits 0. Actions:
//   {"emit":"text"}                      the text and a line feed on stdout
//   {"emitHex":"616263"}                 these bytes on stdout, nothing added
//   {"emitBytes":N,"lf":true,"count":1}  N bytes "x" on stdout, then a line feed unless lf is false;
//                                        count times in one write
//   {"emitLines":N,"bytes":B,"permissionEvery":K}
//                                        N JSON lines of B bytes each (line feed not counted) in
//                                        one flood, "seq" the line's number as 10 digits; with
//                                        K > 0 every K-th is instead a can_use_tool request with
//                                        request id "flood-<i>"
//   {"stderr":"text"}                    the text and a line feed on stderr
//   {"ask":{"requestId":"r1","tool":"Write","input":{...}}}
//                                        a can_use_tool control request on stdout; then waits for
//                                        the next stdin line and echoes it on stdout
//   {"cancel":"r1"}                      a control_cancel_request on stdout
//   {"sleepMs":N}
//   {"exit":N}                           exits with status N at once
//   {"signal":N}                         dies by signal N
//   {"grandchild":{"leaveGroup":false,"sleepMs":N}}
//                                        forks a process that keeps every pipe open for N ms
//                                        (for ever without sleepMs), in this group or, with
//                                        leaveGroup, in a group of its own
//   {"ignoreTerm":true}                  SIGTERM is ignored from now on
//   {"closeStdout":true}                 closes standard output
//   {"linger":true}                      waits for ever
//   {"echo":true}                        echoes stdin lines until the end of standard input
//   {"readStdin":true}                   (title runs) reads standard input to its end and records
//                                        it as {"stdinAll":"<hex of every byte>"}
// The control_request and control_cancel_request lines are those of protocol_lines.ndjson with
// their request id, tool name and input replaced.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/hex.h"

extern char** environ;

namespace {

using nlohmann::ordered_json;

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void record_line(const std::string& json) {
  const char* path = std::getenv("FAKE_VIZARI_RECORD");
  if (!path || !*path) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = json + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

int version_mode() {
  record_line("{\"mode\":\"version\",\"pid\":" + std::to_string(::getpid()) + "}");
  std::printf("%s\n", env_or("FAKE_VIZARI_VERSION", "2.1.292 (Vizari Code)"));
  std::fflush(stdout);
  if (std::strcmp(env_or("FAKE_VIZARI_VERSION_HANG", ""), "1") == 0) {
    for (;;) ::pause();
  }
  return std::atoi(env_or("FAKE_VIZARI_VERSION_EXIT", "0"));
}

// ---- session mode ----

bool write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

void out(std::string_view bytes) {
  // A reader gone away ends the program, as it would end the real one.
  if (!write_fd(1, bytes)) ::_exit(141);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Standard input, read on a thread of its own so it is recorded while the script runs.
class StdinLines {
 public:
  void start() {
    std::thread([this] { run(); }).detach();
  }
  // The next line, or nothing at the end of standard input.
  std::optional<std::string> next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !lines_.empty() || eof_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  void run() {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, std::size_t(n));
      std::size_t at;
      while ((at = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, at);
        pending.erase(0, at + 1);
        record_line(dump(ordered_json{{"stdin", base::hex_lower(line)}}));
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        ready_.notify_all();
      }
    }
    record_line(dump(ordered_json{{"eof", true}}));
    std::lock_guard lock(mutex_);
    eof_ = true;
    ready_.notify_all();
  }

  std::mutex mutex_;  // guards lines_ and eof_
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool eof_ = false;
};

StdinLines g_stdin;

void record_start(const char* kind, int argc, char** argv) {
  ordered_json rec = ordered_json::object();
  rec["mode"] = kind;
  rec["pid"] = ::getpid();
  rec["pgid"] = ::getpgrp();
  char cwd[4096];
  rec["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  ordered_json args = ordered_json::array();
  std::optional<std::string> settings;
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
    if (std::strcmp(argv[i], "--settings") == 0 && i + 1 < argc) settings = argv[i + 1];
  }
  rec["argv"] = std::move(args);
  ordered_json env = ordered_json::object();
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, std::size_t(eq - *e))] = eq + 1;
  }
  rec["env"] = std::move(env);
  if (const char* credentials = std::getenv("GOOGLE_APPLICATION_CREDENTIALS");
      credentials && std::strcmp(kind, "title") == 0) {
    struct stat file {};
    rec["credentialsExist"] = ::stat(credentials, &file) == 0;
  }
  struct stat st {};
  if (settings && ::stat(settings->c_str(), &st) == 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    rec["settingsFile"] = ordered_json{{"path", *settings}, {"mode", mode}, {"content", read_file(*settings)}};
  }
  record_line(dump(rec));
}

// The corpus line of this type (and subtype), the fake's only source of those shapes.
ordered_json protocol_line(std::string_view type) {
  std::ifstream in(FAKE_VIZARI_PROTOCOL_LINES);
  std::string line;
  while (std::getline(in, line)) {
    auto j = ordered_json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("type", "") == type) return j;
  }
  std::fprintf(stderr, "fake_vizari: no %.*s in the protocol lines\n", int(type.size()), type.data());
  ::_exit(3);
}

std::string permission_request(const std::string& request_id, const std::string& tool, const ordered_json& input) {
  ordered_json j = protocol_line("control_request");
  j["request_id"] = request_id;
  j["request"]["tool_name"] = tool;
  j["request"]["input"] = input;
  return dump(j);
}

void echo_until_eof() {
  while (auto line = g_stdin.next()) out(*line + "\n");
}

void emit_lines(std::uint64_t count, std::size_t bytes, std::uint64_t permission_every) {
  const ordered_json input = protocol_line("control_request")["request"]["input"];
  // One template line with a fixed-width sequence number patched in place, so the flood costs
  // the program little beside the pipe.
  std::string line = "{\"type\":\"stream_event\",\"seq\":\"0000000000\",\"pad\":\"";
  const std::size_t digits_at = line.find("0000000000");
  if (line.size() + 2 < bytes) line.append(bytes - line.size() - 2, 'x');
  line += "\"}";
  if (line.size() > bytes) line.resize(bytes);
  line += '\n';
  const bool numbered = digits_at + 10 < line.size();
  std::string chunk;
  chunk.reserve(1 << 20);
  for (std::uint64_t i = 1; i <= count; ++i) {
    if (permission_every > 0 && i % permission_every == 0) {
      chunk += permission_request("flood-" + std::to_string(i), "Write", input);
      chunk += '\n';
    } else {
      if (numbered) {
        std::uint64_t n = i;
        for (std::size_t d = 10; d-- > 0; n /= 10) line[digits_at + d] = char('0' + n % 10);
      }
      chunk += line;
    }
    if (chunk.size() >= (1 << 20) - 4096) {
      out(chunk);
      chunk.clear();
    }
  }
  out(chunk);
}

void start_grandchild(const ordered_json& spec) {
  const bool leave = spec.value("leaveGroup", false);
  const long ms = spec.value("sleepMs", -1L);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (leave) ::setpgid(0, 0);
    if (ms < 0) {
      for (;;) ::pause();
    }
    const timespec t{ms / 1000, (ms % 1000) * 1'000'000};
    ::nanosleep(&t, nullptr);  // the grandchild's life span the script asks for
    ::_exit(0);
  }
  if (pid > 0) record_line(dump(ordered_json{{"grandchild", pid}}));
}

void run_action(const ordered_json& a) {
  if (a.contains("emit")) {
    out(a["emit"].get<std::string>() + "\n");
  } else if (a.contains("emitHex")) {
    auto bytes = base::hex_decode(a["emitHex"].get<std::string>());
    if (bytes) out(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } else if (a.contains("emitBytes")) {
    std::string one(a["emitBytes"].get<std::size_t>(), 'x');
    if (a.value("lf", true)) one += '\n';
    std::string all;
    for (int i = a.value("count", 1); i > 0; --i) all += one;
    out(all);
  } else if (a.contains("emitLines")) {
    emit_lines(a["emitLines"].get<std::uint64_t>(), a.value("bytes", std::size_t(100)),
               a.value("permissionEvery", std::uint64_t(0)));
  } else if (a.contains("stderr")) {
    (void)write_fd(2, a["stderr"].get<std::string>() + "\n");
  } else if (a.contains("ask")) {
    const auto& ask = a["ask"];
    out(permission_request(ask.value("requestId", "req-1"), ask.value("tool", "Write"),
                           ask.value("input", ordered_json::object())) +
        "\n");
    if (auto answer = g_stdin.next()) out(*answer + "\n");
  } else if (a.contains("cancel")) {
    ordered_json j = protocol_line("control_cancel_request");
    j["request_id"] = a["cancel"];
    out(dump(j) + "\n");
  } else if (a.contains("sleepMs")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(a["sleepMs"].get<long>()));  // the script's pause
  } else if (a.contains("exit")) {
    ::_exit(a["exit"].get<int>());
  } else if (a.contains("signal")) {
    const int sig = a["signal"].get<int>();
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
    for (;;) ::pause();
  } else if (a.contains("grandchild")) {
    start_grandchild(a["grandchild"]);
  } else if (a.contains("ignoreTerm")) {
    ::signal(SIGTERM, SIG_IGN);
  } else if (a.contains("closeStdout")) {
    ::close(1);
  } else if (a.contains("linger")) {
    for (;;) ::pause();
  } else if (a.contains("echo")) {
    echo_until_eof();
  } else if (a.contains("readStdin")) {
    std::string all;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      all.append(buffer, std::size_t(n));
    }
    record_line(dump(ordered_json{{"stdinAll", base::hex_lower(all)}}));
  } else {
    std::fprintf(stderr, "fake_vizari: unknown action %s\n", dump(a).c_str());
    ::_exit(2);
  }
}

// Runs the NDJSON actions of the file in order.
void run_script(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "fake_vizari: cannot read %s\n", path);
    ::_exit(2);
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto action = ordered_json::parse(line, nullptr, false);
    if (action.is_discarded() || !action.is_object()) {
      std::fprintf(stderr, "fake_vizari: bad action %s\n", line.c_str());
      ::_exit(2);
    }
    run_action(action);
  }
}

int session_mode(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_DFL);
  record_start("session", argc, argv);
  g_stdin.start();
  const char* script = std::getenv("FAKE_VIZARI_SCRIPT");
  if (!script || !*script) {
    echo_until_eof();
    ::_exit(0);
  }
  run_script(script);
  // _exit: the stdin thread may still be blocked in read.
  ::_exit(0);
}

bool has_arg(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], wanted) == 0) return true;
  }
  return false;
}

int title_mode(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_DFL);
  record_start("title", argc, argv);
  if (const char* script = std::getenv("FAKE_VIZARI_TITLE"); script && *script) {
    run_script(script);
  } else {
    run_action(ordered_json{{"readStdin", true}});
    run_action(ordered_json{{"emit", "Titel"}});
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return version_mode();
  if (has_arg(argc, argv, "--print") && !has_arg(argc, argv, "--input-format")) return title_mode(argc, argv);
  return session_mode(argc, argv);
}
