"""Logons of a real instance for users in each stored password form (the plain digest of older files, the
PBKDF2 verifier of older files, the yescrypt verifier written now), over FTP (ftplib, curl), HTTP (curl and raw
requests), SFTP (paramiko) and the administration interface."""
import base64
import ctypes
import ftplib
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
import unittest
import warnings
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "support"))
from wexa_instance import (SERVER, Instance, free_port, items, password_digest, password_verifier,  # noqa: E402
                           pbkdf2_verifier, read_http_reply)

try:
    import paramiko
except ImportError:  # pragma: no cover
    paramiko = None
warnings.filterwarnings("ignore", module="paramiko")

PASSWORD = "Wonder land 7"
ADMIN, ADMIN_PASSWORD = "boss", "boss-pw 1"
FORMS = {"plain": password_digest, "pbkdf2": pbkdf2_verifier, "yescrypt": password_verifier}
ALL = 4294967295


def settings(**protection):
    values = {"InvalidLoginAttemptsToLockAccount": ALL, "InvalidLoginAttemptsToBanIp": ALL,
              "NumberOfConnectionsToBecomeFlooder": ALL}
    values.update(protection)
    return items([{"Name": "settings", "AttackProtection": values}])


def user(inst, name, stored):
    return {"Name": name, "Password": stored, "HomeDirectory": inst.files, "AccountType": "Built-in", "IsEnabled": 1}


def stored_password(inst, name):
    for item in ET.fromstring(inst.read("Users.xml")).iter("Item"):
        if item.findtext("Name") == name:
            return "".join((item.findtext("Password") or "").split())
    return None


def system_crypt(word, setting):
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt.restype = ctypes.c_char_p
    return lib.crypt(word.encode(), setting.encode()).decode()


