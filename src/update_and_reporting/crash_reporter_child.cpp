/*
 * Turns a crash note read from standard input into an event file in the spool folder. child_main
 * loops over messages: a JSON object replaces the remembered scope, while a crash note is handed
 * to report together with that scope. report stops the crashed process's threads through ptrace,
 * unwinds them, reads the memory map for the loaded images, lets the threads go, and then builds,
 * filters and writes the event. The crashed process must still exist meanwhile, so the answer that
 * ends its wait is sent last.
 */
#include <dirent.h>
#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libunwind-ptrace.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/random.h"
#include "base/unique_fd.h"
#include "update_and_reporting/crash_reporter.h"
#include "update_and_reporting/error_reporting.h"
#include "update_and_reporting/internal/crash_note.h"
#include "update_and_reporting/internal/report_hooks.h"
#include "update_and_reporting/internal/staged_store.h"

// The crash child's side: it runs in a program of its own that links only this, the report
// hooks and the file helpers, so it starts in a few milliseconds.

namespace update_and_reporting::crash_reporter {
namespace {

using internal::CrashNote;
using internal::kMagic;
using internal::kMaxMessage;
using nlohmann::json;

std::string hex(std::uint64_t v) { return fmt::format("0x{:x}", v); }

const char* signal_name(int signo) {
  switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "SIGNAL";
  }
}

std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string dir = fmt::format("/proc/{}/task", pid);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      // Thread folders have numeric names; this skips "." and "..".
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  return out;
}

// True means the thread is traced and stopped, and the caller must detach it. Seizing attaches
// without stopping, so the interrupt asks for the stop and waitpid blocks until it has happened;
// __WALL makes the wait cover threads made by clone as well.
bool stop_thread(pid_t tid) {
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
    ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    return false;
  }
  int status = 0;
  return ::waitpid(tid, &status, __WALL) == tid;
}

// Return addresses of one thread, innermost first. libunwind reads the registers and memory
// through ptrace, so the thread must already be stopped by stop_thread. The limit of 256 frames
// ends the walk on a damaged or endlessly recursive stack.
std::vector<std::uint64_t> unwind(pid_t tid) {
  std::vector<std::uint64_t> ips;
  unw_addr_space_t space = unw_create_addr_space(&_UPT_accessors, 0);
  if (!space) return ips;
  void* info = _UPT_create(tid);
  unw_cursor_t cursor;
  if (info && unw_init_remote(&cursor, space, info) == 0) {
    do {
      unw_word_t ip = 0;
      if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
      ips.push_back(ip);
    } while (ips.size() < 256 && unw_step(&cursor) > 0);
  }
  if (info) _UPT_destroy(info);
  unw_destroy_addr_space(space);
  return ips;
}

json frames_of(const std::vector<std::uint64_t>& ips) {
  json frames = json::array();
  // The event format lists the outermost frame first.
  for (auto it = ips.rbegin(); it != ips.rend(); ++it) frames.push_back({{"instruction_addr", hex(*it)}});
  return frames;
}

std::string build_id_of(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  // libelf needs its version set before elf_begin, which fails otherwise.
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(fd.get(), ELF_C_READ, nullptr);
  if (!elf) return {};
  std::string id;
  const void* bytes = nullptr;
  // The bytes belong to the ELF handle, so they are turned into hex before elf_end.
  if (const auto n = dwelf_elf_gnu_build_id(elf, &bytes); n > 0) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    for (ssize_t i = 0; i < n; ++i) id += fmt::format("{:02x}", b[i]);
  }
  elf_end(elf);
  return id;
}

// The first 16 bytes of the build id as a little-endian GUID.
std::string debug_id_of(const std::string& code_id) {
  std::string b = code_id.substr(0, 32);
  // A shorter id is padded with zeros, so the fixed offsets below stay in range.
  b.resize(32, '0');
  auto swap = [&](std::size_t at, std::size_t bytes) {
    std::string part = b.substr(at, bytes * 2);
    for (std::size_t i = 0; i < bytes; ++i) b.replace(at + i * 2, 2, part.substr((bytes - 1 - i) * 2, 2));
  };
  // The first three GUID fields have their bytes reversed and the rest stays in order:
  // 0102030405060708090a0b0c0d0e0f10 becomes 04030201-0605-0807-090a-0b0c0d0e0f10.
  swap(0, 4);
  swap(8, 2);
  swap(12, 2);
  return b.substr(0, 8) + "-" + b.substr(8, 4) + "-" + b.substr(12, 4) + "-" + b.substr(16, 4) + "-" + b.substr(20);
}

json images_of(pid_t pid) {
  struct Image {
    std::string path;
    std::uint64_t start = 0, end = 0;
  };
  std::vector<Image> images;
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, device, inode, path;
    in >> range >> perms >> offset >> device >> inode;
    // The path is the rest of the line, so it may contain spaces; only the padding before it is
    // dropped.
    std::getline(in >> std::ws, path);
    // Leaves out anonymous memory and entries such as [heap] and [stack].
    if (path.empty() || path[0] != '/') continue;
    const auto dash = range.find('-');
    const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // A file is mapped in several consecutive pieces, which become one image: 0x1000-0x2000 at
    // offset 0 followed by 0x2000-0x5000 gives start 0x1000 and size 0x4000. A new image begins
    // only at offset 0, so its start is where the file's beginning is mapped.
    if (!images.empty() && images.back().path == path) {
      images.back().end = end;
    } else if (std::stoull(offset, nullptr, 16) == 0) {
      images.push_back({path, start, end});
    }
  }
  json out = json::array();
  for (const auto& image : images) {
    const std::string code_id = build_id_of(image.path);
    if (code_id.empty()) continue;  // not an ELF file with a build id
    out.push_back({{"type", "elf"},
                   {"code_file", image.path},
                   {"code_id", code_id},
                   {"debug_id", debug_id_of(code_id)},
                   {"image_addr", hex(image.start)},
                   {"image_size", image.end - image.start}});
  }
  return out;
}

