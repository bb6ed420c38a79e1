"""The administrator program end to end: installer switches, single instance,
marker files, and the main window under Xvfb (screenshots in
build/screenshots/).

Each test runs its own copy of the program in a temporary folder, so that the
marker files beside it and the folders it uses belong to that test alone."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

BIN_DIR = os.environ.get("WEXA_BIN_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..", "build", "bin")
ADMIN = os.path.join(BIN_DIR, "WexaFtpAdmin")
SCREENSHOTS = os.path.join(os.path.dirname(os.path.abspath(BIN_DIR)), "screenshots")
TITLE = "Wexa FTP Administrator"
OTHER_INSTANCE_LINE = ("Another instance is already running, activating it's main window and terminating "
                       "the second instance.")


def wait_for(predicate, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class AdminCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="wexa-admin-e2e-")
        self.program = os.path.join(self.root, "WexaFtpAdmin")
        shutil.copy2(ADMIN, self.program)
        # A server program beside it makes a local installation: the tree has
        # its local-instances category, and no first-start prompt comes up.
        shutil.copy2("/bin/true", os.path.join(self.root, "WexaFtpServer"))
        runtime = os.path.join(self.root, "run")
        os.mkdir(runtime, 0o700)
        self.env = dict(os.environ,
                        WEXAFTP_COMMON_APPDATA=os.path.join(self.root, "common"),
                        WEXAFTP_USER_APPDATA=os.path.join(self.root, "user"),
                        WEXAFTP_CONFIG_DIR=os.path.join(self.root, "config"),
                        WEXAFTP_RUNTIME_DIR=runtime,
                        XDG_RUNTIME_DIR=runtime)
        # The first-run wizard is not what these tests look at.
        settings = os.path.join(self.env["WEXAFTP_USER_APPDATA"], "WexaFtp", "Admin")
        os.makedirs(settings, 0o700)
        with open(os.path.join(settings, "AppSettings.xml"), "w") as f:
            f.write("<Root><ShowWizardOnStartup>0</ShowWizardOnStartup></Root>\n")
        # Started from a folder of its own: the program writes nothing there.
        self.cwd = os.path.join(self.root, "cwd")
        os.mkdir(self.cwd)
        self.processes = []

    def tearDown(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, *args, env=None):
        p = subprocess.Popen([self.program, *args], env=env or self.env, cwd=self.cwd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(p)
        return p

    # Bounds are generous: CI may run this on two busy cores.
    def run_to_end(self, *args, env=None, timeout=120):
        p = self.start(*args, env=env)
        p.wait(timeout)
        return p.returncode

    def updater_entries(self):
        path = os.path.join(self.root, "common", "WexaUpdater", "Config.xml")
        if not os.path.exists(path):
            return {}
        out = {}
        for item in ET.parse(path).getroot():
            out[item.findtext("AppName")] = (item.findtext("ExeName"), item.findtext("RSSUrl"))
        return out

    def log_text(self):
        path = os.path.join(self.root, "user", "WexaFtp", "Admin", "WexaFtpAdmin.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def windows(self, p, name=None, visible=True):
        cmd = ["xdotool", "search"]
        if visible:
            cmd.append("--onlyvisible")
        cmd += ["--pid", str(p.pid)]
        cmd += ["--name", name] if name is not None else ["--name", ""]
        r = subprocess.run(cmd, capture_output=True, text=True, env=self.env)
        return r.stdout.split()

    def geometry(self, window):
        out = subprocess.run(["xdotool", "getwindowgeometry", window], capture_output=True, text=True,
                             env=self.env).stdout
        if "Geometry:" not in out:
            return (0, 0)
        width, height = out.split("Geometry:")[1].split()[0].split("x")
        return (int(width), int(height))

    def main_window(self, p, timeout=120):
        return wait_for(lambda: self.windows(p, TITLE), timeout)


@unittest.skipUnless(os.path.exists(ADMIN), "WexaFtpAdmin not built")
class InstallerSwitches(AdminCase):
    # "/install" and "/uninstall" reach every process of the program's name
    # on the machine: they run in a process namespace of their own, apart
    # from other tests.
    def setUp(self):
        super().setUp()
        if subprocess.run(["unshare", "-pf", "--mount-proc", "true"], capture_output=True).returncode != 0:
            self.skipTest("no process namespaces here")

    def run_isolated(self, *args, env=None):
        r = subprocess.run(["unshare", "-pf", "--mount-proc", self.program, *args], env=env or self.env,
                           capture_output=True, timeout=30)
        return r.returncode

    def test_install_and_uninstall_end_without_a_window(self):
        env = dict(self.env)
        env.pop("DISPLAY", None)  # an installer may have no display at all
        env.pop("WAYLAND_DISPLAY", None)
        self.assertEqual(self.run_isolated("/install", env=env), 0)
        entries = self.updater_entries()
        self.assertIn("WexaFTP Admin", entries)
        exe, rss = entries["WexaFTP Admin"]
        self.assertEqual(exe, self.program)
        self.assertTrue(rss.endswith("/updates/external/WexaFTPAdmin.rss"), rss)
        self.assertEqual(self.run_isolated("/install", env=env), 0)
        self.assertEqual(len(self.updater_entries()), 1)  # updated, not added twice
        self.assertEqual(self.run_isolated("/uninstall", env=env), 0)
        self.assertNotIn("WexaFTP Admin", self.updater_entries())

    def test_install_closes_running_administrator_and_tray_program(self):
        tray = os.path.join(self.root, "WexaFtpTrayApplication")
        shutil.copy2("/bin/sleep", tray)
        script = f"""
