"""An instance with an administrative and a plain FTP access point, requests
to its administration interface, and readers of the status-event stream."""
import base64
import ftplib
import os
import socket
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
from wexa_instance import Instance, free_port, items, read_http_reply  # noqa: E402,F401

ADMIN = ("chief", "chief-pw")
USER = ("alice", "alice-pw")


class MonitoredInstance:
    def __init__(self):
        self.inst = Instance()
        self.admin_port, self.ftp_port = free_port(), free_port()
        self.inst.set_access_points([("Administrative", self.admin_port), ("Plain FTP", self.ftp_port)])
        self.inst.add_users([ADMIN, USER], admins=[ADMIN[0]])
        self.base = self.inst.files
        self.inst.write("WexaFtpSettings.xml", items([{"Name": "settings", "BaseDir": self.base}]))
        with open(os.path.join(self.base, "hello.txt"), "w") as f:
            f.write("hello")
        self.inst.hold_service_lock()
        self.inst.start()
        if not (self.inst.wait_port(self.admin_port) and self.inst.wait_port(self.ftp_port)):
            log = self.inst.log()
            self.inst.close()
            raise RuntimeError("instance did not start:\n" + log)

    def close(self):
        self.inst.close()

    def open_request(self, method, path, body=b"", credentials=ADMIN):
        """A connection with one request sent; the caller reads what follows."""
        token = base64.b64encode(("%s:%s" % credentials).encode()).decode()
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n" % (method, path, token)
        if body:
            head += "Content-Length: %d\r\n" % len(body)
        s = socket.create_connection(("127.0.0.1", self.admin_port), timeout=10)
        s.sendall(head.encode() + b"\r\n" + body)
        return s

    def request(self, method, path, body=b"", credentials=ADMIN):
        """(status line, body text) of one request."""
        if isinstance(body, str):
            body = body.encode()
        with self.open_request(method, path, body, credentials) as s:
            status, _, rest = read_http_reply(s)
            return (status or "")[len("HTTP/1.1 "):], rest.decode()

    def ftp_login(self, credentials=USER):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ftp_port, timeout=10)
        ftp.login(*credentials)
        return ftp

    def wait_for_log(self, text, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.inst.log():
                return True
            time.sleep(0.05)
        return False


class EventStream:
    """Status events of a monitoring connection: UTF-16LE texts ended by NUL."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.raw = b""

    def _next_message(self):
        for i in range(0, len(self.buffer) - 1, 2):
            if self.buffer[i] == 0 and self.buffer[i + 1] == 0:
                message, self.buffer = self.buffer[:i], self.buffer[i + 2:]
                return message.decode("utf-16-le")
        return None

    def next_event(self, timeout=10.0):
        """The next event as a dict of its fields; None when none came in time."""
        deadline = time.time() + timeout
        while True:
            text = self._next_message()
            if text is not None:
                root = ET.fromstring(text)
                return {child.tag: child.text or "" for child in root}
            remaining = deadline - time.time()
            if remaining <= 0:
                return None
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.raw += chunk
            self.buffer += chunk

    def wait_for(self, predicate, timeout=10.0):
        """Events up to and including the first that matches; None at the end."""
        deadline = time.time() + timeout
        seen = []
        while True:
            event = self.next_event(max(0.0, deadline - time.time()))
            if event is None:
                return None, seen
            seen.append(event)
            if predicate(event):
                return event, seen

    def send_event(self, fields):
        root = ET.Element("Root")
        for name, value in fields.items():
            ET.SubElement(root, name).text = str(value)
        self.sock.sendall(ET.tostring(root, encoding="unicode").encode("utf-16-le") + b"\0\0")
