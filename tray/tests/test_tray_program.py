"""The tray program end to end under Xvfb with trayer as the notification area:
the state it shows, its menu, start and stop of the real service, the
administrator on a double click, one instance, and the marker files. Screenshots
go to build/screenshots/.

Each test runs its own copy of the programs in a temporary folder, so that the
marker files beside it and the service it controls belong to that test alone."""
import fcntl
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BIN_DIR = os.environ.get("WEXA_BIN_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin")
TRAY = os.path.join(BIN_DIR, "WexaFtpTrayApplication")
SCREENSHOTS = os.path.join(os.path.dirname(os.path.abspath(BIN_DIR)), "screenshots")
NAME = "WexaFtpTrayApplication"

# The icon's pictures, by state.
COLOURS = {"running": (0x2e, 0xb8, 0x2e), "stopped": (0x90, 0x90, 0x90), "unknown": (0xf2, 0xd0, 0x1c)}


# A loaded test machine starts X programs slowly; a wait ends as soon as its
# condition holds, so room to spare costs passing runs nothing.
SLACK = 3


def wait_for(predicate, timeout, step=0.1):
    end = time.monotonic() + timeout * SLACK
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class TrayCase(unittest.TestCase):
    with_tray_host = True
    with_service = True

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="wexa-tray-e2e-")
        self.program = os.path.join(self.root, NAME)
        shutil.copy2(TRAY, self.program)
        if self.with_service:
            shutil.copy2(os.path.join(BIN_DIR, "WexaFtpService"), os.path.join(self.root, "WexaFtpService"))
            shutil.copy2(os.path.join(BIN_DIR, "WexaFtpFakeServer"), os.path.join(self.root, "WexaFtpServer"))
        self.runtime = os.path.join(self.root, "run")
        os.mkdir(self.runtime, 0o700)
        self.env = dict(os.environ,
                        WEXAFTP_COMMON_APPDATA=os.path.join(self.root, "common"),
                        WEXAFTP_USER_APPDATA=os.path.join(self.root, "user"),
                        WEXAFTP_CONFIG_DIR=os.path.join(self.root, "config"),
                        WEXAFTP_SYSTEMD_DIR=os.path.join(self.root, "units"),
                        WEXAFTP_RUNTIME_DIR=self.runtime,
                        XDG_RUNTIME_DIR=self.runtime)
        self.processes = []
        self.host = None
        if self.with_tray_host:
            self.start_tray_host()

    def tearDown(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.stop_service()
        if self.host:
            self.host.terminate()
            self.host.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    # ---- helpers --------------------------------------------------------------

    def start_tray_host(self):
        # trayer is the test's stand-in for a desktop's notification area, not
        # what is tested: one that ended, or showed no window in time, is
        # started once more, and what it printed goes into the failure.
        log_path = os.path.join(self.root, "trayer.log")
        for _ in range(2):
            with open(log_path, "ab") as log:
                self.host = subprocess.Popen(
                    ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "64",
                     "--heighttype", "pixel", "--height", "32", "--transparent", "false", "--tint", "0xffffff"],
                    env=self.env, stdout=log, stderr=subprocess.STDOUT)
            wait_for(lambda: self.search("--class", "trayer") or self.host.poll() is not None, 10)
            if self.host.poll() is None and self.search("--class", "trayer"):
                break
            if self.host.poll() is None:  # neither a window nor an end: this one goes before the next
                self.host.terminate()
                self.host.wait()
        with open(log_path, errors="replace") as log:
            printed = log.read()[-2000:]
        found = subprocess.run(["xdotool", "search", "--class", "trayer"], capture_output=True, text=True,
                               env=self.env)
        self.assertTrue(found.stdout.split(),
                        "trayer did not start (exit code %s, DISPLAY %s): %s; xdotool: %s"
                        % (self.host.poll(), self.env.get("DISPLAY"), printed, found.stderr[-500:]))

    def start(self):
        p = subprocess.Popen([self.program, "-platform", "xcb"], env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(p)
        return p

    def search(self, *args):
        r = subprocess.run(["xdotool", "search", *args], capture_output=True, text=True, env=self.env)
        return r.stdout.split()

    def geometry(self, window):
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True,
                             env=self.env).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return {k: int(values.get(k, "0")) for k in ("X", "Y", "WIDTH", "HEIGHT")}

    def icon_window(self, p):
        """The icon as embedded in the tray host: a small window of the program."""
        for window in self.search("--pid", str(p.pid), "--name", NAME):
            g = self.geometry(window)
            if 8 <= g["WIDTH"] <= 48 and 8 <= g["HEIGHT"] <= 48:
                return g
        return None

    def screenshot(self, name=None):
        path = os.path.join(self.root, "screen.png")
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True)
        if name:
            os.makedirs(SCREENSHOTS, exist_ok=True)
            shutil.copy2(path, os.path.join(SCREENSHOTS, name))
        return path

    def shown_state(self, p):
        """Which of the state pictures the icon shows, by its pixels."""
        g = self.icon_window(p)
        if not g:
            return None
        shot = self.screenshot()
        out = subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (g["WIDTH"], g["HEIGHT"], g["X"], g["Y"]),
                              "+repage", "-depth", "8", "txt:-"], capture_output=True, text=True).stdout
        counts = dict.fromkeys(COLOURS, 0)
        for line in out.splitlines()[1:]:
            try:
                rgb = line.split("(", 1)[1].split(")", 1)[0].split(",")[:3]
                pixel = tuple(int(float(v)) for v in rgb)
            except (IndexError, ValueError):
                continue
            for state, colour in COLOURS.items():
                if sum(abs(a - b) for a, b in zip(pixel, colour)) < 40:
                    counts[state] += 1
        best = max(counts, key=counts.get)
        return best if counts[best] >= 12 else None

    def service_running(self):
        """As every program sees it: some process holds the service lock."""
        path = os.path.join(self.runtime, "WexaFtpService.lock")
        if not os.path.exists(path):
            return False
        with open(path, "rb") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
            except BlockingIOError:
                return True
            fcntl.flock(f, fcntl.LOCK_UN)
        return False

    def stop_service(self):
        try:
            with open(os.path.join(self.runtime, "WexaFtpService.pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        wait_for(lambda: not self.service_running(), 30)

    def click_icon(self, p, button):
        g = self.icon_window(p)
        self.assertIsNotNone(g, "the icon is not in the tray host")
        x, y = g["X"] + g["WIDTH"] // 2, g["Y"] + g["HEIGHT"] // 2
        args = ["mousemove", str(x), str(y), "click"]
        if button == "double":
            args += ["--repeat", "2", "--delay", "80", "1"]
        else:
            args.append(str(button))
        subprocess.run(["xdotool", *args], env=self.env, check=True)

    def visible_windows(self, p):
        """The program's windows on screen (xdotool also lists the root window)."""
        out = []
        for window in self.search("--onlyvisible", "--pid", str(p.pid), "--name", ""):
            g = self.geometry(window)
            if (g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]) != (0, 0, 1024, 768):
                out.append(g)
        return out

    def menu_window(self, p):
        for g in self.visible_windows(p):
            if g["HEIGHT"] >= 80 and g["WIDTH"] >= 60:
                return g
        return None

    def choose(self, p, downs, screenshot=None):
        """Opens the menu and takes the item reached with that many Down keys
        (disabled items are passed over, as the user's keys do)."""
        self.click_icon(p, 3)
        self.assertTrue(wait_for(lambda: self.menu_window(p), 10), "the menu did not open")
        subprocess.run(["xdotool", "key", *(["Down"] * downs)], env=self.env, check=True)
        time.sleep(0.3)
        if screenshot:
            self.screenshot(screenshot)
        subprocess.run(["xdotool", "key", "Return"], env=self.env, check=True)


@unittest.skipUnless(os.path.exists(TRAY), "WexaFtpTrayApplication not built")
class StateAndMenu(TrayCase):
    def test_menu_starts_and_stops_the_service(self):
        p = self.start()
        self.assertEqual(wait_for(lambda: self.shown_state(p), 15), "stopped")
        self.screenshot("tray-stopped.png")

        # Another start ends at once; the first keeps its icon.
        second = self.start()
        self.assertEqual(second.wait(15), 0)
        self.assertIsNone(p.poll())
        self.assertEqual(self.shown_state(p), "stopped")

        # Stopped: "Configure", then "Start" ("Stop" is off).
        self.choose(p, 2, screenshot="tray-menu.png")
        self.assertTrue(wait_for(self.service_running, 30), "the service did not start")
        self.assertEqual(wait_for(lambda: self.shown_state(p) == "running" and "running", 20), "running")
        self.screenshot("tray-started.png")

        # The tray host restarts: the icon comes back with the picture it had.
        self.host.terminate()
        self.host.wait()
        self.assertTrue(wait_for(lambda: self.shown_state(p) is None, 10))
        self.start_tray_host()
        self.assertEqual(wait_for(lambda: self.shown_state(p) == "running" and "running", 20), "running")

        # Running: "Configure", then "Stop" ("Start" is off).
        self.choose(p, 2, screenshot="tray-menu-running.png")
        self.assertTrue(wait_for(lambda: not self.service_running(), 60), "the service did not stop")
        self.assertEqual(wait_for(lambda: self.shown_state(p) == "stopped" and "stopped", 20), "stopped")

        # "Exit" (reached upwards from the end) ends the program and takes the icon away.
        self.click_icon(p, 3)
        self.assertTrue(wait_for(lambda: self.menu_window(p), 10))
        subprocess.run(["xdotool", "key", "Up", "Return"], env=self.env, check=True)
        self.assertEqual(p.wait(15), 0)
        self.assertFalse(self.search("--pid", str(p.pid), "--name", NAME))

    def test_double_click_starts_the_administrator(self):
        marker = os.path.join(self.root, "admin-started")
        admin = os.path.join(self.root, "WexaFtpAdmin")
        with open(admin, "w") as f:
            f.write("#!/bin/sh\necho \"$#\" > '%s'\n" % marker)
        os.chmod(admin, 0o700)
        p = self.start()
        self.assertEqual(wait_for(lambda: self.shown_state(p), 15), "stopped")
        self.click_icon(p, "double")
        self.assertTrue(wait_for(lambda: os.path.exists(marker), 15), "the administrator was not started")
        with open(marker) as f:
            self.assertEqual(f.read(), "0\n")


@unittest.skipUnless(os.path.exists(TRAY), "WexaFtpTrayApplication not built")
class Balloon(TrayCase):
    def balloon_window(self, p):
        """The balloon: a visible window of the program that is neither the icon nor the root."""
        for g in self.visible_windows(p):
            if g["WIDTH"] >= 100 and g["HEIGHT"] >= 30:
                return g
        return None

    def test_balloon_closes_after_its_time_even_under_the_pointer(self):
        p = self.start()
        self.assertEqual(wait_for(lambda: self.shown_state(p), 15), "stopped")
        self.choose(p, 2)  # "Start"
        g = wait_for(lambda: self.balloon_window(p), 20)
        self.assertTrue(g, "no balloon after Start")
        self.assertTrue(wait_for(self.service_running, 30), "the service did not start")
        self.screenshot("tray-balloon.png")

        def gone():
            # The pointer rests on whichever balloon is up, as when the user reads it.
            shown = self.balloon_window(p)
            if shown:
                subprocess.run(["xdotool", "mousemove", str(shown["X"] + shown["WIDTH"] // 2),
                                str(shown["Y"] + shown["HEIGHT"] // 2)], env=self.env, check=True)
                return False
            time.sleep(2)  # one balloon replacing another is not an end
            return self.balloon_window(p) is None

        # Each balloon is up for 10 seconds ("Starting the server", then the started one).
        self.assertTrue(wait_for(gone, 20, step=0.5), "the balloon stayed up")
        self.assertIsNone(p.poll())


@unittest.skipUnless(os.path.exists(TRAY), "WexaFtpTrayApplication not built")
class NotInstalled(TrayCase):
    with_service = False

    def test_unknown_state_shows_and_both_commands_stay_on(self):
        p = self.start()
        self.assertEqual(wait_for(lambda: self.shown_state(p), 15), "unknown")
        self.screenshot("tray-unknown.png")
        # With the state unknown "Start" is on: "Configure", "Start".
        self.choose(p, 2)
        time.sleep(3)
        self.assertIsNone(p.poll())
        self.assertEqual(self.shown_state(p), "unknown")
        self.screenshot("tray-start-failed.png")


@unittest.skipUnless(os.path.exists(TRAY), "WexaFtpTrayApplication not built")
class Markers(TrayCase):
    def test_close_and_terminate(self):
        close, terminate = self.program + ".close", self.program + ".terminate"
        # Left by an earlier run: dropped without effect.
        for path in (close, terminate):
            open(path, "w").close()
        p = self.start()
        self.assertEqual(wait_for(lambda: self.shown_state(p), 15), "stopped")
        self.assertTrue(wait_for(lambda: not os.path.exists(close) and not os.path.exists(terminate), 5))
        time.sleep(6)
        self.assertIsNone(p.poll())

        open(close, "w").close()
        self.assertEqual(p.wait(20), 0)
        self.assertFalse(os.path.exists(close))
        self.assertFalse(self.search("--pid", str(p.pid), "--name", NAME))

        p = self.start()
        self.assertEqual(wait_for(lambda: self.shown_state(p), 15), "stopped")
        time.sleep(1.5)  # past the first look, which drops markers
        open(terminate, "w").close()
        self.assertEqual(p.wait(20), 0)


@unittest.skipUnless(os.path.exists(TRAY), "WexaFtpTrayApplication not built")
class NoTrayHost(TrayCase):
    """Without a notification area the program keeps running unseen: it still
    polls, guards its single instance and answers the marker files."""
    with_tray_host = False

    def test_runs_without_icon_and_closes_by_marker(self):
        p = self.start()
        time.sleep(3)
        self.assertIsNone(p.poll())
        self.assertIsNone(self.icon_window(p))
        self.assertFalse(self.visible_windows(p))
        second = self.start()
        self.assertEqual(second.wait(15), 0)
        open(self.program + ".close", "w").close()
        self.assertEqual(p.wait(20), 0)


if __name__ == "__main__":
    unittest.main()
