"""Runs a real WexaFtpServer instance in temporary folders for tests."""
import base64
import fcntl
import hashlib
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from xml.sax.saxutils import escape

BIN_DIR = os.environ.get("WEXA_BIN_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin")
SERVER = os.path.join(BIN_DIR, "WexaFtpServer")


# Ports handed out lately, shared by every test process of the machine: the
# kernel may give a port just closed to the next bind of another test, whose
# server would then answer this test's client.
_PORTS_FILE = os.path.join(tempfile.gettempdir(), "wexa-test-ports")
_PORT_HOLD_SECONDS = 900


def _test_port_band():
    # Below the kernel's ephemeral ports and the servers' default passive
    # ports just under them: between the draw and the server's bind, another
    # test's bind to port 0, an outgoing connection or a PASV listener could
    # otherwise take the port handed out.
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    top = min(20000, low - 2048)
    return (10000, top) if top > 11000 else None  # no room: the kernel draws


_TEST_PORTS = _test_port_band()
_random = random.SystemRandom()


def free_port():
    with open(_PORTS_FILE + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        now = time.time()
        recent = {}
        try:
            with open(_PORTS_FILE) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 2 and now - float(parts[1]) < _PORT_HOLD_SECONDS:
                        recent[int(parts[0])] = parts[1]
        except (OSError, ValueError):
            recent = {}
        port = None
        for _ in range(200 if _TEST_PORTS else 0):
            candidate = _random.randrange(*_TEST_PORTS)
            if candidate in recent:
                continue
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                try:
                    s.bind(("127.0.0.1", candidate))
                except OSError:
                    continue
            port = candidate
            break
        for _ in range(100 if port is None else 0):
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            if port not in recent:
                break
        recent[port] = "%.0f" % now
        with open(_PORTS_FILE + ".new", "w") as f:
            f.writelines("%d %s\n" % item for item in recent.items())
        os.replace(_PORTS_FILE + ".new", _PORTS_FILE)
        return port


def read_http_reply(sock):
    """(status line, header lines, body bytes) of one reply; (None, [], bytes so far) when the peer closes
    before the head is complete. Only this reply's bytes are taken from the socket, so a pipelined next
    reply that arrived with it stays there for the next call."""
    data = b""
    while b"\r\n\r\n" not in data:
        peek = sock.recv(65536, socket.MSG_PEEK)
        if not peek:
            return None, [], data
        end = (data + peek).find(b"\r\n\r\n")
        chunk = sock.recv(end + 4 - len(data) if end >= 0 else len(peek))
        if not chunk:
            return None, [], data
        data += chunk
    head = data[:-4]
    lines = head.decode().split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    rest = b""
    while len(rest) < length:
        chunk = sock.recv(min(65536, length - len(rest)))
        if not chunk:
            break
        rest += chunk
    return lines[0], lines[1:], rest


def password_digest(password):
    """The digest form of a password (an older file's "Password" text)."""
    digest = hashlib.sha512(password.encode("utf-16-le")).digest()
    return base64.b64encode(digest[:63]).decode()


def _libcrypt():
    import ctypes
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt_gensalt.restype = ctypes.c_char_p
    return lib


def password_verifier(password):
    """The stored form the server writes: yescrypt of the digest, as the
    system's crypt(3) makes it at its default cost."""
    lib = _libcrypt()
    setting = lib.crypt_gensalt(b"$y$", 0, os.urandom(16), 16)
    return lib.crypt(password_digest(password).encode(), setting).decode()


def pbkdf2_verifier(password, iterations=210000):
    """The stored form of older files: a PBKDF2 verifier of the digest (the
    first logon rewrites it into password_verifier's form)."""
    salt = os.urandom(16)
    hashed = hashlib.pbkdf2_hmac("sha512", password_digest(password).encode(), salt, iterations, 64)
    return "pbkdf2-sha512$%d$%s$%s" % (iterations, base64.b64encode(salt).decode(),
                                       base64.b64encode(hashed).decode())


def items(records):
    """XML of a record file: one Item per dict; list values repeat the element."""
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<Items>"]
    for record in records:
        out.append("  <Item>")
        for key, value in record.items():
            values = value if isinstance(value, list) else [value]
            for v in values:
                if isinstance(v, dict):
                    inner = "".join("<%s>%s</%s>" % (k, escape(str(x)), k) for k, x in v.items())
                    out.append("    <%s>%s</%s>" % (key, inner, key))
                else:
                    out.append("    <%s>%s</%s>" % (key, escape(str(v)), key))
        out.append("  </Item>")
    out.append("</Items>")
    return "\n".join(out) + "\n"


class Instance:
    """One instance: its data folder, runtime folder and process."""

    def __init__(self, server_id="1"):
        self.root = tempfile.mkdtemp(prefix="wexa-instance-")
        self.data = os.path.join(self.root, "data")
        self.runtime = os.path.join(self.root, "run")
        self.files = os.path.join(self.root, "files")
        os.makedirs(self.runtime, mode=0o700)
        os.chmod(self.runtime, 0o700)
        os.makedirs(self.files)
        self.server_id = server_id
        self.folder = os.path.join(self.data, "WexaFtp", "Server", server_id.replace(":", "-"))
        os.makedirs(self.folder)
        self.env = dict(os.environ)
        self.env.update({
            "WEXAFTP_COMMON_APPDATA": self.data,
            "WEXAFTP_RUNTIME_DIR": self.runtime,
            "WEXAFTP_USER_APPDATA": os.path.join(self.root, "user"),
            "WEXAFTP_CONFIG_DIR": os.path.join(self.root, "config"),
        })
        self.proc = None
        self.lock_file = None
        self.preexec = None  # run in the server's process before it starts (limits)

    # ---- configuration ----------------------------------------------------
    def write(self, name, text):
        with open(os.path.join(self.folder, name), "w", encoding="utf-8") as f:
            f.write(text)

    def read(self, name):
        with open(os.path.join(self.folder, name), encoding="utf-8", newline="") as f:
            return f.read()

    def add_users(self, users, admins=()):
        records = []
        for name, password in users:
            records.append({
                "Name": name, "Password": password_digest(password), "HomeDirectory": self.files,
                "AccountType": "Built-in", "IsEnabled": 1,
            })
        self.write("Users.xml", items(records))
        self.grant(self.files, [(name, 3) for name, _ in users])
        self.write("UserGroups.xml", items([
            {"Name": "Everyone", "UserNames": [n for n, _ in users],
},
            {"Name": "Administrators", "UserNames": list(admins)},
        ]))

    def grant(self, folder, entries):
        """Acls.xml with one list on folder (and below): (user, access) pairs; 1 read, 2 write."""
        body = "".join("<Entries><Name>%s</Name><Access>%d</Access></Entries>" % (escape(n), a) for n, a in entries)
        self.write("Acls.xml", '<?xml version="1.0" encoding="UTF-8"?>\n<Items><Item><Name>%s/</Name>'
                   "<InheritParent>1</InheritParent>%s</Item></Items>\n" % (escape(folder.rstrip("/")), body))

    def set_access_points(self, points):
        """points: list of (type, port); the name is type:port as the store keeps it."""
        records = [{"Name": "%s:%d" % (t, p), "Type": t, "IpAddress": "127.0.0.1", "Port": p} for t, p in points]
        self.write("AccessPoints.xml", items(records))

    def serve_ftp_http_sftp(self):
        """Plain FTP, HTTP (listings and uploads on) and SFTP on free loopback
        ports, with a host key made for them; returns the three ports."""
        ftp, http, sftp = free_port(), free_port(), free_port()
        self.write("AccessPoints.xml", items([
            {"Name": "Plain FTP:%d" % ftp, "Type": "Plain FTP", "IpAddress": "127.0.0.1", "Port": ftp},
            {"Name": "HTTP:%d" % http, "Type": "HTTP", "IpAddress": "127.0.0.1", "Port": http,
             "HttpSettings": {"AllowDirectoryListing": 1, "Icons": 0, "AllowFileUploads": 1,
                              "AllowCompression": 0}},
            {"Name": "Secure FTP:%d" % sftp, "Type": "Secure FTP", "IpAddress": "127.0.0.1", "Port": sftp,
             "CertificateFileName": "host.key"},
        ]))
        certificates = os.path.join(self.folder, "Certificates")
        os.makedirs(certificates, exist_ok=True)
        subprocess.run(["openssl", "genrsa", "-out", os.path.join(certificates, "host.key"), "2048"],
                       check=True, capture_output=True)
        return ftp, http, sftp

    # ---- process ------------------------------------------------------------
    def hold_service_lock(self):
        """Plays the service: while the lock is held the instance keeps running."""
        self.lock_file = open(os.path.join(self.runtime, "WexaFtpService.lock"), "a+")
        fcntl.flock(self.lock_file, fcntl.LOCK_EX)

    def release_service_lock(self):
        if self.lock_file:
            fcntl.flock(self.lock_file, fcntl.LOCK_UN)
            self.lock_file.close()
            self.lock_file = None

    def start(self, *args):
        argv = [SERVER] + (list(args) if args else [self.server_id])
        self.proc = subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     preexec_fn=self.preexec)
        return self.proc

    def wait_port(self, port, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True
            except OSError:
                if self.proc and self.proc.poll() is not None:
                    return False
                time.sleep(0.05)
        return False

    def set_shutdown_event(self):
        open(os.path.join(self.runtime, "WexaFtpInstanceShutdown-%s.event" % self.server_id), "w").close()

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc else None

    def log(self):
        try:
            return self.read("WexaFtpServer.log")
        except OSError:
            return ""

    def close(self):
        self.stop()
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()
        self.release_service_lock()
        shutil.rmtree(self.root, ignore_errors=True)
