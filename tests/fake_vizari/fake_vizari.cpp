// A stand-in for the agent program in tests. Modes by argv:
//   --version   prints $FAKE_VIZARI_VERSION (default "2.1.292 (Vizari Code)") and a line feed,
//               exits with $FAKE_VIZARI_VERSION_EXIT (default 0); $FAKE_VIZARI_VERSION_HANG=1
//               keeps running (stdout open) after printing.
// Every start appends one NDJSON line to $FAKE_VIZARI_RECORD when it is set: {"mode":...,"pid":N}.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void record_line(const std::string& json) {
  const char* path = std::getenv("FAKE_VIZARI_RECORD");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", json.c_str());
    std::fclose(f);
  }
}

int version_mode() {
  record_line("{\"mode\":\"version\",\"pid\":" + std::to_string(::getpid()) + "}");
  std::printf("%s\n", env_or("FAKE_VIZARI_VERSION", "2.1.292 (Vizari Code)"));
  std::fflush(stdout);
  if (std::strcmp(env_or("FAKE_VIZARI_VERSION_HANG", ""), "1") == 0) {
    for (;;) ::pause();
  }
  return std::atoi(env_or("FAKE_VIZARI_VERSION_EXIT", "0"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return version_mode();
  std::fprintf(stderr, "fake_vizari: unknown mode\n");
  return 2;
}
