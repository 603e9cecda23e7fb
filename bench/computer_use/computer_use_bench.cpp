// The computer-use layers on a private desktop, each beside the field's tool doing the same:
//   capture  a 1920×1080 window to the finished screenshot (picture, JPEG, Base64), against
//            `xwd -id` of that window (and `import -window`, printed for reference);
//   input    200 clicks, each until the program saw it, against one XTest process clicking on a
//            line of its input with the same wait (`xdotool click`, a process a click, printed
//            for reference);
//   walk     the element walk of a 400-button window, against the same walk in pyatspi;
//   packages whether this machine's dpkg database has a system desktop file's package bring a
//            program (the first question reads the lists, later ones are answered from what
//            was kept), against `dpkg -S` of that program.
// Usage: bench_computer_use [capture|input|walk|packages]… (the first three without arguments).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/timing.h"
#include "platform/accessibility/elements.h"
#include "support/platform/desktop/desktop_session.h"
#include "platform/desktop_apps/desktop_apps.h"
#include "platform/desktop_apps/internal/installed_packages.h"
#include "platform/screen_capture/screen_capture.h"
#include "platform/synthetic_input/synthetic_input.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using cu_test::AppProcess;
using cu_test::DesktopSession;

bool listed(std::string_view role) { return role == "AXButton" || role == "AXTextField" || role == "AXStaticText"; }

int shell(const std::string& command) { return std::system(command.c_str()); }

void ratio(const char* what, double ours, double theirs, const char* tool) {
  std::printf("%-8s ours %8.2f ms   %-22s %8.2f ms   ratio %.2f\n", what, ours, tool, theirs, ours / theirs);
}

std::uint32_t first_window(platform::desktop_apps::Desktop& desktop, const AppProcess& app) {
  auto windows = desktop.windows_of(app.pid());
  return windows && !windows->empty() ? windows->front().id : 0;
}

void capture(platform::desktop_apps::Desktop& desktop) {
  AppProcess app({"cover", "--title", "Big", "--size", "1920x1080"});
  auto capturer = platform::screen_capture::WindowCapturer::open(DesktopSession::get().display());
  if (!app.ok() || !capturer) return (void)std::puts("capture: no window or no capturer");
  const std::uint32_t id = first_window(desktop, app);
  auto shot = [&] {
    return platform::screen_capture::capture_window(desktop, **capturer, nullptr, app.pid(), id, listed);
  };
  auto first = shot();  // the first one redirects the window
  if (!first) return (void)std::printf("capture: %s\n", first.error().c_str());
  std::printf("capture  %gx%g window, %ux%u picture\n", first->frame.width, first->frame.height, first->width,
              first->height);
  const int runs = 20;
  const double ours = bench::best_ms(runs, [&] { (void)shot(); });
  const std::string xwd = "xwd -silent -id " + std::to_string(id) + " > /dev/null";
  const double theirs = bench::best_ms(runs, [&] { (void)shell(xwd); });
  const std::string import = "import -window " + std::to_string(id) + " jpeg:/dev/null 2>/dev/null";
  const double imagemagick = bench::best_ms(5, [&] { (void)shell(import); });
  ratio("capture", ours, theirs, "xwd -id");
  ratio("capture", ours, imagemagick, "import -window");
}

void input(std::shared_ptr<platform::desktop_apps::Desktop> desktop) {
  AppProcess app({"plain", "--wmclass", "Clicks", "--title", "Clicks", "--size", "400x300"});
  auto in = platform::synthetic_input::Input::open(DesktopSession::get().display(), desktop, nullptr);
  if (!app.ok() || !in) return (void)std::puts("input: no window or no XTest");
  auto windows = desktop->windows_of(app.pid());
  const auto& f = windows->front().frame;
  const double x = f.x + f.width / 2, y = f.y + f.height / 2;
  const int clicks = 200;
  // Each press reaches the window's handler more than once (a line a device), so the clicks
  // alternate between the left and the right button: a side waits for the line of the button it
  // just pressed, and the late copies of the one before are passed over.
  const auto button = [](int i) { return i % 2 ? 3 : 1; };
  const auto seen = [&](int i) {
    if (!app.output().wait_for("button " + std::to_string(button(i)), 2s)) std::fprintf(stderr, "a click not seen\n");
  };
  // Between rounds, untimed: the copies still on their way.
  const auto settle = [&] {
    while (app.output().line(100ms)) {}
  };
  auto ours_once = [&] {
    for (int i = 0; i < clicks; ++i) {
      (void)(*in)->click_at(
          app.pid(), windows->front().id,
          button(i) == 1 ? platform::synthetic_input::Button::kLeft : platform::synthetic_input::Button::kRight, 1, x,
          y, nullptr);
      seen(i);
    }
  };
  const std::string point = std::to_string(int(x)) + " " + std::to_string(int(y));
  const std::string clicker_command = std::string(CU_XTEST_CLICKER) + " " + point + " >/dev/null";
  FILE* clicker = ::popen(clicker_command.c_str(), "w");
  if (!clicker) return (void)std::puts("input: the XTest clicker does not start");
  auto clicker_once = [&] {
    for (int i = 0; i < clicks; ++i) {
      std::fprintf(clicker, "%d\n", button(i));
      std::fflush(clicker);
      seen(i);
    }
  };
  // Both sides connected and the window known to both before the timing.
  clicker_once();
  ours_once();
  std::vector<double> ours_ms, clicker_ms;
  for (int round = 0; round < 5; ++round) {
    settle();
    ours_ms.push_back(bench::elapsed_ms(ours_once));
    settle();
    clicker_ms.push_back(bench::elapsed_ms(clicker_once));
  }
  const double ours = bench::median_of(ours_ms), theirs = bench::median_of(clicker_ms);
  ::pclose(clicker);
  settle();
  (void)shell("xdotool mousemove " + point);
  const double xdotool = bench::best_ms(1, [&] {
    for (int i = 0; i < clicks; ++i) {
      (void)shell("xdotool click " + std::to_string(button(i)));
      seen(i);
    }
  });
  ratio("input", ours, theirs, "one XTest process");
  ratio("input", ours, xdotool, "xdotool click");
}

