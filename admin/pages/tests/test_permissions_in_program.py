"""The administrator program under Xvfb against a real local instance: the
server node's "Server Properties" tab, its "Permissions..." button, and the
permissions dialog that the button opens; the menus of a user's node and of
its "Recalculate" button (screenshots in build/screenshots/)."""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
import wexa_instance  # noqa: E402

BIN_DIR = os.environ.get("WEXA_BIN_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..", "build", "bin")
ADMIN = os.path.join(BIN_DIR, "WexaFtpAdmin")
SCREENSHOTS = os.environ.get("WEXA_SCREENSHOT_DIR") or os.path.join(os.path.dirname(os.path.abspath(BIN_DIR)),
                                                                     "screenshots")
TITLE = "Wexa FTP Administrator"


def wait_for(predicate, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def held_keys():
    # Key codes the X server holds down: a key left down repeats into
    # whatever window opens next.
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    display = x11.XOpenDisplay(None)
    keys = ctypes.create_string_buffer(32)
    x11.XQueryKeymap(display, keys)
    x11.XCloseDisplay(display)
    return [i * 8 + bit for i, byte in enumerate(keys.raw) for bit in range(8) if byte >> bit & 1]


@unittest.skipUnless(os.path.exists(ADMIN) and shutil.which("xdotool"), "WexaFtpAdmin or xdotool missing")
class ProgramCase(unittest.TestCase):
    def setUp(self):
        self.instance = wexa_instance.Instance()
        self.addCleanup(self.instance.close)
        inst = self.instance
        inst.add_users([("admin", "pw"), ("bob", "pw")], admins=["admin"])
        self.base = inst.files
        inst.write("WexaFtpSettings.xml", "<Items><Item><Name>settings</Name><BaseDir>%s/</BaseDir></Item></Items>"
                   % self.base)
        self.ftp_port, self.admin_port = wexa_instance.free_port(), wexa_instance.free_port()
        inst.set_access_points([("Plain FTP", self.ftp_port), ("Administrative", self.admin_port)])
        with open(os.path.join(inst.data, "WexaFtp", "Server", "Instances.xml"), "w") as f:
            f.write("<Root><Item>1</Item></Root>")
        inst.hold_service_lock()  # plays the service: the instance keeps running
        inst.start()
        self.assertTrue(inst.wait_port(self.admin_port), inst.log())

        self.root = tempfile.mkdtemp(prefix="wexa-admin-permissions-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.program = os.path.join(self.root, "WexaFtpAdmin")
        shutil.copy2(ADMIN, self.program)
        shutil.copy2("/bin/true", os.path.join(self.root, "WexaFtpServer"))
        runtime = inst.runtime
        self.env = dict(os.environ, WEXAFTP_COMMON_APPDATA=inst.data,
                        WEXAFTP_USER_APPDATA=os.path.join(self.root, "user"),
                        WEXAFTP_CONFIG_DIR=os.path.join(self.root, "config"),
                        WEXAFTP_RUNTIME_DIR=runtime, XDG_RUNTIME_DIR=runtime)
        settings = os.path.join(self.env["WEXAFTP_USER_APPDATA"], "WexaFtp", "Admin")
        os.makedirs(settings, 0o700)
        with open(os.path.join(settings, "AppSettings.xml"), "w") as f:
            f.write("<Root><ShowWizardOnStartup>0</ShowWizardOnStartup></Root>\n")

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], capture_output=True, text=True, env=self.env).stdout

    def windows(self, name):
        # Visible windows of the program with exactly that title.
        found = self.xdotool("search", "--onlyvisible", "--pid", str(self.proc.pid), "--name", name).split()
        return [w for w in found if self.xdotool("getwindowname", w).strip() == name]

    def geometry(self, window):
        out = self.xdotool("getwindowgeometry", window)
        if "Geometry:" not in out:
            return (0, 0)
        width, height = out.split("Geometry:")[1].split()[0].split("x")
        return (int(width), int(height))

    def main_window(self):
        # The splash carries the title too; the main window is the large one.
        found = wait_for(lambda: [w for w in self.windows(TITLE) if self.geometry(w)[0] >= 1000], 120)
        self.assertTrue(found, "no main window")
        return found[0]

    def shot(self, window, name):
        os.makedirs(SCREENSHOTS, exist_ok=True)
        path = os.path.join(SCREENSHOTS, name)
        subprocess.run(["import", "-window", window, path], check=True, env=self.env)
        return path

    def popups(self):
        # Menus: the program's small windows without a title of their own.
        return [w for w in self.windows("WexaFtpAdmin") if 50 < self.geometry(w)[0] < 400]

    def start_and_log_in(self):
        # Run in its own folder: files it keeps beside it stay there.
        self.proc = subprocess.Popen([self.program], env=self.env, cwd=self.root, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: self.proc.poll() is None and (self.proc.kill(), self.proc.wait()))
        main = self.main_window()
        # Selecting the server node asks for the login, then shows its tabs.
        # The click is repeated until the prompt shows: a busy machine may not
        # have filled the tree yet.
        prompt = self.click_until(main, ("70", "59"), lambda: self.windows("Authentication required"))
        self.assertTrue(prompt, "no login prompt")
        self.xdotool("windowfocus", "--sync", prompt[0])
        self.xdotool("key", "--window", prompt[0], "ctrl+a")
        self.xdotool("type", "--window", prompt[0], "admin")
        self.xdotool("key", "--window", prompt[0], "Tab")
        self.xdotool("type", "--window", prompt[0], "pw")
        # Not "--window": the press closes the prompt, and the release would
        # then go to the closed prompt alone, leaving Return down in the
        # X server, repeating into every menu opened later.
        self.xdotool("key", "Return")
        self.assertTrue(wait_for(lambda: not self.windows("Authentication required"), 60), "the prompt stays")
        self.assertTrue(wait_for(lambda: held_keys() == [], 30), held_keys())
        return main

    def click_until(self, window, at, condition, button="1", attempts=30, wait=4):
        """Clicks at a point of the window until condition holds (each
        attempt waits a few seconds for it): what is under the point may
        appear only once the program has had the time to draw it."""
        for _ in range(attempts):
            self.xdotool("mousemove", "--window", window, at[0], at[1], "click", button)
            found = wait_for(condition, wait)
            if found:
                return found
        return condition()

    def end(self):
        # ".terminate" beside the program ends it, dialogs and all.
        with open(self.program + ".terminate", "w"):
            pass
        self.proc.wait(120)


