/* The yardstick's side of the click comparison: one process on one X connection, as the program
 * has, sending a left click through XTest at the point given for every line read on its standard
 * input and answering "sent" once the server has taken it (a round trip after the events).
 *
 * Usage: bench_xtest_clicker X Y   (DISPLAY names the server) */
#include <stdio.h>
#include <stdlib.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int x = atoi(argv[1]), y = atoi(argv[2]);
  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) return 1;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    const uint8_t button = atoi(line) == 3 ? 3 : 1;
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, (int16_t)x, (int16_t)y, 0);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
    if (xcb_connection_has_error(c)) return 1;
    fputs("sent\n", stdout);
    fflush(stdout);
  }
  xcb_disconnect(c);
  return 0;
}
