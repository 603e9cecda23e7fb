"""The application menu's shortcuts in the real program under Xvfb and openbox: keys pressed by
xdotool reach the menu bar before the web view, and the page's configuration moves, silences
and checks them."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import desktop  # noqa: E402
from desktop import wait_for  # noqa: E402

LABELS = {key: key for key in (
    "dialog edit view settings window help newChat searchChat productSwitcher zorivuProduct messagesProduct "
    "galleryView agentMode toggleSidebar hideWindow profileView profileSkillsView profileTasksView "
    "integrationsView appSettings logout helpFeedback helpContact helpStatus trayOpen trayQuickInput "
    "trayQuit").split()}


class MenuShortcutsTest(desktop.SessionCase):
    BINARY = os.environ["AMBREL_BIN"]

    def setUp(self):
        wait_for(lambda: self.wd.invoke("plugin:window|is_visible", {"label": "main"}) == ["ok", True], 15)
        self.wd.run("window.nav = []; window.ambrel.listen('menu-navigate', e => window.nav.push(e.payload));")
        self.wid = wait_for(lambda: self.display.run("xdotool", "search", "--onlyvisible", "--name", "^Ambrel$")
                            .split()[0], 10)
        self.display.run("xdotool", "windowactivate", "--sync", self.wid)

    def press(self, keys):
        self.display.run("xdotool", "key", "--clearmodifiers", keys)

    def navigated(self, count, settle=1.0):
        # Waited for until `count` navigations came, then a while more: a wrong further one announces
        # itself nowhere.
        wait_for(lambda: self.wd.run("return window.nav.length;") >= count, 15)
        time.sleep(settle)
        return self.wd.run("return window.nav.splice(0);")

    def configure(self, **config):
        return self.wd.invoke("update_native_menu", {"config": {"labels": LABELS, **config}})

    def test_shortcuts_follow_the_configuration(self):
        self.press("ctrl+k")
        self.assertEqual(self.navigated(1), ["search-chat"])

        self.assertEqual(self.configure(accelerators={"search-chat": "CmdOrControl+J"}), ["ok", None])
        self.press("ctrl+k")
        self.press("ctrl+j")
        self.assertEqual(self.navigated(1), ["search-chat"])

        self.assertEqual(self.configure(accelerators={"search-chat": "CmdOrControl+J"}, suspendAccelerators=True),
                         ["ok", None])
        for keys in ("ctrl+j", "ctrl+shift+o", "ctrl+b", "ctrl+comma"):
            self.press(keys)
        self.assertEqual(self.navigated(0), [])

        broken = {k: v for k, v in LABELS.items() if k not in ("help", "newChat")}
        self.assertEqual(self.wd.invoke("update_native_menu", {"config": {"labels": broken}}),
                         ["err", "invalid args `config` for command `update_native_menu`: missing field `help`"])

        self.assertEqual(self.configure(), ["ok", None])
        # Ctrl+W hides main natively; the page hears nothing.
        self.press("ctrl+w")
        wait_for(lambda: self.wd.invoke("plugin:window|is_visible", {"label": "main"}) == ["ok", False], 10)
        self.assertEqual(self.navigated(0, 0.3), [])


class SuspendedShortcutsTest(desktop.SessionCase):
    """With the menu's shortcuts suspended, the standard Quit still ends the program."""

    BINARY = os.environ["AMBREL_BIN"]
    EVERY_DEFAULT = ("ctrl+shift+o", "ctrl+k", "ctrl+shift+k", "ctrl+shift+c", "ctrl+shift+d", "ctrl+shift+n",
                     "ctrl+shift+a", "ctrl+shift+w", "ctrl+shift+b", "ctrl+shift+g", "ctrl+b", "ctrl+shift+m",
                     "ctrl+p", "ctrl+shift+s", "ctrl+shift+t", "ctrl+shift+e", "ctrl+comma", "ctrl+w")

    def test_ctrl_q_quits_while_every_other_shortcut_is_silent(self):
        wait_for(lambda: self.wd.invoke("plugin:window|is_visible", {"label": "main"}) == ["ok", True], 15)
        self.wd.run("window.nav = []; window.ambrel.listen('menu-navigate', e => window.nav.push(e.payload));")
        wid = wait_for(lambda: self.display.run("xdotool", "search", "--onlyvisible", "--name", "^Ambrel$")
                       .split()[0], 10)
        self.display.run("xdotool", "windowactivate", "--sync", wid)
        config = {"labels": LABELS, "suspendAccelerators": True, "workflowsEnabled": True, "lodestarEnabled": True}
        self.assertEqual(self.wd.invoke("update_native_menu", {"config": config}), ["ok", None])
        for keys in self.EVERY_DEFAULT:
            self.display.run("xdotool", "key", "--clearmodifiers", keys)
        time.sleep(1.0)  # a wrong navigation announces itself nowhere: a while for one to show
        self.assertEqual(self.wd.run("return window.nav.splice(0);"), [])
        self.assertEqual(self.wd.invoke("plugin:window|is_visible", {"label": "main"}), ["ok", True])

        marker = os.path.join(self.session.home.path, ".local/share/dev.ambrel.desktop/telemetry-clean-exit-default")
        self.assertFalse(os.path.exists(marker))
        self.display.run("xdotool", "key", "--clearmodifiers", "ctrl+q")
        # The normal exit path ran: it records the clean exit, and the window goes.
        self.assertTrue(wait_for(lambda: os.path.exists(marker), 15))
        self.assertTrue(wait_for(lambda: not self.display.run("xdotool", "search", "--onlyvisible", "--name",
                                                              "^Ambrel$").split(), 15))


if __name__ == "__main__":
    unittest.main()