class PermissionsButton(ProgramCase):
    def test_permissions_button_opens_the_dialog(self):
        main = self.start_and_log_in()

        # "Permissions..." at the right end of the base directory's row.
        title = "Editing permissions for %s/" % self.base
        dialog = self.click_until(main, ("944", "103"), lambda: self.windows(title))
        self.assertTrue(dialog, "no permissions dialog")
        time.sleep(1.5)
        # Without a window manager the dialog is only seen on the screen's picture.
        shot = self.shot("root", "admin_permissions_dialog_in_program.png")
        self.assertGreater(os.path.getsize(shot), 1000)
        self.assertEqual(len(self.windows(title)), 1)
        self.end()


class Menus(ProgramCase):
    # A menu opened by the mouse stays open and runs none of its entries
    # until one is picked.
    def test_recalculate_arrow_opens_its_menu(self):
        main = self.start_and_log_in()

        def open_menu():
            # bob, his "Disk Quota" tab, the arrow (the tree's bar as wide as
            # its names); all again while a busy machine has not drawn one of
            # them yet.
            for at in (("124", "187"), ("444", "52"), ("713", "86")):
                if self.popups():
                    break
                self.xdotool("mousemove", "--window", main, at[0], at[1], "click", "1")
                wait_for(self.popups, 1.5)
            return wait_for(self.popups, 4)

        self.assertTrue(wait_for(open_menu, 120, step=0), "no menu")
        time.sleep(1.5)
        self.assertEqual(len(self.popups()), 1, "the menu closed by itself")
        self.shot("root", "admin_recalculate_menu_in_program.png")
        self.end()

    def test_right_click_on_a_user_adds_nothing(self):
        main = self.start_and_log_in()
        self.assertTrue(self.click_until(main, ("124", "187"), self.popups, button="3"), "no menu")  # bob
        time.sleep(1.5)
        # Its first entry, "Add user", would have closed it and added a node.
        self.assertEqual(len(self.popups()), 1, "the menu closed by itself")
        self.shot("root", "admin_user_node_menu_in_program.png")
        self.end()


if __name__ == "__main__":
    unittest.main()
