"""An access point paused and started again through the administration
interface, as an administrator does it with curl: while paused, a new FTP,
HTTP or SFTP connection gets nothing (no banner, no reply) while the sessions
it has go on; after "start" new connections are served again."""
import ftplib
import http.client
import io
import os
import socket
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import wexa_instance  # noqa: E402

try:
    import paramiko
except ImportError:  # Debian's package under another interpreter
    sys.path.append("/usr/lib/python3/dist-packages")
    import paramiko

import warnings  # noqa: E402

warnings.filterwarnings("ignore", module="paramiko")

ADDRESS = "127.0.0.2"  # not the loopback default: the access points name their own address


def new_connection_gets(port, timeout=5):
    """What a fresh TCP connection to the port hears first: None when it is
    refused, b"" when it is closed or says nothing within the time-out."""
    try:
        s = socket.create_connection((ADDRESS, port), timeout=timeout)
    except ConnectionRefusedError:
        return None
    with s:
        try:
            return s.recv(64)
        except socket.timeout:
            return b""


class AccessPointPause(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = wexa_instance.Instance()
        cls.inst.add_users([("admin", "pw"), ("alice", "alice-pw")], admins=["admin"])
        with open(os.path.join(cls.inst.files, "hello.txt"), "w") as f:
            f.write("hello\n")
        cls.admin_port, cls.ftp_port, cls.http_port, cls.sftp_port, cls.admin2_port = (
            wexa_instance.free_port() for _ in range(5))
        cls.names = {"ftp": "Plain FTP:%d" % cls.ftp_port, "http": "HTTP:%d" % cls.http_port,
                     "sftp": "Secure FTP:%d" % cls.sftp_port}
        records = [
            {"Name": "Administrative:%d" % cls.admin_port, "Type": "Administrative", "IpAddress": "127.0.0.1",
             "Port": cls.admin_port},
            {"Name": "Administrative:%d" % cls.admin2_port, "Type": "Administrative", "IpAddress": ADDRESS,
             "Port": cls.admin2_port},
            {"Name": cls.names["ftp"], "Type": "Plain FTP", "IpAddress": ADDRESS, "Port": cls.ftp_port},
            {"Name": cls.names["http"], "Type": "HTTP", "IpAddress": ADDRESS, "Port": cls.http_port},
            {"Name": cls.names["sftp"], "Type": "Secure FTP", "IpAddress": ADDRESS, "Port": cls.sftp_port,
             "CertificateFileName": "host.key"},
        ]
        cls.inst.write("AccessPoints.xml", wexa_instance.items(records))
        certificates = os.path.join(cls.inst.folder, "Certificates")
        os.makedirs(certificates, exist_ok=True)
        subprocess.run(["openssl", "genrsa", "-out", os.path.join(certificates, "host.key"), "2048"],
                       check=True, capture_output=True)
        cls.inst.hold_service_lock()
        cls.inst.start()
        deadline = time.time() + 30
        for port in (cls.ftp_port, cls.http_port, cls.sftp_port):
            while new_connection_gets(port, 1) is None and time.time() < deadline:
                time.sleep(0.05)
        if not cls.inst.wait_port(cls.admin_port, 20):
            cls.inst.close()
            raise RuntimeError("instance did not listen")

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def admin(self, name, action):
        url = "http://127.0.0.1:%d/accesspoints/%s?action=%s" % (self.admin_port, urllib.parse.quote(name), action)
        return subprocess.run(["curl", "-sS", "-f", "-u", "admin:pw", "-X", "POST", url], capture_output=True,
                              text=True, timeout=60)

    def status(self, name):
        url = "http://127.0.0.1:%d/accesspoints/%s" % (self.admin_port, urllib.parse.quote(name))
        r = subprocess.run(["curl", "-sS", "-f", "-u", "admin:pw", url], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.split("<Status>")[1].split("</Status>")[0]

    def curl_get(self, path="/hello.txt"):
        return subprocess.run(["curl", "-sS", "--max-time", "10", "-u", "alice:alice-pw",
                               "http://%s:%d%s" % (ADDRESS, self.http_port, path)],
                              capture_output=True, text=True, timeout=60)

    def sftp_session(self):
        t = paramiko.Transport((ADDRESS, self.sftp_port))
        t.banner_timeout = t.auth_timeout = 20
        t.connect(username="alice", password="alice-pw")
        self.addCleanup(t.close)
        return paramiko.SFTPClient.from_transport(t)

    def test_paused_points_take_no_new_connection_and_keep_their_sessions(self):
        ftp = ftplib.FTP()
        ftp.connect(ADDRESS, self.ftp_port, timeout=20)
        ftp.login("alice", "alice-pw")
        self.addCleanup(ftp.close)
        web = http.client.HTTPConnection(ADDRESS, self.http_port, timeout=20)
        self.addCleanup(web.close)
        auth = {"Authorization": "Basic YWxpY2U6YWxpY2UtcHc="}  # alice:alice-pw
        web.request("GET", "/hello.txt", headers=auth)
        self.assertEqual(web.getresponse().read(), b"hello\n")
        sftp = self.sftp_session()

        for kind in ("ftp", "http", "sftp"):
            r = self.admin(self.names[kind], "pause")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.status(self.names[kind]), "Paused")
        # New connections: nothing, at once and a moment later alike.
        for port in (self.ftp_port, self.http_port, self.sftp_port):
            with self.subTest(port=port):
                self.assertIn(new_connection_gets(port), (None, b""))
        r = self.curl_get()
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "")
        r = subprocess.run(["curl", "-sS", "--max-time", "10", "ftp://alice:alice-pw@%s:%d/hello.txt" %
                            (ADDRESS, self.ftp_port)], capture_output=True, text=True, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "")

        # The sessions made before go on.
        data = io.BytesIO()
        ftp.retrbinary("RETR hello.txt", data.write)
        self.assertEqual(data.getvalue(), b"hello\n")
        web.request("GET", "/hello.txt", headers=auth)
        self.assertEqual(web.getresponse().read(), b"hello\n")
        self.assertIn("hello.txt", sftp.listdir("/"))

        for kind in ("ftp", "http", "sftp"):
            r = self.admin(self.names[kind], "start")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.status(self.names[kind]), "Running")
        self.assertTrue(new_connection_gets(self.ftp_port).startswith(b"220"))
        r = self.curl_get()
        self.assertEqual((r.returncode, r.stdout), (0, "hello\n"), r.stderr)
        r = subprocess.run(["curl", "-sS", "--max-time", "10", "ftp://alice:alice-pw@%s:%d/hello.txt" %
                            (ADDRESS, self.ftp_port)], capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, "hello\n"), r.stderr)
        self.assertIn("hello.txt", self.sftp_session().listdir("/"))
        self.assertTrue(ftp.sendcmd("PWD").startswith("257"))  # the first session is still there

    def test_start_on_a_port_taken_meanwhile_is_refused_and_stays_paused(self):
        name = self.names["ftp"]
        self.assertEqual(self.admin(name, "pause").returncode, 0)
        self.addCleanup(self.admin, name, "start")
        squatter = socket.socket()
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind((ADDRESS, self.ftp_port))
        squatter.listen(1)
        try:
            r = self.admin(name, "start")
            self.assertEqual(r.returncode, 22, r.stderr)  # curl -f: an HTTP error status
            self.assertIn("409", r.stderr)
            self.assertEqual(self.status(name), "Paused")
        finally:
            squatter.close()
        r = self.admin(name, "start")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.status(name), "Running")
        self.assertTrue(new_connection_gets(self.ftp_port).startswith(b"220"))

    def test_a_paused_administration_point_stored_again_listens_again(self):
        # Stored unchanged, an administration access point keeps its server:
        # a paused one takes connections again, as its "Running" says.
        name = "Administrative:%d" % self.admin2_port
        self.assertEqual(self.admin(name, "pause").returncode, 0)
        self.addCleanup(self.admin, name, "start")
        self.assertIsNone(new_connection_gets(self.admin2_port))
        body = ("<Resource><Name>%s</Name><Type>Administrative</Type><IpAddress>%s</IpAddress>"
                "<Port>%d</Port></Resource>" % (name, ADDRESS, self.admin2_port))
        url = "http://127.0.0.1:%d/accesspoints/%s" % (self.admin_port, urllib.parse.quote(name))
        r = subprocess.run(["curl", "-sS", "-f", "-u", "admin:pw", "-X", "PUT", "--data-binary", body, url],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.status(name), "Running")
        r = subprocess.run(["curl", "-sS", "-f", "-u", "admin:pw",
                            "http://%s:%d/accesspoints/" % (ADDRESS, self.admin2_port)],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("<Status>Running</Status>", r.stdout)


if __name__ == "__main__":
    unittest.main()