void walk(platform::desktop_apps::Desktop& desktop) {
  AppProcess app({"buttons", "--title", "Buttons", "--count", "400"});
  auto a11y = platform::accessibility::Accessibility::open();
  if (!app.ok() || !a11y) return (void)std::puts("walk: no window or no accessibility bus");
  auto windows = desktop.windows_of(app.pid());
  const auto frame = windows->front().frame;
  std::size_t kept = 0;
  const double ours = bench::best_ms(3, [&] {
    auto window = (*a11y)->window_of(app.pid(), "Buttons", frame);
    kept = platform::accessibility::collect_elements(window, frame, listed).lines.size();
  });
  const std::string script = std::string("/usr/bin/python3 ") + CU_WALK_PY + " " + std::to_string(app.pid());
  const double theirs = bench::best_ms(3, [&] { (void)shell(script); });
  std::printf("walk     kept %zu elements\n", kept);
  ratio("walk", ours, theirs, "pyatspi");
}

void packages() {
  namespace internal = platform::desktop_apps::internal;
  // Any system desktop file dpkg installed; the program is one its package did not bring, so
  // the question reads the lists, the package's siblings and status: the slowest answer.
  std::optional<internal::DesktopEntry> entry;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator("/usr/share/applications", ec))
    if (f.path().extension() == ".desktop") {
      entry = internal::DesktopEntry{f.path().stem(), "", "", internal::parse_exec("/usr/bin/true"), true, f.path()};
      break;
    }
  cu_test::Child sleeper({"/usr/bin/sleep", "1000"}, {}, false);
  std::optional<internal::Process> process;
  (void)test_support::wait_until([&] {
    process = internal::read_process(sleeper.pid());
    return process && process->exe == "/usr/bin/sleep";
  });
  if (!entry || !process) return (void)std::puts("packages: no system desktop file or no sleep");
  const int runs = 5;
  bool together = false;
  const double first = bench::best_ms(runs, [&] {
    internal::InstalledPackages fresh(platform::desktop_apps::kPackageDatabase);
    together = fresh.installed_together(*entry, *process);
  });
  internal::InstalledPackages kept(platform::desktop_apps::kPackageDatabase);
  (void)kept.installed_together(*entry, *process);
  const double later = bench::best_ms(runs, [&] { (void)kept.installed_together(*entry, *process); });
  const std::string dpkg = "dpkg -S " + process->exe + " > /dev/null 2>&1";
  const double theirs = bench::best_ms(runs, [&] { (void)shell(dpkg); });
  std::printf("packages %s and %s: %s\n", entry->path.c_str(), process->exe.c_str(),
              together ? "one package" : "not one package");
  ratio("first", first, theirs, "dpkg -S");
  ratio("later", later, theirs, "dpkg -S");
}

}  // namespace

int main(int argc, char** argv) {
  if (!DesktopSession::get().ok()) {
    std::fputs("bench_computer_use: the private desktop did not start\n", stderr);
    return 1;
  }
  auto desktop = platform::desktop_apps::Desktop::open(DesktopSession::get().display());
  if (!desktop) return 1;
  const std::vector<std::string> wanted =
      argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{"capture", "input", "walk"};
  for (const auto& what : wanted) {
    if (what == "capture") capture(**desktop);
    if (what == "input") input(*desktop);
    if (what == "walk") walk(**desktop);
    if (what == "packages") packages();
  }
  return 0;
}
