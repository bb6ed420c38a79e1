"""The HTTP server of a real instance against malformed, hostile and slow clients (raw sockets, curl,
http.client)."""
import base64
import http.client
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "support"))
from wexa_instance import Instance, free_port, items, password_digest, read_http_reply  # noqa: E402


def basic(text):
    return "Basic " + base64.b64encode(text.encode()).decode()


ALICE = basic("alice:secret")
HEAD_TIMEOUT_MS = 1500
IDLE_TIMEOUT_MS = 1500


class HostileHttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        inst = cls.inst = Instance()
        cls.port = free_port()
        users = [{"Name": name, "Password": password_digest(pw), "HomeDirectory": inst.files,
                  "AccountType": "Built-in", "IsEnabled": 1, "MaxDiskUsage": quota}
                 for name, pw, quota in (("alice", "secret", 1500), ("carol", "pw", 10 ** 12), ("dave", "pw", 10 ** 12))]
        inst.write("Users.xml", items(users))
        inst.write("UserGroups.xml", items([{"Name": "Everyone", "UserNames": ["alice", "carol", "dave"]},
                                            {"Name": "Administrators", "UserNames": []}]))
        # alice owns the folder, so what she stores counts against her quota.
        inst.write("Acls.xml", items([{"Name": inst.files + "/", "InheritParent": 0,
                                       "Owner": {"IsGroup": 0, "Name": "alice"},
                                       "GroupEntries": {"Name": "Everyone", "Access": 3}}]))
        inst.write("WexaFtpSettings.xml", items([{"AttackProtection": {
            "InvalidLoginAttemptsToLockAccount": 3, "MinutesToLockAccount": 15,
            "InvalidLoginAttemptsToBanIp": 4294967295, "NumberOfConnectionsToBecomeFlooder": 4294967295}}]))
        inst.write("AccessPoints.xml", items([{
            "Name": "HTTP:%d" % cls.port, "Type": "HTTP", "IpAddress": "127.0.0.1", "Port": cls.port,
            "HttpSettings": {"AllowDirectoryListing": 1, "Icons": 0, "AllowFileUploads": 1, "AllowCompression": 0}}]))
        with open(os.path.join(inst.files, "hello.txt"), "wb") as f:
            f.write(b"hello world")
        inst.env["WEXAFTP_HTTP_HEAD_TIMEOUT_MS"] = str(HEAD_TIMEOUT_MS)
        inst.env["WEXAFTP_HTTP_IDLE_TIMEOUT_MS"] = str(IDLE_TIMEOUT_MS)
        inst.hold_service_lock()
        inst.start()
        assert inst.wait_port(cls.port), inst.log()

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def raw(self, data, timeout=10):
        """Sends raw bytes on a fresh connection; (status line, headers, body) of the reply."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(data)
            return read_http_reply(s)

    def curl(self, *args):
        return subprocess.run(["curl", "-s", "-S", "--max-time", "20"] + list(args), capture_output=True, timeout=30)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def upload(self, name, content, credentials=ALICE, close_part=True):
        boundary = "----wexa18"
        body = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode() + content
        if close_part:
            body += ("\r\n--%s--\r\n" % boundary).encode()
        head = ("POST /UploadFile HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nContent-Length: %d\r\n"
                "Content-Type: multipart/form-data; boundary=%s\r\n\r\n" % (credentials, len(body), boundary))
        return self.raw(head.encode() + body)

    def test_head_is_get_without_body(self):
        head = self.curl("-I", "-H", "Authorization: " + ALICE, self.url("/hello.txt"))
        self.assertEqual(head.returncode, 0, head.stderr)
        lines = head.stdout.decode().split("\r\n")
        self.assertEqual(lines[0], "HTTP/1.1 200 OK")
        self.assertIn("Content-Length: 11", lines)
        # http.client reads no body after HEAD: the next request on the connection must still line up.
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        for method, path, status, body in [("HEAD", "/hello.txt", 200, b""), ("GET", "/hello.txt", 200, b"hello world"),
                                           ("HEAD", "/", 200, b""), ("HEAD", "/missing.txt", 404, b""),
                                           ("GET", "/hello.txt", 200, b"hello world")]:
            conn.request(method, path, headers={"Authorization": ALICE})
            reply = conn.getresponse()
            self.assertEqual((reply.status, reply.read()), (status, body), (method, path))
            if reply.will_close:
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.close()
        # Other unknown methods keep their page.
        status, _, body = self.raw(b"PROPFIND / HTTP/1.1\r\nAuthorization: " + ALICE.encode() + b"\r\n\r\n")
        self.assertEqual(status, "HTTP/1.1 500 Internal Server Error")
        self.assertIn(b"Method PROPFIND is not implemented.", body)

    def test_bad_targets_and_lengths_are_400(self):
        auth = ("Authorization: %s\r\n" % ALICE).encode()
        cases = [
            ("not UTF-8", b"GET /%FF HTTP/1.1\r\n" + auth + b"\r\n"),
            ("overlong slash", b"GET /%C0%AF HTTP/1.1\r\n" + auth + b"\r\n"),
            ("NUL", b"GET /%00 HTTP/1.1\r\n" + auth + b"\r\n"),
            ("NUL before a climb", b"GET /hello.txt%00/../../x HTTP/1.1\r\n" + auth + b"\r\n"),
            ("two lengths on GET", b"GET / HTTP/1.1\r\n" + auth + b"Content-Length: 0\r\nContent-Length: 5\r\n\r\n"),
            ("two lengths on POST", b"POST /UploadFile HTTP/1.1\r\n" + auth +
             b"Content-Length: 4\r\nContent-Length: 40\r\n\r\nabcd"),
        ]
        for name, request in cases:
            with self.subTest(name):
                status, _, body = self.raw(request)
                self.assertEqual(status, "HTTP/1.1 400 Bad Request", body[:200])
        status, _, _ = self.raw(b"GET /hello.txt HTTP/1.1\r\n" + auth + b"Content-Length: 0\r\ncontent-length: 0\r\n\r\n")
        self.assertEqual(status, "HTTP/1.1 200 OK")  # the same length twice is one length

    def test_upload_cut_short_is_a_failure_and_keeps_what_came(self):
        status, _, body = self.upload("cut.bin", b"A" * 300, credentials=basic("carol:pw"), close_part=False)
        self.assertEqual(status, "HTTP/1.1 400 Bad Request")
        self.assertNotIn(b"File uploaded successfully", body)
        with open(os.path.join(self.inst.files, "cut.bin"), "rb") as f:
            self.assertEqual(f.read(), b"A" * 300)

    def test_upload_name_holding_nul_is_refused(self):
        status, _, body = self.upload("safe.txt\x00.cgi", b"payload", credentials=basic("carol:pw"))
        self.assertEqual(status, "HTTP/1.1 400 Bad Request", body[:300])
        self.assertFalse(os.path.exists(os.path.join(self.inst.files, "safe.txt")))

    def test_empty_upload_is_accounted(self):
        # alice may hold 1500 bytes: replacing 1000 bytes by nothing must give them back, every time.
        for round_ in range(3):
            status, _, body = self.upload("q.bin", b"x" * 1000)
            self.assertEqual(status, "HTTP/1.1 200 OK", (round_, body[:300]))
            status, _, body = self.upload("q.bin", b"")
            self.assertEqual(status, "HTTP/1.1 200 OK", (round_, body[:300]))
            self.assertEqual(os.path.getsize(os.path.join(self.inst.files, "q.bin")), 0)

    def test_slow_head_gets_408(self):
        # On a fresh connection, and on one whose next request drips in after a first answer.
        for first in (None, b"GET /hello.txt HTTP/1.1\r\nAuthorization: " + ALICE.encode() + b"\r\n\r\n"):
            with self.subTest(keep_alive=first is not None):
                self.slow_head(first)

    def slow_head(self, first):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            if first:
                s.sendall(first)
                self.assertEqual(read_http_reply(s)[0], "HTTP/1.1 200 OK")
                time.sleep(0.2)
            s.sendall(b"GET / HTTP/1.1\r\n")
            started = time.time()
            status = None
            s.settimeout(0.3)
            while time.time() - started < 8:
                try:
                    s.sendall(b"X-Drip: 1\r\n")
                except OSError:
                    break
                try:
                    data = s.recv(4096)
                except socket.timeout:
                    continue
                status = data.split(b"\r\n", 1)[0]
                break
            self.assertEqual(status, b"HTTP/1.1 408 Request Timeout")
            self.assertLess(time.time() - started, HEAD_TIMEOUT_MS / 1000 + 3)

    def test_idle_keep_alive_connection_closes(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"GET /hello.txt HTTP/1.1\r\nAuthorization: " + ALICE.encode() + b"\r\n\r\n")
            self.assertEqual(read_http_reply(s)[0], "HTTP/1.1 200 OK")
            started = time.time()
            self.assertEqual(s.recv(100), b"")  # closed by the server, no reply
            self.assertLess(time.time() - started, IDLE_TIMEOUT_MS / 1000 + 3)

    def test_peers_that_stop_reading_hold_up_no_other_client(self):
        big = os.path.join(self.inst.files, "stall.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(1 << 20) * 48)
        request = b"Authorization: " + basic("carol:pw").encode() + b"\r\n\r\n"
        stalled = []
        try:
            # More stalled downloads than the server has cores, each on a
            # keep-alive connection that has already been answered once.
            for _ in range((os.cpu_count() or 2) + 3):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                stalled.append(s)
                s.sendall(b"GET /hello.txt HTTP/1.1\r\n" + request)
                self.assertEqual(read_http_reply(s)[0], "HTTP/1.1 200 OK")
            time.sleep(0.2)
            for s in stalled:
                s.sendall(b"GET /stall.bin HTTP/1.1\r\n" + request)
            time.sleep(1)
            # One connection: its requests after the first wait where the
            # stalled ones did (each would wait half a second for a thread).
            started = time.time()
            r = self.curl("-u", "carol:pw", *[self.url("/hello.txt")] * 10)
            self.assertEqual((r.returncode, r.stdout), (0, b"hello world" * 10), r.stderr)
            self.assertLess(time.time() - started, 2.5)
        finally:
            for s in stalled:
                s.close()
            os.remove(big)

    def test_credential_without_colon_is_not_logged(self):
        status, _, _ = self.raw(b"GET / HTTP/1.1\r\nAuthorization: " + basic("alicesecret").encode() + b"\r\n\r\n")
        self.assertEqual(status, "HTTP/1.1 401 UNAUTHORIZED")
        time.sleep(0.3)
        self.assertNotIn("alicesecret", self.inst.log())

    def test_lockout_counts_every_letter_case(self):
        for name in ("dave", "Dave", "DAVE", "dAve"):
            status, _, _ = self.raw(("GET / HTTP/1.1\r\nAuthorization: %s\r\n\r\n" % basic(name + ":wrong")).encode())
            self.assertEqual(status, "HTTP/1.1 401 UNAUTHORIZED")
        status, _, body = self.raw(("GET / HTTP/1.1\r\nAuthorization: %s\r\n\r\n" % basic("dave:pw")).encode())
        self.assertEqual(status, "HTTP/1.1 401 UNAUTHORIZED")
        self.assertIn(b"Your account is locked", body)


if __name__ == "__main__":
    unittest.main()
