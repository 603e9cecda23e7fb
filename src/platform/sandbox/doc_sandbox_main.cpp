// ambrel-doc-sandbox: runs inside bubblewrap as the sandbox's first program. It restricts itself
// with Landlock (what bwrap mounted may be read; writes only in the read-write places; execution
// only beneath /usr and the executable places; no TCP; signals and abstract sockets scoped to the
// sandbox) and a seccomp filter (no tracing, no kernel keyrings, no mounts or namespaces, no
// typing into a terminal), then execs the program. Everything it applies is inherited by what the
// program starts. Its own failures exit 125 with one line on standard error.
#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sandbox/internal/sandbox_args.h"

namespace {

// Debian 12's kernel headers stop at Landlock ABI 2; the later bits are the kernel's.
constexpr std::uint64_t kReferAccess = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kTruncateAccess = 1ULL << 14;  // ABI 3
constexpr std::uint64_t kIoctlDevAccess = 1ULL << 15;  // ABI 5
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;       // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

struct RulesetAttr {  // struct landlock_ruleset_attr as of ABI 6
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

constexpr std::uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kExecute = LANDLOCK_ACCESS_FS_EXECUTE;
constexpr std::uint64_t kWriteBase = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                     LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                                     LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                                     LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SYM;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ambrel-doc-sandbox: %s\n", what.c_str());
  std::_Exit(125);
}

// Adds one path rule; a place that cannot be opened is skipped (bwrap may have left it out).
void allow(int ruleset, const char* path, std::uint64_t access, std::uint64_t handled) {
  const int fd = ::open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
    // Folder-only rights on a file are refused by the kernel.
    access &= LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
              kTruncateAccess | kIoctlDevAccess;
  }
  landlock_path_beneath_attr rule{};
  rule.allowed_access = access & handled;
  rule.parent_fd = fd;
  if (rule.allowed_access != 0 &&
      ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    die(std::string("landlock rule for ") + path + ": " + std::strerror(errno));
  }
  ::close(fd);
}

// False when the kernel has no Landlock (bwrap's confinement alone then).
bool apply_landlock(const std::vector<platform::sandbox::Place>& places) {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return false;
  RulesetAttr attr{};
  attr.handled_access_fs = kRead | kExecute | kWriteBase;
  if (abi >= 2) attr.handled_access_fs |= kReferAccess;
  if (abi >= 3) attr.handled_access_fs |= kTruncateAccess;
  if (abi >= 5) attr.handled_access_fs |= kIoctlDevAccess;
  std::size_t size = sizeof(std::uint64_t);
  if (abi >= 4) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    size = 2 * sizeof(std::uint64_t);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size = sizeof(attr);
  }
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) die(std::string("landlock ruleset: ") + std::strerror(errno));
  const std::uint64_t handled = attr.handled_access_fs;
  const std::uint64_t write = kWriteBase | kReferAccess | kTruncateAccess;
  // The base system bwrap mounted: /usr is where the loader, /bin/sh and the tools live.
  allow(ruleset, "/usr", kRead | kExecute, handled);
  for (const char* p : {"/etc", "/var/cache/fontconfig", "/proc", "/dev"}) allow(ruleset, p, kRead, handled);
  for (const char* p : {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty"}) {
    allow(ruleset, p, kRead | LANDLOCK_ACCESS_FS_WRITE_FILE | kTruncateAccess | kIoctlDevAccess, handled);
  }
  for (const auto& place : places) {
    const char* path = place.path.c_str();
    switch (place.access) {
      case platform::sandbox::Access::Read: allow(ruleset, path, kRead, handled); break;
      case platform::sandbox::Access::ReadWrite: allow(ruleset, path, kRead | write, handled); break;
      case platform::sandbox::Access::Execute: allow(ruleset, path, kRead | kExecute, handled); break;
    }
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die(std::string("no_new_privs: ") + std::strerror(errno));
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) die(std::string("landlock: ") + std::strerror(errno));
  ::close(ruleset);
  return true;
}

void apply_seccomp() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) die("seccomp_init failed");
  const auto deny = [&](int sys) {
    if (sys < 0) return;  // not on this architecture
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), sys, 0) != 0) die("seccomp rule failed");
  };
  for (const char* name : {"ptrace",        "process_vm_readv", "process_vm_writev",
                           "bpf",           "perf_event_open",  "userfaultfd",
                           "keyctl",        "add_key",          "request_key",
                           "mount",         "umount2",          "pivot_root",
                           "move_mount",    "open_tree",        "fsopen",
                           "fsmount",       "fsconfig",         "fspick",
                           "mount_setattr", "unshare",          "setns",
                           "kexec_load",    "init_module",      "finit_module",
                           "delete_module"}) {
    deny(seccomp_syscall_resolve_name(name));
  }
  // clone3 passes its flags in memory a filter cannot read: ENOSYS makes glibc fall back to
  // clone, whose namespace flags are refused.
  if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0) die("seccomp rule failed");
  for (const int clone_flag :
       {CLONE_NEWNS, CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWCGROUP}) {
    const auto flag = static_cast<std::uint64_t>(clone_flag);
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)) !=
        0) {
      die("seccomp rule failed");
    }
  }
  // The kernel reads only the request's low 32 bits: compare those, or TIOCSTI with a high bit set
  // passes the filter and still types into the terminal.
  if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                       SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFULL, TIOCSTI)) != 0) {
    die("seccomp rule failed");
  }
  if (seccomp_load(ctx) != 0) die("seccomp_load failed");
  seccomp_release(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = platform::sandbox::parse_helper_args(args);
  if (!parsed) die(parsed.error());
  // Without Landlock bwrap's confinement stands alone; the host says so once.
  (void)apply_landlock(parsed->places);
  apply_seccomp();
  std::vector<char*> exec_argv;
  for (auto& a : parsed->argv) exec_argv.push_back(a.data());
  exec_argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : parsed->env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(exec_argv[0], exec_argv.data(), envp.data());
  die(std::string("exec ") + parsed->argv[0] + ": " + std::strerror(errno));
}
