"""An instance with an administrative access point, and requests to it."""
import base64
import os
import socket
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
from wexa_instance import Instance, free_port, items, password_digest, read_http_reply  # noqa: E402,F401

ADMIN, ADMIN_PASSWORD = "boss", "b0ss-pw"


def well_formed(body):
    """xmllint's verdict on a reply body."""
    proc = subprocess.run(["xmllint", "--noout", "-"], input=body, capture_output=True, timeout=30)
    return proc.returncode == 0


class AdminInstanceTest(unittest.TestCase):
    """Starts one instance per test with users "boss" (an administrator) and "alice"."""

    extra_points = []  # (record dict) access points besides the administrative one

    def setUp(self):
        self.inst = Instance()
        self.port = free_port()
        points = [{"Name": "Administrative:%d" % self.port, "Type": "Administrative",
                   "IpAddress": "127.0.0.1", "Port": self.port}] + list(self.extra_points)
        self.inst.write("AccessPoints.xml", items(points))
        self.inst.add_users([(ADMIN, ADMIN_PASSWORD), ("alice", "alice-pw")], admins=[ADMIN])
        self.prepare()
        self.inst.hold_service_lock()
        self.inst.start()
        self.assertTrue(self.inst.wait_port(self.port), self.inst.log())

    def prepare(self):
        """Hook: more files before the start."""

    def tearDown(self):
        self.inst.close()

    def request(self, method, path, body=None, credentials=(ADMIN, ADMIN_PASSWORD)):
        """One request over a plain socket: (status line, headers text, body bytes)."""
        if isinstance(body, str):
            body = body.encode()
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, path)
        if credentials:
            token = base64.b64encode(("%s:%s" % credentials).encode()).decode()
            head += "Authorization: Basic %s\r\n" % token
        if body is not None:
            head += "Content-Length: %d\r\n" % len(body)
        data = (head + "\r\n").encode() + (body or b"")
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(data)
            status, headers, rest = read_http_reply(s)
        return status, "\r\n".join(headers), rest

    def check(self, method, path, status, body=None, reply=None):
        """Asserts the status line (after "HTTP/1.1 ") and, when given, the exact reply body."""
        line, _, got = self.request(method, path, body)
        self.assertEqual(line, "HTTP/1.1 " + status, (method, path, got))
        if reply is not None:
            self.assertEqual(got.decode(), reply, (method, path))
        return got

    def resources(self, path):
        body = self.check("GET", path, "200 OK")
        self.assertTrue(well_formed(body), body)
        root = ET.fromstring(body)
        self.assertEqual(root.tag, "Response")
        return root.findall("Resource")

    def user(self, name):
        found = self.resources("/users/" + name)
        self.assertEqual(len(found), 1)
        return found[0]