"{self.program}" & admin=$!
"{tray}" 60 & tray=$!
for i in $(seq 1 150); do
  xdotool search --onlyvisible --pid $admin --name "{TITLE}" >/dev/null 2>&1 && break
  sleep 0.1
done
echo window=$i
"{self.program}" /install; echo install=$?
start=$(date +%s%N)
wait $admin; echo admin=$?
echo seconds=$(( ($(date +%s%N) - start) / 1000000000 ))
kill $tray
"""
        r = subprocess.run(["unshare", "-pf", "--mount-proc", "sh", "-c", script], env=self.env,
                           capture_output=True, text=True, timeout=60)
        values = dict(line.split("=", 1) for line in r.stdout.split() if "=" in line)
        self.assertLess(int(values["window"]), 150, r.stdout + r.stderr)
        self.assertEqual(values["install"], "0")
        self.assertEqual(values["admin"], "0")
        self.assertLessEqual(int(values["seconds"]), 6)
        self.assertTrue(os.path.exists(tray + ".close"))
        self.assertFalse(os.path.exists(self.program + ".close"))  # the watcher took it
        self.assertIn("WexaFTP Admin", self.updater_entries())


@unittest.skipUnless(os.path.exists(ADMIN), "WexaFtpAdmin not built")
class StartAndMarkers(AdminCase):
    def test_switch_in_capitals_starts_normally_and_second_start_ends(self):
        first = self.start("/INSTALL")
        self.assertTrue(self.main_window(first), "no main window")
        self.assertEqual(self.updater_entries(), {})
        # The second start ends by itself (run_to_end fails on a hang).
        self.assertEqual(self.run_to_end(), 0)
        self.assertTrue(wait_for(lambda: OTHER_INSTANCE_LINE in self.log_text(), 60), self.log_text())
        self.assertIsNone(first.poll())
        # Started the way the tray program starts it, with the service's
        # runtime folder: still the same session, so it ends and the running
        # administrator shows its window.
        service_runtime = os.path.join(self.root, "service-run")
        os.mkdir(service_runtime, 0o700)
        self.assertEqual(self.run_to_end(env=dict(self.env, WEXAFTP_RUNTIME_DIR=service_runtime)), 0)
        self.assertTrue(wait_for(lambda: "A second start asked for the main window" in self.log_text(), 60),
                        self.log_text())
        self.assertIsNone(first.poll())
        os.kill(first.pid, signal.SIGTERM)
        first.wait(60)

    def test_session_folder_it_cannot_use_still_shows_the_window(self):
        # Open to others, as the folder of another user is under "sudo -E":
        # there is no lock to share, and the program still starts.
        xdg = os.path.join(self.root, "xdg")
        os.makedirs(os.path.join(xdg, "wexaftp"))
        os.chmod(os.path.join(xdg, "wexaftp"), 0o755)
        p = self.start(env=dict(self.env, XDG_RUNTIME_DIR=xdg))
        self.assertTrue(self.main_window(p), "no main window")
        self.assertNotIn(OTHER_INSTANCE_LINE, self.log_text())
        with open(self.program + ".close", "w"):
            pass
        p.wait(60)
        self.assertEqual(p.returncode, 0)

    def test_stale_close_marker_is_ignored_and_a_new_one_closes(self):
        with open(self.program + ".close", "w"):
            pass
        with open(self.program + ".terminate", "w"):
            pass
        p = self.start()
        self.assertTrue(self.main_window(p), "no main window")
        self.assertTrue(wait_for(lambda: not os.path.exists(self.program + ".close"), 60))
        self.assertFalse(os.path.exists(self.program + ".terminate"))
        time.sleep(5.5)  # a full check period later the window is still there
        self.assertIsNone(p.poll())
        self.assertTrue(self.windows(p, TITLE))
        # The marker is seen within a check period or two; the bound allows
        # for a machine at full load.
        with open(self.program + ".close", "w"):
            pass
        p.wait(60)
        self.assertEqual(p.returncode, 0)
        self.assertFalse(os.path.exists(self.program + ".close"))

    def test_terminate_marker_ends_the_process(self):
        p = self.start()
        self.assertTrue(self.main_window(p), "no main window")
        with open(self.program + ".terminate", "w"):
            pass
        p.wait(60)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(os.path.exists(self.program + ".terminate"))  # left for the next start


@unittest.skipUnless(os.path.exists(ADMIN), "WexaFtpAdmin not built")
class MainWindow(AdminCase):
    def test_screenshot_after_the_splash(self):
        p = self.start()
        splash_size = (480, 280)

        def splashes():
            return [w for w in self.windows(p) if self.geometry(w) == splash_size]

        self.assertTrue(wait_for(splashes, 40), "no splash")
        main = self.main_window(p)
        self.assertTrue(main, "no main window")
        # The splash goes once it has been up for 2000 ms.
        self.assertTrue(wait_for(lambda: not splashes(), 20), "the splash stays")
        main = [w for w in self.windows(p, TITLE) if self.geometry(w) != (0, 0)]
        self.assertEqual(len(main), 1, main)
        width, height = self.geometry(main[0])
        self.assertGreaterEqual(width, 1020)
        self.assertGreaterEqual(height, 700)
        os.makedirs(SCREENSHOTS, exist_ok=True)
        shot = os.path.join(SCREENSHOTS, "admin_main_window.png")
        subprocess.run(["import", "-window", main[0], shot], check=True, env=self.env)
        self.assertGreater(os.path.getsize(shot), 1000)
        with open(self.program + ".close", "w"):
            pass
        p.wait(10)
        self.assertEqual(p.returncode, 0)
        # Its files are in its data folder, none in the folder it started from.
        self.assertEqual(os.listdir(self.cwd), [])
        self.assertNotIn("struct C", self.log_text())


if __name__ == "__main__":
    unittest.main()
