"""Shared pieces of the FTP interoperability scripts: the test server process,
a temporary root folder, a self-signed certificate and a raw control client."""
import ftplib
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

warnings.simplefilter("ignore", ResourceWarning)

USER = "test"
PASSWORD = "secret word"


def server_binary():
    bin_dir = os.environ.get("WEXA_BIN_DIR")
    if not bin_dir:
        sys.exit("WEXA_BIN_DIR is not set")
    return os.path.join(bin_dir, "FtpTestServer")


def make_certificate(folder):
    cert = os.path.join(folder, "server.cert.pem")
    key = os.path.join(folder, "server.key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-days", "2", "-keyout", key, "-out", cert], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class TestServer:
    """FtpTestServer serving a temporary folder on an ephemeral port."""

    def __init__(self, mode="plain"):
        self.work = tempfile.mkdtemp(prefix="wexaftp-test-")
        self.root = os.path.join(self.work, "root")
        os.mkdir(self.root)
        env = dict(os.environ)
        for var in ("WEXAFTP_COMMON_APPDATA", "WEXAFTP_USER_APPDATA", "WEXAFTP_RUNTIME_DIR", "WEXAFTP_CONFIG_DIR"):
            path = os.path.join(self.work, var.lower())
            os.mkdir(path)
            env[var] = path
        env["TZ"] = "UTC"
        args = [server_binary(), "--root", self.root, "--user", USER, "--pass", PASSWORD, "--mode", mode]
        self.cert = self.key = None
        if mode != "plain":
            self.cert, self.key = make_certificate(self.work)
            args += ["--cert", self.cert, "--key", self.key]
        if os.environ.get("FTP_TEST_VERBOSE"):
            args.append("--verbose")
        self.log = open(os.path.join(self.work, "server.log"), "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, env=env)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise RuntimeError("test server did not start: %r" % line)
        self.port = int(line.split()[1])

    def path(self, *names):
        return os.path.join(self.root, *names)

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        if os.environ.get("FTP_TEST_KEEP"):
            print("kept", self.work, file=sys.stderr)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class RawControl:
    """A control connection that reads replies line by line."""

    def __init__(self, port, host="127.0.0.1", timeout=20):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def wrap(self, ctx=None):
        self.sock = (ctx or client_context()).wrap_socket(self.sock)

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed; buffered %r" % self.buf)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("utf-8")

    def reply(self):
        """A whole reply as a list of lines (multi-line aware)."""
        first = self.line()
        lines = [first.rstrip("\r")]
        if len(first) >= 4 and first[3] == "-":
            code = first[:3]
            while True:
                nxt = self.line().rstrip("\r")
                lines.append(nxt)
                if nxt.startswith(code + " "):
                    break
        return lines

    def cmd(self, text):
        self.send(text + "\r\n")
        return self.reply()

    def closed(self, timeout=5):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except (ConnectionResetError, ssl.SSLError):
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


class ServerTestCase(unittest.TestCase):
    mode = "plain"

    @classmethod
    def setUpClass(cls):
        cls.server = TestServer(cls.mode)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def ftp(self):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.server.port, timeout=30)
        f.login(USER, PASSWORD)
        return f

    def raw(self, login=True):
        c = RawControl(self.server.port)
        self.assertEqual(c.reply(), ["220 Welcome to the Wexa FTP server"])
        if login:
            self.assertEqual(c.cmd("USER " + USER)[0], "331 Hello test, please provide a password")
            self.assertEqual(c.cmd("PASS " + PASSWORD), ["230 You have logged in"])
        return c

    def write_file(self, name, data):
        with open(self.server.path(name), "wb") as f:
            f.write(data)

    def read_file(self, name):
        with open(self.server.path(name), "rb") as f:
            return f.read()


def big_random(size=20 * 1024 * 1024):
    return os.urandom(size)


def wait_until(predicate, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()
