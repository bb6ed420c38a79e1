"""The instance program: usage, start-up from prepared files, stopping."""
import ftplib
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "support"))
import wexa_instance  # noqa: E402
from wexa_instance import Instance, free_port  # noqa: E402


class UsageTest(unittest.TestCase):
    def test_usage_and_bad_ids(self):
        inst = Instance()
        try:
            for args in ([], ["../x"], ["1/../../etc"], ["abc"], ["0"], ["-1"]):
                proc = subprocess.run([wexa_instance.SERVER] + args, env=inst.env, capture_output=True, timeout=30)
                self.assertEqual(proc.returncode, 1, args)
                self.assertEqual(proc.stdout.decode(), "usage:\n\tWexaFtpServer <Server ID>\n", args)
            self.assertFalse(os.path.exists(os.path.join(inst.data, "WexaFtp", "etc")))
        finally:
            inst.close()

    def test_unwritable_data_folder_is_an_error(self):
        inst = Instance()
        try:
            blocker = os.path.join(inst.root, "file")
            open(blocker, "w").close()
            env = dict(inst.env, WEXAFTP_COMMON_APPDATA=blocker)
            proc = subprocess.run([wexa_instance.SERVER, "1"], env=env, capture_output=True, timeout=30)
            self.assertNotEqual(proc.returncode, 0)
            self.assertNotEqual(proc.returncode, 1)
        finally:
            inst.close()


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.inst = Instance("7:test")
        self.ftp_port = free_port()
        self.inst.set_access_points([("Plain FTP", self.ftp_port)])
        self.inst.add_users([("alice", "secret")])

    def tearDown(self):
        self.inst.close()

    def test_ends_by_itself_without_a_service(self):
        proc = self.inst.start()
        self.assertEqual(proc.wait(30), 0)
        # ":" becomes "-" in the folder name; the log file starts with the start-up lines.
        log = self.inst.log()
        self.assertTrue(os.path.isdir(os.path.join(self.inst.data, "WexaFtp", "Server", "7-test")))
        first = log.split("\r\n")[0]
        self.assertRegex(first, r"^\[\d{4,}\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[3 +LOGIC\] : ")
        self.assertIn("ServerInstanceResourceDomain is starting a Plain FTP server on port %d" % self.ftp_port, log)
        self.assertIn("No service is running", log)

    def serve_and_check(self):
        self.inst.hold_service_lock()
        self.inst.start()
        self.assertTrue(self.inst.wait_port(self.ftp_port), self.inst.log())
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ftp_port, timeout=10)
        self.assertTrue(ftp.getwelcome().startswith("220"))
        ftp.login("alice", "secret")
        ftp.quit()

    def test_stops_on_sigterm(self):
        self.serve_and_check()
        self.assertEqual(self.inst.stop(signal.SIGTERM), 0)
        self.assertIn("WexaFtpServer stopped", self.inst.log())

    def test_stops_on_shutdown_event(self):
        self.serve_and_check()
        self.inst.set_shutdown_event()
        self.assertEqual(self.inst.proc.wait(30), 0)

    def test_stops_when_service_lock_is_free(self):
        self.serve_and_check()
        self.inst.release_service_lock()
        self.assertEqual(self.inst.proc.wait(30), 0)

    def test_port_in_use_marks_only_that_access_point(self):
        import socket
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        busy_port = busy.getsockname()[1]
        try:
            self.inst.set_access_points([("Plain FTP", busy_port), ("Plain FTP", self.ftp_port)])
            self.serve_and_check()
        finally:
            busy.close()


if __name__ == "__main__":
    unittest.main()
