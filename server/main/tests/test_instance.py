"""The instance program: usage, start-up from prepared files, stopping."""
import ftplib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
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

    def test_unusable_runtime_folder_is_an_error(self):
        inst = Instance()
        try:
            shared = tempfile.mkdtemp(prefix="wexa-rt-", dir="/tmp")
            os.chmod(shared, 0o755)
            env = dict(inst.env, WEXAFTP_RUNTIME_DIR=shared)
            proc = subprocess.run([wexa_instance.SERVER, "1"], env=env, capture_output=True, timeout=30)
            self.assertEqual(proc.returncode, 2)
            self.assertIn(b"runtime folder", proc.stderr)
            os.rmdir(shared)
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


class TlsAccessPointTest(unittest.TestCase):
    def test_key_material_only_while_running(self):
        inst = Instance()
        try:
            certs = os.path.join(inst.folder, "Certificates")
            os.makedirs(certs)
            key, crt = os.path.join(inst.root, "k.pem"), os.path.join(inst.root, "c.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                            "-subj", "/CN=localhost", "-keyout", key, "-out", crt],
                           check=True, capture_output=True)
            with open(os.path.join(certs, "site.pem"), "w") as f:
                f.write(open(key).read() + open(crt).read())
            port = free_port()
            inst.write("AccessPoints.xml", wexa_instance.items([{
                "Name": "Explicit FTPS:%d" % port, "Type": "Explicit FTPS", "IpAddress": "127.0.0.1",
                "Port": port, "CertificateFileName": "site.pem"}]))
            inst.add_users([("alice", "secret")])
            with open(os.path.join(inst.files, "a.txt"), "w") as f:
                f.write("tls data\n")
            inst.hold_service_lock()
            inst.start()
            self.assertTrue(inst.wait_port(port), inst.log())
            temp = os.path.join(certs, "Temp")
            keyfile = os.path.join(temp, "site.pem.privkey.tmp")
            self.assertEqual(os.stat(keyfile).st_mode & 0o777, 0o600)
            self.assertEqual(os.stat(temp).st_mode & 0o777, 0o700)
            got = subprocess.run(["curl", "-s", "--ssl-reqd", "-k", "-u", "alice:secret",
                                  "ftp://127.0.0.1:%d/a.txt" % port], capture_output=True, timeout=60)
            self.assertEqual(got.stdout, b"tls data\n", got.stderr)
            self.assertEqual(inst.stop(), 0)
            self.assertEqual([n for n in os.listdir(temp) if n.endswith(".tmp")], [])
        finally:
            inst.close()


class SftpAccessPointTest(unittest.TestCase):
    @unittest.skipUnless(shutil.which("sftp"), "OpenSSH's sftp client is not installed")
    def test_sftp_through_the_policy_handler(self):
        inst = Instance()
        try:
            certs = os.path.join(inst.folder, "Certificates")
            os.makedirs(certs)
            subprocess.run(["openssl", "genrsa", "-traditional", "-out", os.path.join(certs, "host.pem"), "2048"],
                           check=True, capture_output=True)
            port = free_port()
            inst.write("AccessPoints.xml", wexa_instance.items([{
                "Name": "Secure FTP:%d" % port, "Type": "Secure FTP", "IpAddress": "127.0.0.1",
                "Port": port, "CertificateFileName": "host.pem"}]))
            inst.add_users([("alice", "secret")])
            with open(os.path.join(inst.files, "x.txt"), "w") as f:
                f.write("sftp works\n")
            inst.hold_service_lock()
            inst.start()
            self.assertTrue(inst.wait_port(port), inst.log())
            askpass = os.path.join(inst.root, "askpass.sh")
            with open(askpass, "w") as f:
                f.write("#!/bin/sh\necho secret\n")
            os.chmod(askpass, 0o700)
            target = os.path.join(inst.root, "x.out")
            env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY="none")
            # The server speaks the older algorithms it was made with; the client enables them.
            got = subprocess.run(["setsid", "-w", "sftp", "-P", str(port), "-oHostKeyAlgorithms=+ssh-rsa",
                                  "-oKexAlgorithms=+diffie-hellman-group14-sha1", "-oCiphers=+aes128-cbc",
                                  "-oMACs=+hmac-sha1", "-oStrictHostKeyChecking=no",
                                  "-oUserKnownHostsFile=/dev/null", "-oNumberOfPasswordPrompts=1",
                                  "alice@127.0.0.1:x.txt", target],
                                 capture_output=True, timeout=120, env=env, stdin=subprocess.DEVNULL)
            self.assertEqual(got.returncode, 0, got.stderr)
            with open(target) as f:
                self.assertEqual(f.read(), "sftp works\n")
            self.assertIn("User alice logged in", inst.log())
        finally:
            inst.close()


if __name__ == "__main__":
    unittest.main()
