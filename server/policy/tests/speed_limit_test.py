"""A user's speed limit of 20 KB/s on a real instance, as stock clients see it
over FTP, HTTP and SFTP, both ways: the data flows steadily, so no second
passes without data and none carries more than twice the limit, and the
transfer ends as its last bytes go."""
import ftplib
import hashlib
import http.client
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest
import base64

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "support"))
from wexa_instance import Instance, free_port, items, password_digest  # noqa: E402

try:
    import paramiko
except ImportError:  # Debian's package under another interpreter
    sys.path.append("/usr/lib/python3/dist-packages")
    import paramiko

import warnings  # noqa: E402

warnings.filterwarnings("ignore", module="paramiko")

USER, PASSWORD = "alice", "slow-pw"
LIMIT = 20480  # bytes per second, both ways
SIZE = 120 * 1024  # about six seconds at the limit


class LimitedInstance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        inst = cls.inst = Instance()
        inst.write("Users.xml", items([{"Name": USER, "Password": password_digest(PASSWORD),
                                        "HomeDirectory": inst.files, "AccountType": "Built-in", "IsEnabled": 1,
                                        "Restriction": {"MaxDownloadSpeed": LIMIT, "MaxUploadSpeed": LIMIT}}]))
        inst.write("UserGroups.xml", items([{"Name": "Everyone", "UserNames": [USER]},
                                            {"Name": "Administrators", "UserNames": []}]))
        inst.write("Acls.xml", items([{"Name": inst.files + "/", "InheritParent": 0,
                                       "Owner": {"IsGroup": 0, "Name": USER},
                                       "Entries": {"Name": USER, "Access": 3}}]))
        cls.ftp_port, cls.http_port, cls.sftp_port = free_port(), free_port(), free_port()
        inst.write("AccessPoints.xml", items([
            {"Name": "Plain FTP:%d" % cls.ftp_port, "Type": "Plain FTP", "IpAddress": "127.0.0.1",
             "Port": cls.ftp_port},
            {"Name": "HTTP:%d" % cls.http_port, "Type": "HTTP", "IpAddress": "127.0.0.1", "Port": cls.http_port,
             "HttpSettings": {"AllowDirectoryListing": 1, "Icons": 0, "AllowFileUploads": 1,
                              "AllowCompression": 0}},
            {"Name": "Secure FTP:%d" % cls.sftp_port, "Type": "Secure FTP", "IpAddress": "127.0.0.1",
             "Port": cls.sftp_port, "CertificateFileName": "host.key"},
        ]))
        certificates = os.path.join(inst.folder, "Certificates")
        os.makedirs(certificates)
        subprocess.run(["openssl", "genrsa", "-out", os.path.join(certificates, "host.key"), "2048"],
                       check=True, capture_output=True)
        cls.data = os.urandom(SIZE)
        with open(os.path.join(inst.files, "big.bin"), "wb") as f:
            f.write(cls.data)
        cls.local = os.path.join(inst.root, "local.bin")
        with open(cls.local, "wb") as f:
            f.write(cls.data)
        inst.hold_service_lock()
        inst.start()
        for port in (cls.ftp_port, cls.http_port, cls.sftp_port):
            if not inst.wait_port(port, 20):
                inst.close()
                raise RuntimeError("instance did not listen")

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def assertSteady(self, arrivals, what):
        """arrivals: (time, bytes) pairs as the client or the disk saw them."""
        arrivals = [(t, n) for t, n in arrivals if n > 0]
        self.assertTrue(arrivals, what)
        start = arrivals[0][0]
        seconds = [0] * (int(arrivals[-1][0] - start) + 1)
        for t, n in arrivals:
            seconds[int(t - start)] += n
        self.assertEqual(sum(seconds), SIZE, what)
        # Six seconds' worth at the limit: not much sooner, as one burst.
        self.assertGreaterEqual(len(seconds), 4, "%s: %s" % (what, seconds))
        self.assertNotIn(0, seconds, "%s: a second without data: %s" % (what, seconds))
        self.assertLessEqual(max(seconds), 2 * LIMIT, "%s: a burst: %s" % (what, seconds))

    def growth_of(self, path, proc):
        """Samples the size of path while proc runs: (time, growth) pairs."""
        arrivals, last = [], 0
        deadline = time.time() + 120
        while time.time() < deadline:
            done = proc.poll() is not None
            size = os.path.getsize(path) if os.path.exists(path) else 0
            if size != last:
                arrivals.append((time.time(), size - last))
                last = size
            if done:
                break
            time.sleep(0.05)
        return arrivals

    def fresh(self, name):
        path = os.path.join(self.inst.files, name)
        if os.path.exists(path):
            os.unlink(path)
        return path

    def check_upload(self, argv, name, env=None):
        target = self.fresh(name)
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                stdin=subprocess.DEVNULL)
        arrivals = self.growth_of(target, proc)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        with open(target, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(self.data).digest())
        self.assertSteady(arrivals, " ".join(argv[:1]) + " upload")
        return out