void report(const CrashNote& note, const json& scope) {
  const pid_t pid = note.pid;
  std::vector<pid_t> stopped;
  for (pid_t tid : threads_of(pid))
    if (stop_thread(tid)) stopped.push_back(tid);
  json threads = json::array();
  // Stays empty when the crashed thread could not be stopped; the event is still built.
  json crashed_frames = json::array();
  for (pid_t tid : stopped) {
    json frames = frames_of(unwind(tid));
    const bool crashed = tid == note.tid;
    if (crashed) crashed_frames = frames;
    threads.push_back({{"id", tid}, {"crashed", crashed}, {"current", crashed}, {"stacktrace", {{"frames", frames}}}});
  }
  json images = images_of(pid);
  // Unwinding and the memory map are done, so the threads run on while the event is built and
  // written.
  for (pid_t tid : stopped) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);

  const char* name = signal_name(note.signo);
  json event = {
      {"event_id", base::random_uuid_hex()},
      {"timestamp", static_cast<double>(::time(nullptr))},
      {"level", "fatal"},
      {"platform", "native"},
      {"release", scope.value("release", "")},
      {"environment", scope.value("environment", "")},
      {"sdk", {{"name", "ambrel-desktop.native"}, {"version", scope.value("release", "")}}},
      {"exception",
       {{"values",
         {{{"type", name},
           {"value", fmt::format("{} at {}", name, hex(note.address))},
           {"thread_id", note.tid},
           {"mechanism",
            {{"type", "signalhandler"},
             {"handled", false},
             {"meta", {{"signal", {{"number", note.signo}, {"code", note.code}, {"name", name}}}}}}},
           {"stacktrace", {{"frames", crashed_frames}}}}}}}},
      {"threads", {{"values", threads}}},
      {"debug_meta", {{"images", images}}},
  };
  // Optional scope parts are copied only when they have the expected type, so a partial scope
  // still gives an event.
  if (auto t = scope.find("tags"); t != scope.end() && t->is_object()) event["tags"] = *t;
  if (auto u = scope.find("user"); u != scope.end() && u->is_string()) event["user"] = {{"id", *u}};
  if (auto b = scope.find("breadcrumbs"); b != scope.end() && b->is_array()) event["breadcrumbs"] = {{"values", *b}};
  // A scope that doesn't say otherwise counts as strict. An empty result means the event is
  // dropped.
  auto kept = update_and_reporting::before_send(event, scope.value("strict", true), std::nullopt);
  if (!kept) return;
  const std::string spool = scope.value("spool", "");
  // Without a spool path from the scope there is nowhere to write, so a scope must have arrived
  // before the crash.
  if (spool.empty()) return;
  const std::filesystem::path dir(spool);
  auto folder = update_and_reporting::open_own_folder(dir.parent_path(), dir.filename().native(),
                                                      update_and_reporting::CreateStage::Yes);
  if (!folder) return;
  update_and_reporting::error_client::Envelope envelope;
  envelope.header = {{"event_id", (*kept)["event_id"]}};
  // File paths may hold bytes that are not UTF-8; the replace handler substitutes them where dump
  // would otherwise throw.
  envelope.items.push_back({{{"type", "event"}}, kept->dump(-1, ' ', false, json::error_handler_t::replace)});
  (void)update_and_reporting::write_atomic_at(folder->get(), (*kept)["event_id"].get<std::string>() + ".envelope",
                                              update_and_reporting::error_client::serialize(envelope));
}

}  // namespace

int child_main() {
  static std::array<char, kMaxMessage> buffer;
  json scope = json::object();
  for (;;) {
    const ssize_t n = ::recv(0, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the other end has closed, by stop or by the process's death; an error ends the
    // loop the same way.
    if (n <= 0) return 0;
    CrashNote note{};
    // Size and magic together mark a crash note. A scope text that happens to have the same length
    // fails the magic test and is parsed as JSON below.
    if (static_cast<std::size_t>(n) == sizeof note) {
      std::memcpy(&note, buffer.data(), sizeof note);
      if (note.magic == kMagic) {
        // Finished before the answer goes out, because the signal handler ends the process once it
        // is answered or its wait runs out.
        report(note, scope);
        (void)::send(0, "done", 4, MSG_NOSIGNAL);
        continue;
      }
    }
    // Parsing without exceptions yields a non-object for malformed text, and the previous scope is
    // then kept.
    auto parsed = json::parse(std::string_view(buffer.data(), static_cast<std::size_t>(n)), nullptr, false);
    if (parsed.is_object()) scope = std::move(parsed);
  }
}

}  // namespace update_and_reporting::crash_reporter
