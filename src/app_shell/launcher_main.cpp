// The program users start. It links nothing but the C library and replaces itself (same pid,
// same arguments) with the headless core for `--headless`, else with the desktop program, both
// installed beside it; so a desktop start does not load the core's libraries first.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) headless = headless || strcmp(argv[i], "--headless") == 0;
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  char* slash = n > 0 ? static_cast<char*>(memrchr(self, '/', static_cast<size_t>(n))) : nullptr;
  if (!slash) {
    fprintf(stderr, "ambrel-desktop: cannot find the desktop program: /proc/self/exe does not read\n");
    return 1;
  }
  *slash = '\0';
  // The relative path climbs out of this folder first ("../libexec/…"): climbed here, so
  // messages name the program's own path.
  const char* relative = headless ? AMBREL_CORE_FROM_LAUNCHER : AMBREL_DESKTOP_PROGRAM_FROM_LAUNCHER;
  while (strncmp(relative, "../", 3) == 0) {
    char* up = strrchr(self, '/');
    if (!up || up == self) break;
    *up = '\0';
    relative += 3;
  }
  const char* which = headless ? "headless core" : "desktop program";
  char program[PATH_MAX];
  const int length = snprintf(program, sizeof program, "%s/%s", self, relative);
  if (length > 0 && static_cast<size_t>(length) < sizeof program) execv(program, argv);
  fprintf(stderr, "ambrel-desktop: cannot start the %s %s: %s\n", which, program, strerror(errno));
  return 1;
}
