#pragma once
// Other X clients on the test display (support/xvfb.h): running a program there while the
// GTK loop keeps serving our selections, and looking at who owns the clipboard.

#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"
#include "support/xvfb.h"

namespace desktop_test {

using test_support::pump_until;
using test_support::XvfbDisplay;

// Runs `argv` on the display with `input` on its standard input; answers its standard output.
// The GTK loop runs meanwhile, so the program can read what we own.
inline std::string run_on_display(std::vector<std::string> argv, const std::string& input = {}) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  gint in_fd = -1, out_fd = -1;
  GPid pid;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                nullptr, &pid, &in_fd, &out_fd, nullptr, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return "spawn failed: " + text;
  }
  if (!input.empty()) (void)!::write(in_fd, input.data(), input.size());
  ::close(in_fd);
  std::string out;
  GIOChannel* channel = g_io_channel_unix_new(out_fd);
  g_io_channel_set_flags(channel, G_IO_FLAG_NONBLOCK, nullptr);
  g_io_channel_set_encoding(channel, nullptr, nullptr);
  int status = 0;
  bool exited = false;
  // The loop runs between looks: the child may ask us for a selection.
  (void)test_support::wait_until(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        char buffer[4096];
        gsize got = 0;
        while (g_io_channel_read_chars(channel, buffer, sizeof buffer, &got, nullptr) == G_IO_STATUS_NORMAL && got > 0)
          out.append(buffer, got);
        if (exited) return true;
        exited = ::waitpid(pid, &status, WNOHANG) == pid;  // then one more read after the exit
        return false;
      },
      std::chrono::seconds(20));
  if (!exited) ::kill(pid, SIGKILL), ::waitpid(pid, &status, 0);
  g_io_channel_unref(channel);
  ::close(out_fd);
  g_spawn_close_pid(pid);
  return out;
}

// The window that owns the CLIPBOARD selection now (none: 0).
inline xcb_window_t clipboard_owner() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_window_t owner = 0;
  if (!xcb_connection_has_error(c)) {
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
    if (atom) {
      if (auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr)) {
        owner = reply->owner;
        std::free(reply);
      }
      std::free(atom);
    }
  }
  xcb_disconnect(c);
  return owner;
}

// Puts `data` on the clipboard through xclip, which serves it from the background; returns once
// xclip owns the selection.
inline bool xclip_copy(const std::string& data, const std::string& target) {
  const xcb_window_t before = clipboard_owner();
  run_on_display({"xclip", "-selection", "clipboard", "-t", target, "-i"}, data);
  return pump_until([&] { return clipboard_owner() != before; });
}

}  // namespace desktop_test
