"""The instance over its life: its log moved by a rotation, what a killed save
left, and descriptors running short."""
import base64
import ftplib
import io
import os
import re
import resource
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "support"))
from wexa_instance import Instance, free_port, read_http_reply  # noqa: E402

LINE = re.compile(rb"^\[\d{4,}\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d [ A-Z]{7}\] : ")


def wait_until(condition, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class LogRotationTest(unittest.TestCase):
    """The log moved as logrotate moves it, while sessions keep logging."""

    def setUp(self):
        self.inst = Instance()
        self.port = free_port()
        self.inst.set_access_points([("Plain FTP", self.port)])
        self.inst.add_users([("alice", "secret")])
        self.inst.hold_service_lock()
        self.inst.start()
        self.assertTrue(self.inst.wait_port(self.port, 60), self.inst.log())
        self.log = os.path.join(self.inst.folder, "WexaFtpServer.log")

    def tearDown(self):
        self.inst.close()

    def rotate_under_load(self, send_hup):
        stop = threading.Event()
        sent = []  # markers whose reply came back
        errors = []

        def session(n):
            try:
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", self.port, timeout=30)
                ftp.login("alice", "secret")
                i = 0
                while not stop.is_set():
                    marker = "m-%d-%d" % (n, i)
                    try:
                        ftp.cwd("/" + marker)
                    except ftplib.error_perm:
                        pass  # 550: no such folder; the command is logged all the same
                    sent.append(marker)
                    i += 1
                ftp.quit()
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))

        threads = [threading.Thread(target=session, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        try:
            self.assertTrue(wait_until(lambda: len(sent) > 200, 60), errors)
            os.rename(self.log, self.log + ".1")
            if send_hup:
                self.inst.proc.send_signal(signal.SIGHUP)
            # A new file under the old name, by the signal or by the writer itself.
            self.assertTrue(wait_until(lambda: os.path.exists(self.log), 30))
            at_rotation = len(sent)
            self.assertTrue(wait_until(lambda: len(sent) > at_rotation + 200, 60), errors)
        finally:
            stop.set()
            for t in threads:
                t.join(60)
        self.assertEqual(errors, [])
        self.assertIsNone(self.inst.proc.poll(), "the server ended")

        text = b""
        for name in (self.log + ".1", self.log):
            with open(name, "rb") as f:
                part = f.read()
            self.assertTrue(part.endswith(b"\r\n"), name)
            text += part
        lines = text.split(b"\r\n")[:-1]
        for line in lines:
            if not LINE.match(line):
                # A line of a multi-line message goes on without a head of its own.
                self.assertFalse(line.startswith(b"["), line)
        seen = re.findall(rb"Received from client: CWD /(m-\d+-\d+)\r\n", text)
        self.assertEqual(len(seen), len(set(seen)))
        missing = set(sent) - {s.decode() for s in seen}
        self.assertEqual(missing, set())
        with open(self.log, "rb") as f:
            self.assertIn(b"Received from client: CWD /m-", f.read())
        return text

    def test_moved_and_sighup_loses_no_line_and_keeps_the_server(self):
        text = self.rotate_under_load(send_hup=True)
        self.assertIn(b"The log file was opened again (SIGHUP)", text)

    def test_moved_without_a_signal_is_found_by_the_writer(self):
        self.rotate_under_load(send_hup=False)


class StaleSaveFilesTest(unittest.TestCase):
    def test_the_temporary_files_of_interrupted_saves_go_at_start_and_nothing_else(self):
        inst = Instance()
        try:
            port = free_port()
            inst.set_access_points([("Plain FTP", port)])
            inst.add_users([("alice", "secret")])
            stale = [".Users.xml.0123456789ab.tmp", ".Acls.xml.abcdefabcdef.tmp", ".AccessPoints.xml.000000000000.tmp"]
            kept = ["Users.xml.0123456789ab.tmp", ".Users.xml.0123456789AB.tmp", ".Users.xml.0123456789a.tmp",
                    ".Users.xml.0123456789ab.tmp.bak", "notes.tmp"]
            for name in stale + kept:
                with open(os.path.join(inst.folder, name), "w") as f:
                    f.write("<Items><Item>")
            # Not in the instance's own folder, or not a file of its own.
            sub = os.path.join(inst.folder, "Certificates")
            os.makedirs(sub)
            with open(os.path.join(sub, ".Users.xml.0123456789ab.tmp"), "w") as f:
                f.write("x")
            outside = os.path.join(inst.root, "outside")
            with open(outside, "w") as f:
                f.write("keep me")
            os.symlink(outside, os.path.join(inst.folder, ".Link.xml.0123456789ab.tmp"))
            os.makedirs(os.path.join(inst.folder, ".Dir.xml.0123456789ab.tmp"))

            inst.hold_service_lock()
            inst.start()
            self.assertTrue(inst.wait_port(port, 60), inst.log())
            names = set(os.listdir(inst.folder))
            self.assertEqual(names & set(stale), set())
            self.assertEqual(set(kept) - names, set())
            self.assertTrue(os.path.exists(os.path.join(sub, ".Users.xml.0123456789ab.tmp")))
            self.assertTrue(os.path.islink(os.path.join(inst.folder, ".Link.xml.0123456789ab.tmp")))
            self.assertTrue(os.path.isdir(os.path.join(inst.folder, ".Dir.xml.0123456789ab.tmp")))
            with open(outside) as f:
                self.assertEqual(f.read(), "keep me")
            log = inst.log()
            for name in stale:
                self.assertIn("Removed the temporary file %s of an interrupted save" % name, log)
            # The records themselves were not touched and still serve.
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", port, timeout=30)
            ftp.login("alice", "secret")
            ftp.quit()
        finally:
            inst.close()


PTRACE_SEIZE, PTRACE_INTERRUPT, WALL = 0x4206, 0x4207, 0x40000000


def hold_thread(tid):
    """Stops one thread of the server (the others run on) as a thread stuck in the kernel is stopped: no stop
    of the server reaches it. Gives a waiter that reaps the thread when the process ends, or None."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    if libc.ptrace(PTRACE_SEIZE, tid, None, None) != 0 or libc.ptrace(PTRACE_INTERRUPT, tid, None, None) != 0:
        return None
    os.waitpid(tid, WALL)  # its stop

    def reap():
        # The process's end is held back until the traced thread is reaped.
        while True:
            try:
                _, status = os.waitpid(tid, WALL)
            except ChildProcessError:
                return
            if os.WIFEXITED(status) or os.WIFSIGNALED(status):
                return

    waiter = threading.Thread(target=reap, daemon=True)
    waiter.start()
    return waiter


def thread_state(pid, tid):
    try:
        with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
            return next((line.split()[1] for line in f if line.startswith("State:")), "")
    except OSError:
        return ""


class StuckHandlerTest(unittest.TestCase):
    def test_a_connection_thread_left_running_past_the_stop_bound_ends_with_the_process(self):
        inst = Instance()
        try:
            port = free_port()
            inst.set_access_points([("Plain FTP", port)])
            inst.add_users([("alice", "secret")])
            inst.hold_service_lock()
            inst.start()
            self.assertTrue(inst.wait_port(port, 60), inst.log())
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", port, timeout=200)
            ftp.login("alice", "secret")
            # The thread that logged the user on serves the connection.
            found = re.findall(r"^\[(\d+)\] .*User alice logged in", inst.log(), re.M)
            self.assertTrue(found, inst.log())
            tid = int(found[-1])
            waiter = hold_thread(tid)
            if waiter is None:
                self.skipTest("this test needs to trace a thread of the server")
            self.assertEqual(thread_state(inst.proc.pid, tid), "t", inst.log())
            started = time.time()
            self.assertEqual(inst.stop(timeout=200), 0, inst.log())
            self.assertLess(time.time() - started, 150)
            log = inst.log()
            self.assertIn("A connection thread did not end within 60000 ms", log)
            self.assertIn("threads that did not end in time end with the process", log)
            ftp.close()
            waiter.join(60)
        finally:
            inst.close()


class DescriptorTest(unittest.TestCase):
    """1,100 idle FTP connections against a server of 1,024 descriptors."""

    LIMIT = 1024

    def test_idle_connections_leave_http_and_administration_answering_and_are_closed_unlogged(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 4096:
            self.skipTest("this test needs 4096 descriptors of its own")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        inst = Instance()
        held = []
        try:
            ftp, http, admin = free_port(), free_port(), free_port()
            inst.set_access_points([("Plain FTP", ftp), ("HTTP", http), ("Administrative", admin)])
            inst.add_users([("admin", "pw")], admins=["admin"])
            inst.hold_service_lock()
            limit = self.LIMIT
            inst.preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            inst.start()
            for port in (ftp, http, admin):
                self.assertTrue(inst.wait_port(port, 60), inst.log())

            # From eleven addresses, a hundred each: below the flood rule.
            for i in range(1100):
                s = socket.socket()
                s.bind(("127.0.0.%d" % (11 + i % 11), 0))
                s.settimeout(30)
                try:
                    s.connect(("127.0.0.1", ftp))
                except OSError:
                    s.close()
                    continue
                held.append(s)
            greeted = []
            for s in held:
                try:
                    if s.recv(4096).startswith(b"220"):
                        greeted.append(s)
                except OSError:
                    pass
            # Some were refused (the server cannot hold them all), many were served.
            self.assertGreater(len(greeted), 300)
            self.assertLess(len(greeted), 1100)

            token = base64.b64encode(b"admin:pw").decode()
            for port, path in ((http, "/"), (admin, "/accesspoints/")):
                with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
                    c.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Basic %s\r\n"
                               "Connection: close\r\n\r\n" % (path, port, token)).encode())
                    status, _, _ = read_http_reply(c)
                self.assertIsNotNone(status, port)
                self.assertRegex(status, r"^HTTP/1\.[01] (200|401|403|404) ", port)
            self.assertIsNone(inst.proc.poll())

            # Not logged on within the bound: each greeted one gets 421 and is closed.
            deadline = time.time() + 150
            for s in greeted:
                s.settimeout(max(1, deadline - time.time()))
                data = b""
                try:
                    while True:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    pass
                self.assertTrue(data.startswith(b"421 "), data)
            self.assertIn("are refused", inst.log())
        finally:
            for s in held:
                s.close()
            inst.close()
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


if __name__ == "__main__":
    unittest.main()
