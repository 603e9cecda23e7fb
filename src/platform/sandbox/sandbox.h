#pragma once
// The sandbox a local document program runs in: bubblewrap gives it a filesystem of its own (only
// what is listed is mounted, /usr read-only, no /tmp, no network, its own pid namespace, no
// capabilities, an empty environment), and inside it the small helper ambrel-doc-sandbox applies
// Landlock (execution only beneath /usr and the listed executable places, writes only to the
// read-write places, no TCP, scoped signals) and a seccomp filter before it execs the program.
//
// One ordered list of places makes both the mounts and the Landlock rules, so whatever is mounted
// is also readable: a program that finds a file it may not read (Python's MIME tables) dies on it.
//
// Thread-safety: every function is safe from any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "platform/process/spawn.h"
#include "platform/sandbox/internal/sandbox_args.h"

namespace platform::sandbox {

inline constexpr const char* kBwrap = "/usr/bin/bwrap";
inline constexpr const char* kHelperName = "ambrel-doc-sandbox";
// Where the helper is mounted inside the sandbox.
inline constexpr const char* kHelperInside = "/.sandbox/ambrel-doc-sandbox";

struct Launch {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::string>> env;  // the whole environment, in order
  std::vector<std::filesystem::path> read_only;
  std::vector<std::filesystem::path> read_write;
  std::vector<std::filesystem::path> exec;
  // A read-write place also bound at /var/tmp (LibreOffice makes its pipe only in /tmp or /var/tmp);
  // empty: the sandbox has neither.
  std::filesystem::path pipe_tmp;
  // The helper program on the host; empty: beside this program (or its libexec sibling).
  std::filesystem::path helper;
};

// The ordered list: the read places (read_only, then exec, then the user's font folders under
// `home` when given, then /etc/libreoffice when the program is soffice), the read-write places
// over them, the executable places last. Each path canonical; missing ones dropped.
[[nodiscard]] std::vector<Place> places(const Launch& launch, const std::filesystem::path& home);

// bwrap's arguments (without the program name) for the launch and its places: the base system,
// each place bound at its host path (read-write ones writable), the helper with one --ro/--rw/--ex
// argument per place, then "--" and the program with its arguments.
[[nodiscard]] std::vector<std::string> bwrap_args(const Launch& launch, const std::vector<Place>& places,
                                                  const std::filesystem::path& helper);

// The helper beside this program, else in its libexec sibling folder.
[[nodiscard]] std::filesystem::path default_helper();

// Starts bwrap with the launch (stdin the null device, stdout and stderr pipes, a session of its
// own). The error is the system's.
[[nodiscard]] std::expected<process::Child, base::IoError> spawn(const Launch& launch);

}  // namespace platform::sandbox