class Ftp(LimitedInstance):
    def test_retr_comes_steadily_and_ends_with_its_data(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ftp_port, timeout=30)
        ftp.login(USER, PASSWORD)
        self.addCleanup(ftp.close)
        ftp.voidcmd("TYPE I")
        conn = ftp.transfercmd("RETR big.bin")
        arrivals, got = [], bytearray()
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            arrivals.append((time.time(), len(chunk)))
            got += chunk
        conn.close()
        self.assertTrue(ftp.voidresp().startswith("226"))
        # The 226 follows the data instead of waiting for a limit it no longer needs.
        self.assertLess(time.time() - arrivals[-1][0], 5)
        self.assertEqual(bytes(got), self.data)
        self.assertSteady(arrivals, "RETR")

    def test_stor_is_taken_steadily(self):
        self.check_upload(["curl", "-sS", "-T", self.local,
                           "ftp://%s:%s@127.0.0.1:%d/up-ftp.bin" % (USER, PASSWORD, self.ftp_port)], "up-ftp.bin")


class Http(LimitedInstance):
    def test_get_comes_steadily(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=30)
        self.addCleanup(conn.close)
        token = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        conn.request("GET", "/big.bin", headers={"Authorization": "Basic " + token})
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        arrivals, got = [], bytearray()
        while True:
            chunk = resp.read1(65536)
            if not chunk:
                break
            arrivals.append((time.time(), len(chunk)))
            got += chunk
        self.assertEqual(bytes(got), self.data)
        self.assertSteady(arrivals, "GET")

    def test_form_upload_is_taken_steadily(self):
        out = self.check_upload(["curl", "-sS", "-u", "%s:%s" % (USER, PASSWORD), "-F", "file=@%s;filename=up-http.bin"
                                 % self.local, "-w", "\n%{http_code}",
                                 "http://127.0.0.1:%d/UploadFile" % self.http_port], "up-http.bin")
        self.assertTrue(out.endswith(b"\n200"), out[-200:])


class Sftp(LimitedInstance):
    def test_read_comes_steadily(self):
        t = paramiko.Transport(("127.0.0.1", self.sftp_port))
        t.banner_timeout = t.auth_timeout = 20
        t.connect(username=USER, password=PASSWORD)
        self.addCleanup(t.close)
        sftp = paramiko.SFTPClient.from_transport(t)
        arrivals, got = [], bytearray()
        with sftp.open("big.bin", "rb") as f:
            while True:
                chunk = f.read(1024)
                if not chunk:
                    break
                arrivals.append((time.time(), len(chunk)))
                got += chunk
        self.assertEqual(bytes(got), self.data)
        self.assertSteady(arrivals, "SFTP read")

    def test_openssh_get_and_put(self):
        if not shutil.which("sftp"):
            self.skipTest("OpenSSH sftp client not installed")
        askpass = os.path.join(self.inst.root, "askpass")
        with open(askpass, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' '" + PASSWORD + "'\n")
        os.chmod(askpass, 0o700)
        env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force")
        env.pop("DISPLAY", None)

        def sftp(command):
            batch = os.path.join(self.inst.root, "batch")
            with open(batch, "w") as f:
                f.write(command + "\n")
            return ["sftp", "-oLogLevel=ERROR", "-oBatchMode=no", "-oNumberOfPasswordPrompts=1",
                    "-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null", "-b", batch,
                    "-P", str(self.sftp_port), USER + "@127.0.0.1"]

        self.check_upload(sftp("put %s up-sftp.bin" % self.local), "up-sftp.bin", env=env)
        # The client asks again for what a short answer left out.
        fetched = os.path.join(self.inst.root, "fetched.bin")
        r = subprocess.run(sftp("get big.bin %s" % fetched), env=env, capture_output=True, text=True, timeout=120,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(fetched, "rb") as f:
            self.assertEqual(f.read(), self.data)


if __name__ == "__main__":
    unittest.main()
