"""The administration server and the access-point domain, against a real instance."""
import base64
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
from wexa_instance import Instance, free_port, read_http_reply as read_reply  # noqa: E402


def request(port, method, path, body=b"", auth=("admin", "pw"), headers=None, raw=None):
    """One request on a fresh connection; returns (status line, header lines, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        if raw is None:
            lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1:%d" % port]
            if auth:
                token = base64.b64encode(("%s:%s" % auth).encode()).decode()
                lines.append("Authorization: Basic " + token)
            if body or method in ("PUT", "POST"):
                lines.append("Content-Length: %d" % len(body))
            lines += list(headers or [])
            raw = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
        s.sendall(raw)
        return read_reply(s)


def greets(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
            return s.recv(100).startswith(b"220")
    except OSError:
        return False


class AdminServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = Instance()
        cls.admin_port = free_port()
        cls.ftp_port = free_port()
        cls.inst.set_access_points([("Administrative", cls.admin_port), ("Plain FTP", cls.ftp_port)])
        cls.inst.add_users([("admin", "pw"), ("bob", "pw2")], admins=["admin"])
        cls.inst.hold_service_lock()
        cls.inst.start()
        assert cls.inst.wait_port(cls.admin_port), cls.inst.log()

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def test_authentication(self):
        status, headers, body = request(self.admin_port, "GET", "/accesspoints/", auth=None)
        self.assertEqual(status, "HTTP/1.1 401 UNAUTHORIZED")
        self.assertEqual(headers[0], 'WWW-Authenticate: Basic realm="Server Administration"')
        self.assertEqual(request(self.admin_port, "GET", "/accesspoints/", auth=("admin", "wrong"))[0],
                         "HTTP/1.1 401 UNAUTHORIZED")
        # A correct logon that is not an administrator.
        self.assertEqual(request(self.admin_port, "GET", "/accesspoints/", auth=("bob", "pw2"))[0],
                         "HTTP/1.1 401 UNAUTHORIZED")

    def test_success_reply_layout(self):
        status, headers, body = request(self.admin_port, "GET", "/accesspoints/")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers[:2], ["Expires: Mon Jan  1 01:01:01 2007", "Content-Type: text/plain"])
        self.assertTrue(body.startswith(b"<Response><Resource>"), body[:100])
        self.assertTrue(body.endswith(b"</Response>"))
        lint = subprocess.run(["xmllint", "--noout", "-"], input=body, capture_output=True)
        self.assertEqual(lint.returncode, 0, lint.stderr)
        self.assertIn(b"<Status>Running</Status>", body)

    def test_refusals(self):
        cases = [
            ("HEAD", "/users/", b"", "HTTP/1.1 400 Bad request", b"HEAD method is not supported"),
            ("PUT", "/accesspoints/x", b"", "HTTP/1.1 400 Bad request", None),
            ("PUT", "/accesspoints/x", b"<Resource><Name>", "HTTP/1.1 400 Bad request", None),
            ("DELETE", "/", b"", "HTTP/1.1 400 Bad request", b"Deleting is not supported for this resource"),
            ("GET", "/accesspoints/nothing", b"", "HTTP/1.1 404 Not found",
             b"Resource '/accesspoints/nothing' not found"),
            ("POST", "/accesspoints/?action=dance", b"", "HTTP/1.1 400 Bad request", b"Action is not supported"),
            ("GET", "relative", b"", "HTTP/1.1 400 Bad request", None),
        ]
        for method, path, body, status, text in cases:
            got_status, _, got_body = request(self.admin_port, method, path, body)
            self.assertEqual(got_status, status, (method, path))
            if text is not None:
                self.assertEqual(got_body, text, (method, path))
        self.assertIn("Plain FTP:%d" % self.ftp_port, self.inst.read("AccessPoints.xml"))

    def test_cross_origin_change_refused(self):
        status, _, _ = request(self.admin_port, "POST", "/accesspoints/?action=start",
                               headers=["Origin: http://evil.example"])
        self.assertEqual(status, "HTTP/1.1 403 Forbidden")
        status, _, _ = request(self.admin_port, "POST", "/accesspoints/Plain%%20FTP:%d?action=start" % self.ftp_port,
                               headers=["Origin: http://127.0.0.1:%d" % self.admin_port])
        self.assertEqual(status, "HTTP/1.1 200 OK")

    def test_pipelined_requests_and_head_cap(self):
        token = base64.b64encode(b"admin:pw").decode()
        one = ("GET /accesspoints/ HTTP/1.1\r\nAuthorization: Basic %s\r\n\r\n" % token).encode()
        with socket.create_connection(("127.0.0.1", self.admin_port), timeout=20) as s:
            s.sendall(one + one)
            self.assertEqual(read_reply(s)[0], "HTTP/1.1 200 OK")
            self.assertEqual(read_reply(s)[0], "HTTP/1.1 200 OK")
        huge = b"GET / HTTP/1.1\r\nX-Filler: " + b"a" * 70000 + b"\r\n\r\n"
        status, _, _ = request(self.admin_port, None, None, raw=huge)
        self.assertEqual(status, "HTTP/1.1 431 Request Header Fields Too Large")

    def test_access_point_lifecycle(self):
        port = free_port()
        name = "Plain FTP:%d" % port
        body = ("<Resource><Name>%s</Name><Type>Plain FTP</Type><IpAddress>127.0.0.1</IpAddress>"
                "<Port>%d</Port></Resource>" % (name, port)).encode()
        status, _, text = request(self.admin_port, "PUT", "/accesspoints/" + name.replace(" ", "%20"), body)
        self.assertEqual(status, "HTTP/1.1 200 OK", text)
        deadline = time.time() + 1.0
        while not greets(port) and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(greets(port))
        self.assertIn(name, self.inst.read("AccessPoints.xml"))

        quoted = name.replace(" ", "%20")
        self.assertEqual(request(self.admin_port, "POST", "/accesspoints/%s?action=stop" % quoted)[0],
                         "HTTP/1.1 200 OK")
        self.assertFalse(greets(port))
        self.assertIn(b"<Status>Stopped</Status>", request(self.admin_port, "GET", "/accesspoints/" + quoted)[2])
        self.assertEqual(request(self.admin_port, "POST", "/accesspoints/%s?action=start" % quoted)[0],
                         "HTTP/1.1 200 OK")
        self.assertTrue(greets(port))

        # A port that is taken cannot be used.
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        try:
            bport = busy.getsockname()[1]
            conflict = body.replace(b"<Port>%d</Port>" % port, b"<Port>%d</Port>" % bport)
            status, _, _ = request(self.admin_port, "PUT", "/accesspoints/Plain%%20FTP:%d" % bport, conflict)
            self.assertEqual(status, "HTTP/1.1 409 Resource conflict")
        finally:
            busy.close()

        self.assertEqual(request(self.admin_port, "DELETE", "/accesspoints/" + quoted)[0], "HTTP/1.1 200 OK")
        self.assertNotIn(name, self.inst.read("AccessPoints.xml"))
        self.assertFalse(greets(port))

    def test_last_administrative_access_point_stays(self):
        status, _, text = request(self.admin_port, "DELETE", "/accesspoints/Administrative:%d" % self.admin_port)
        self.assertEqual(status, "HTTP/1.1 400 Bad request")
        self.assertEqual(text, b"Can't remove the last administrative access point")
        self.assertEqual(request(self.admin_port, "GET", "/accesspoints/")[0], "HTTP/1.1 200 OK")


if __name__ == "__main__":
    unittest.main()