def wait_for(condition, timeout=60.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def basic(name, password):
    return base64.b64encode(("%s:%s" % (name, password)).encode()).decode()


def http_reply(port, name, password, path="/"):
    """The whole raw reply to one GET with these credentials."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\nConnection: close\r\n\r\n"
                   % (path, basic(name, password))).encode())
        status, headers, body = read_http_reply(s)
        return status, headers, body


def start(inst, points, prefix=()):
    inst.set_access_points(points)
    inst.hold_service_lock()
    inst.proc = subprocess.Popen(list(prefix) + [SERVER, inst.server_id], env=inst.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
    for _, port in points:
        assert inst.wait_port(port, 60), inst.log()


class StoredForms(unittest.TestCase):
    """Every form logs on with its password and is refused with another; the older ones are rewritten into the
    current form by their first logon, and that record logs on from then on."""

    @classmethod
    def setUpClass(cls):
        inst = cls.inst = Instance()
        cls.ftp_port, cls.http_port = free_port(), free_port()
        cls.before = {form: make(PASSWORD) for form, make in FORMS.items()}
        inst.write("Users.xml", items([user(inst, "u-" + form, v) for form, v in cls.before.items()]))
        inst.grant(inst.files, [("u-" + form, 3) for form in FORMS])
        inst.write("UserGroups.xml", items([{"Name": "Everyone", "UserNames": ["u-" + f for f in FORMS]},
                                            {"Name": "Administrators", "UserNames": []}]))
        inst.write("WexaFtpSettings.xml", settings())
        start(inst, [("Plain FTP", cls.ftp_port), ("HTTP", cls.http_port)])

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def curl(self, *args):
        return subprocess.run(["curl", "-sS"] + list(args), capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    def refused_over_ftp(self, name, password):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ftp_port, timeout=30)
        try:
            with self.assertRaises(ftplib.error_perm) as err:
                ftp.login(name, password)
            self.assertEqual(str(err.exception), "530 Unknown user name or bad password.")
        finally:
            ftp.close()

    def test_each_form_logs_on_and_older_ones_are_upgraded(self):
        for form, before in self.before.items():
            name = "u-" + form
            with self.subTest(form=form):
                self.assertEqual(stored_password(self.inst, name), before)
                self.refused_over_ftp(name, "wrong")
                self.refused_over_ftp(name, PASSWORD[:-1] + "8")
                r = self.curl("-u", "%s:%s" % (name, PASSWORD), "ftp://127.0.0.1:%d/" % self.ftp_port)
                self.assertEqual(r.returncode, 0, r.stderr)
                # The record on disk holds the current form, of the same password.
                self.assertTrue(wait_for(lambda: stored_password(self.inst, name).startswith("$y$")),
                                stored_password(self.inst, name))
                after = stored_password(self.inst, name)
                if form == "yescrypt":
                    self.assertEqual(after, before, "the current form is kept as it is")
                self.assertEqual(system_crypt(password_digest(PASSWORD), after), after)
                self.assertNotEqual(system_crypt(password_digest("wrong"), after), after)
                # ... and that record answers both protocols.
                r = self.curl("-f", "-o", "/dev/null", "-u", "%s:%s" % (name, PASSWORD),
                              "http://127.0.0.1:%d/" % self.http_port)
                self.assertEqual(r.returncode, 0, r.stderr)
                r = self.curl("-o", "/dev/null", "-w", "%{http_code}", "-u", "%s:wrong" % name,
                              "http://127.0.0.1:%d/" % self.http_port)
                self.assertEqual((r.returncode, r.stdout), (0, "401"), r.stderr)
                self.refused_over_ftp(name, "wrong")
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", self.ftp_port, timeout=30)
                self.assertTrue(ftp.login(name, PASSWORD).startswith("230"))
                ftp.quit()
        log = self.inst.log()
        self.assertIn("Logon failed for 'u-pbkdf2', wrong password", log)


class Timing(unittest.TestCase):
    """A wrong password and an unknown name take the same time, whatever form the user's record holds, on FTP,
    HTTP and the administration interface."""
    ROUNDS = 9

    @classmethod
    def setUpClass(cls):
        inst = cls.inst = Instance()
        cls.ports = {"Plain FTP": free_port(), "HTTP": free_port(), "Administrative": free_port()}
        records = [user(inst, "u-" + form, make(PASSWORD)) for form, make in FORMS.items()]
        inst.write("Users.xml", items(records))
        inst.grant(inst.files, [("u-" + form, 3) for form in FORMS])
        inst.write("UserGroups.xml", items([{"Name": "Everyone", "UserNames": ["u-" + f for f in FORMS]},
                                            {"Name": "Administrators", "UserNames": ["u-" + f for f in FORMS]}]))
        inst.write("WexaFtpSettings.xml", settings())
        start(inst, list(cls.ports.items()))

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def ftp_refusal(self, name):
        with socket.create_connection(("127.0.0.1", self.ports["Plain FTP"]), timeout=30) as s:
            f = s.makefile("rb")
            self.assertTrue(f.readline().startswith(b"220"))
            s.sendall(("USER %s\r\n" % name).encode())
            self.assertTrue(f.readline().startswith(b"331"))
            began = time.monotonic()
            s.sendall(b"PASS wrong\r\n")
            line = f.readline()
            took = time.monotonic() - began
            self.assertEqual(line, b"530 Unknown user name or bad password.\r\n")
            return took

    def http_refusal(self, name, protocol="HTTP"):
        began = time.monotonic()
        status, _, body = http_reply(self.ports[protocol], name, "wrong")
        took = time.monotonic() - began
        self.assertEqual(status, "HTTP/1.1 401 UNAUTHORIZED")
        self.assertIn(b"Unknown user name or bad password.", body)
        return took

    def test_wrong_password_and_unknown_name_take_as_long(self):
        probes = {"FTP": self.ftp_refusal, "HTTP": self.http_refusal,
                  "administration": lambda name: self.http_refusal(name, "Administrative")}
        for protocol, probe in probes.items():
            for form in FORMS:
                with self.subTest(protocol=protocol, form=form):
                    probe("u-" + form)  # a first check of each form, not counted
                    probe("nobody-" + form)
                    wrong, unknown = [], []
                    for i in range(self.ROUNDS):
                        wrong.append(probe("u-" + form))
                        unknown.append(probe("nobody-%s-%d" % (form, i)))
                    a, b = statistics.median(wrong), statistics.median(unknown)
                    self.assertLess(abs(a - b), 0.020, "%s %s: wrong %.3f s, unknown %.3f s (%s / %s)"
                                    % (protocol, form, a, b, wrong, unknown))


class Administration(unittest.TestCase):
    """The administration interface is no password oracle: a user who is not an administrator hears exactly what
    a wrong password hears, and failures from the machine itself lock the account without banning the address."""

    @classmethod
    def setUpClass(cls):
        inst = cls.inst = Instance()
        cls.admin_port, cls.ftp_port = free_port(), free_port()
        inst.write("Users.xml", items([user(inst, "alice", password_verifier(PASSWORD)),
                                       user(inst, "carol", password_digest(PASSWORD)),
                                       user(inst, ADMIN, password_verifier(ADMIN_PASSWORD))]))
        inst.grant(inst.files, [("alice", 3), ("carol", 3)])
        inst.write("UserGroups.xml", items([{"Name": "Everyone", "UserNames": ["alice", "carol", ADMIN]},
                                            {"Name": "Administrators", "UserNames": [ADMIN]}]))
        inst.write("WexaFtpSettings.xml", settings(InvalidLoginAttemptsToLockAccount=3, MinutesToLockAccount=15,
                                                   InvalidLoginAttemptsToBanIp=3, MinutesToBanIp=15))
        start(inst, [("Administrative", cls.admin_port), ("Plain FTP", cls.ftp_port)])

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def raw(self, name, password):
        with socket.create_connection(("127.0.0.1", self.admin_port), timeout=30) as s:
            s.sendall(("GET /users/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n\r\n"
                       % basic(name, password)).encode())
            s.shutdown(socket.SHUT_WR)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return data
                data += chunk

    def ftp_login(self, name, password):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ftp_port, timeout=30)
        try:
            return ftp.login(name, password)
        except ftplib.Error as e:
            return str(e)
        finally:
            ftp.close()

    def test_a_user_who_is_not_an_administrator_hears_a_wrong_password(self):
        right, wrong = self.raw("alice", PASSWORD), self.raw("alice", "wrong")
        self.assertTrue(right.startswith(b"HTTP/1.1 401 UNAUTHORIZED\r\n"), right)
        self.assertEqual(right, wrong)
        self.assertEqual(self.raw("nobody-here", "wrong"), wrong)
        self.assertIn(b"Unknown user name or bad password.", wrong)
        self.assertNotIn(b"Complete", right)
        r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-u", "%s:%s" % (ADMIN, ADMIN_PASSWORD),
                            "http://127.0.0.1:%d/users/" % self.admin_port], capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, "200"), r.stderr)
        self.assertIn("Logon failed for 'alice', not an administrator", self.inst.log())

    def test_local_guessing_locks_the_account_not_the_address(self):
        for _ in range(4):
            self.assertTrue(self.raw("carol", "guess").startswith(b"HTTP/1.1 401 UNAUTHORIZED\r\n"))
        # The account is locked on every access point, the right password included ...
        self.assertIn(b"Your account is locked", self.raw("carol", PASSWORD))
        self.assertEqual(self.ftp_login("carol", PASSWORD), "530 Your account is locked")
        # ... while the machine's own address is not banned.
        self.assertTrue(self.ftp_login("alice", PASSWORD).startswith("230"))
        self.assertNotIn("Banning address 127.0.0.1", self.inst.log())


class Busy(unittest.TestCase):
    """Past its bound of waiting password checks the server answers "try later" on each protocol, while the
    checks already waiting are served in turn. The server runs on one core: one check at a time, 64 waiting."""
    FILLERS = 80
    SLOW_ITERATIONS = 3000000

    @classmethod
    def setUpClass(cls):
        inst = cls.inst = Instance()
        cls.ports = {"Plain FTP": free_port(), "HTTP": free_port(), "Administrative": free_port(),
                     "Secure FTP": free_port()}
        records = [user(inst, "slow", pbkdf2_verifier(PASSWORD, cls.SLOW_ITERATIONS))]
        records += [user(inst, "q%d" % i, password_digest(PASSWORD)) for i in range(cls.FILLERS)]
        records += [user(inst, "probe", password_digest(PASSWORD)), user(inst, ADMIN, password_digest(ADMIN_PASSWORD))]
        inst.write("Users.xml", items(records))
        names = [r["Name"] for r in records]
        inst.grant(inst.files, [(n, 3) for n in names])
        inst.write("UserGroups.xml", items([{"Name": "Everyone", "UserNames": names},
                                            {"Name": "Administrators", "UserNames": [ADMIN]}]))
        inst.write("WexaFtpSettings.xml", settings())
        certificates = os.path.join(inst.folder, "Certificates")
        os.makedirs(certificates, exist_ok=True)
        subprocess.run(["openssl", "genrsa", "-out", os.path.join(certificates, "host.key"), "2048"], check=True,
                       capture_output=True)
        points = [{"Name": "%s:%d" % (t, p), "Type": t, "IpAddress": "127.0.0.1", "Port": p}
                  for t, p in cls.ports.items()]
        points[-1]["CertificateFileName"] = "host.key"
        inst.write("AccessPoints.xml", items(points))
        inst.hold_service_lock()
        inst.proc = subprocess.Popen(["taskset", "-c", "0", SERVER, inst.server_id], env=inst.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for port in cls.ports.values():
            assert inst.wait_port(port, 60), inst.log()

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.inst.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def logon(self, name, results):
        """Sends USER and PASS and keeps the reply's line."""
        try:
            with socket.create_connection(("127.0.0.1", self.ports["Plain FTP"]), timeout=300) as s:
                f = s.makefile("rb")
                f.readline()
                s.sendall(("USER %s\r\n" % name).encode())
                f.readline()
                s.sendall(("PASS %s\r\n" % PASSWORD).encode())
                results[name] = f.readline().decode().strip()
        except OSError as e:
            results[name] = "error %s" % e

    def test_a_full_queue_answers_try_later(self):
        results = {}
        cpu = self.cpu_seconds()
        slow = threading.Thread(target=self.logon, args=("slow", results))
        slow.start()
        # The slow check holds the only thread of the pool.
        self.assertTrue(wait_for(lambda: self.cpu_seconds() > cpu + 0.5, 60))
        fillers = [threading.Thread(target=self.logon, args=("q%d" % i, results)) for i in range(self.FILLERS)]
        for t in fillers:
            t.start()
        self.assertTrue(wait_for(lambda: any(v.startswith("421") for v in list(results.values())), 120), results)
        # The queue is full: each protocol says so at once.
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ports["Plain FTP"], timeout=30)
        with self.assertRaises(ftplib.error_temp) as err:
            ftp.login("probe", PASSWORD)
        self.assertEqual(str(err.exception), "421 Too many logons are waiting, try again later")
        ftp.close()
        for protocol, name, password in (("HTTP", "probe", PASSWORD), ("Administrative", ADMIN, ADMIN_PASSWORD)):
            r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                                "%s:%s" % (name, password), "http://127.0.0.1:%d/users/" % self.ports[protocol]],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual((r.returncode, r.stdout), (0, "503"), (protocol, r.stderr))
        if paramiko:
            t = paramiko.Transport(("127.0.0.1", self.ports["Secure FTP"]))
            t.banner_timeout = t.auth_timeout = 60
            try:
                t.start_client(timeout=60)
                with self.assertRaises(paramiko.SSHException):
                    t.auth_password("probe", PASSWORD)
                self.assertFalse(t.is_authenticated())
            finally:
                t.close()
        # What waited is served in its turn.
        slow.join(300)
        for t in fillers:
            t.join(300)
        self.assertEqual(results["slow"], "230 You have logged in")
        served = [v for v in results.values() if v.startswith("230")]
        refused = [v for v in results.values() if v.startswith("421")]
        self.assertEqual(len(served) + len(refused), self.FILLERS + 1, results)
        self.assertGreaterEqual(len(served), 64, results)
        # And logons go on once the queue has room.
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ports["Plain FTP"], timeout=30)
        self.assertTrue(ftp.login("probe", PASSWORD).startswith("230"))
        ftp.quit()


if __name__ == "__main__":
    unittest.main()
