#!/usr/bin/env python3
"""Records the traffic of real clients against a running instance and saves
it as seed inputs of the fuzz targets.

    tests/fuzz/record_seeds.py [--out FOLDER] [--only TARGET ...]

Starts WexaFtpServer (WEXA_BIN_DIR, default build/bin) in temporary folders
with plain FTP, HTTP, SFTP and administration access points, puts a
recording relay in front of each, and runs curl, lftp, OpenSSH's sftp and
paramiko with their defaults, while a status-monitoring connection listens.
Each client's bytes become a seed of the server-side target that parses them,
the server's bytes a seed of the client-side one. Without --out the seeds go
into the corpus folders of the tree (a handful of files per target); with it,
into FOLDER/<target>/. The logon is test/secret, as in the targets.
"""
import argparse
import base64
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
os.environ.setdefault("WEXA_BIN_DIR", os.path.join(ROOT, "build", "bin"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import wexa_instance  # noqa: E402
from wexa_instance import Instance, free_port, items  # noqa: E402

try:
    import paramiko
except ImportError:  # Debian's package under another interpreter
    sys.path.append("/usr/lib/python3/dist-packages")
    import paramiko

USER, PASSWORD = "test", "secret"
ADMIN = ("chief", "chief-pw")
# What one seed may hold: enough for a whole short session.
MAX_SEED = 32768

CORPUS = {
    "ftp_session": "server/ftp/fuzz/corpus/ftp_session",
    "ftp_client": "client/fuzz/corpus/ftp_client",
    "http_session": "server/http/fuzz/corpus/http_session",
    "ssh_server": "ssh/fuzz/corpus/ssh_server",
    "sftp_request": "ssh/fuzz/corpus/sftp_request",
    "sftp_reply": "sftp_client/fuzz/corpus/sftp_reply",
    "ssh_client": "sftp_client/fuzz/corpus/ssh_client",
    "status_monitor": "admin/pages/fuzz/corpus/status_monitor",
    "admin_config": "admin_backend/fuzz/corpus/admin_config",
    "key_import": "ssh/fuzz/corpus/key_import",
    "certificate_import": "admin/dialogs/fuzz/corpus/certificate_import",
}


class Relay:
    """Listens on a free port, passes every connection on to target and keeps
    what each side sent, chunk by chunk, as it arrived."""

    def __init__(self, target_port):
        self.target = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sessions = []  # each: list of (from_client, bytes)
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def take(self):
        """The sessions since the last call (waits for open ones to end)."""
        deadline = time.time() + 10
        while time.time() < deadline and any(s["open"] for s in self._meta()):
            time.sleep(0.05)
        with self.lock:
            out = [s["chunks"] for s in self.sessions]
            self.sessions = []
        return out

    def _meta(self):
        with self.lock:
            return list(self.sessions)

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            record = {"chunks": [], "open": 2}
            with self.lock:
                self.sessions.append(record)
            for src, dst, upward in ((client, server, True), (server, client, False)):
                threading.Thread(target=self._pump, args=(src, dst, upward, record), daemon=True).start()

    def _pump(self, src, dst, upward, record):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with self.lock:
                    record["chunks"].append((upward, data))
                dst.sendall(data)
        except OSError:
            pass
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            with self.lock:
                record["open"] -= 1


def joined(session, upward):
    return b"".join(d for up, d in session if up == upward)


def framed(session, upward):
    """The chunks of one side, each after its two-byte length (the SSH client
    target's framing)."""
    out = b""
    for up, d in session:
        if up != upward:
            continue
        while d:
            piece, d = d[:65535], d[65535:]
            out += struct.pack(">H", len(piece)) + piece
    return out


class RecordingChannel:
    """An SFTP channel that keeps the plain SFTP bytes both ways."""

    def __init__(self, chan):
        self.chan = chan
        self.sent = b""
        self.received = b""

    def send(self, data):
        n = self.chan.send(data)
        self.sent += bytes(data[:n])
        return n

    def sendall(self, data):
        self.chan.sendall(data)
        self.sent += bytes(data)

    def recv(self, n):
        data = self.chan.recv(n)
        self.received += data
        return data

    def __getattr__(self, name):
        return getattr(self.chan, name)


class Recorder:
    def __init__(self, out):
        self.out = out
        self.seeds = {}
        self.failures = []

    def seed(self, target, name, data, prefix=b""):
        if not data:
            self.failures.append("%s/%s: nothing recorded" % (target, name))
            return
        self.seeds[(target, name)] = prefix + data[:MAX_SEED]

    def run(self, what, argv, **kw):
        r = subprocess.run(argv, capture_output=True, timeout=120, stdin=subprocess.DEVNULL, **kw)
        if r.returncode != 0:
            self.failures.append("%s: exit %d: %s" % (what, r.returncode, (r.stdout + r.stderr)[-300:]))
        return r

    def write(self, only=None):
        for (target, name), data in sorted(self.seeds.items()):
            if only and target not in only:
                continue
            folder = os.path.join(self.out, target) if self.out else os.path.join(ROOT, CORPUS[target])
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
            print("%-15s %-24s %6d bytes" % (target, name, len(data)))


class Monitor:
    """A status-monitoring connection, read until closed."""

    def __init__(self, port):
        token = base64.b64encode(("%s:%s" % ADMIN).encode()).decode()
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.sendall(("GET /StatusMonitoring/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n\r\n"
                           % token).encode())
        self.data = b""
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while len(self.data) < MAX_SEED * 4:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return
                self.data += chunk
        except OSError:
            return

    def close(self):
        time.sleep(0.5)
        self.sock.close()
        self.thread.join(5)
        return self.data


def start_instance():
    inst = Instance()
    ports = {"ftp": free_port(), "http": free_port(), "sftp": free_port(), "admin": free_port()}
    inst.add_users([(USER, PASSWORD), ADMIN], admins=[ADMIN[0]])
    inst.write("AccessPoints.xml", items([
        {"Name": "Plain FTP:%d" % ports["ftp"], "Type": "Plain FTP", "IpAddress": "127.0.0.1", "Port": ports["ftp"]},
        {"Name": "HTTP:%d" % ports["http"], "Type": "HTTP", "IpAddress": "127.0.0.1", "Port": ports["http"],
         "HttpSettings": {"AllowDirectoryListing": 1, "Icons": 3, "AllowFileUploads": 1, "AllowCompression": 1}},
        {"Name": "Secure FTP:%d" % ports["sftp"], "Type": "Secure FTP", "IpAddress": "127.0.0.1",
         "Port": ports["sftp"], "CertificateFileName": "host.key"},
        {"Name": "Administrative:%d" % ports["admin"], "Type": "Administrative", "IpAddress": "127.0.0.1",
         "Port": ports["admin"]},
    ]))

    certificates = os.path.join(inst.folder, "Certificates")
    os.makedirs(certificates, exist_ok=True)
    subprocess.run(["openssl", "genrsa", "-out", os.path.join(certificates, "host.key"), "2048"],
                   check=True, capture_output=True)
    os.makedirs(os.path.join(inst.files, "pub"))
    with open(os.path.join(inst.files, "pub", "hello.txt"), "wb") as f:
        f.write(b"hello, world\n" * 40)
    inst.hold_service_lock()
    inst.start()
    for port in ports.values():
        if not inst.wait_port(port, 20):
            log = inst.log()
            inst.close()
            raise RuntimeError("instance did not listen:\n" + log)
    return inst, ports


def record(rec, inst, ports, work):
    upload = os.path.join(work, "upload.bin")
    with open(upload, "wb") as f:
        f.write(os.urandom(3000))
    monitor = Monitor(ports["admin"])

    # FTP: curl (listing, download, upload) and lftp, on the control connection.
    ftp = Relay(ports["ftp"])
    base = "ftp://127.0.0.1:%d/" % ftp.port
    listing = rec.run("curl ftp list", ["curl", "-sS", "-u", "%s:%s" % (USER, PASSWORD), base + "pub/"]).stdout
    rec.run("curl ftp get", ["curl", "-sS", "-u", "%s:%s" % (USER, PASSWORD), "-o", os.path.join(work, "c.txt"),
                             base + "pub/hello.txt"])
    rec.run("curl ftp put", ["curl", "-sS", "-u", "%s:%s" % (USER, PASSWORD), "-T", upload, base + "pub/"])
    curl_sessions = ftp.take()
    tree = os.path.join(work, "tree", "a")
    os.makedirs(tree)
    shutil.copy(upload, tree)
    rec.run("lftp", ["lftp", "-u", "%s,%s" % (USER, PASSWORD), "-e",
                     "ls pub; get pub/hello.txt -o %s; mkdir -p new/deep; put %s -o new/up.bin; "
                     "mirror -R %s mirrored; rm -r new; bye" % (os.path.join(work, "l.txt"), upload,
                                                               os.path.join(work, "tree")),
                     base], cwd=work)
    lftp_sessions = ftp.take()
    rec.seed("ftp_session", "session-curl", b"".join(joined(s, True) for s in curl_sessions))
    rec.seed("ftp_session", "session-lftp", b"".join(joined(s, True) for s in lftp_sessions))
    for name, sessions in (("wexaftp-curl", curl_sessions), ("wexaftp-lftp", lftp_sessions)):
        control = joined(sessions[0], False)[:60000] if sessions else b""
        rec.seed("ftp_client", name, control + listing, struct.pack(">H", len(control)))

    # HTTP: curl's listing, ranged download and form upload.
    http = Relay(ports["http"])
    url = "http://127.0.0.1:%d/pub/" % http.port
    auth = ["-u", "%s:%s" % (USER, PASSWORD)]
    for name, argv in (("curl-listing", ["curl", "-sS", "-o", "/dev/null"] + auth + [url]),
                       ("curl-range", ["curl", "-sS", "-o", "/dev/null", "-r", "5-20,100-"] + auth + [url + "hello.txt"]),
                       ("curl-upload", ["curl", "-sS", "-o", "/dev/null", "-F", "file=@%s" % upload] + auth + [url])):
        rec.run(name, argv)
        rec.seed("http_session", name, b"".join(joined(s, True) for s in http.take()))

    # SFTP: OpenSSH's sftp, then paramiko; the SSH bytes of both sides, and
    # paramiko's plain SFTP packets.
    sftp = Relay(ports["sftp"])
    askpass = os.path.join(work, "askpass")
    with open(askpass, "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' '" + PASSWORD + "'\n")
    os.chmod(askpass, 0o700)
    batch = os.path.join(work, "batch")
    with open(batch, "w") as f:
        f.write("ls -l pub\nget pub/hello.txt %s\nput %s pub/up2.bin\nrename pub/up2.bin pub/up3.bin\nrm pub/up3.bin\n"
                % (os.path.join(work, "s.txt"), upload))
    env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force")
    env.pop("DISPLAY", None)
    rec.run("sftp", ["sftp", "-oBatchMode=no", "-oNumberOfPasswordPrompts=1", "-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null", "-b", batch,
                     "-P", str(sftp.port), USER + "@127.0.0.1"], env=env)
    openssh = sftp.take()
    t = paramiko.Transport(("127.0.0.1", sftp.port))
    t.connect(username=USER, password=PASSWORD)
    chan = t.open_session()
    chan.invoke_subsystem("sftp")
    tap = RecordingChannel(chan)
    client = paramiko.SFTPClient(tap)
    client.listdir_attr("pub")
    client.stat("pub/hello.txt")
    with client.open("pub/hello.txt") as f:
        f.read()
    client.putfo(open(upload, "rb"), "pub/up4.bin")
    client.rename("pub/up4.bin", "pub/up5.bin")
    client.remove("pub/up5.bin")
    client.close()
    t.close()
    pm = sftp.take()
    for name, sessions in (("openssh", openssh), ("paramiko", pm)):
        if sessions:
            rec.seed("ssh_server", name + "-client", joined(sessions[0], True), b"\x00")
            rec.seed("ssh_client", "wexaftp-to-" + name, framed(sessions[0], False), b"\x00")
        else:
            rec.failures.append("%s: no SSH session recorded" % name)
    rec.seed("sftp_request", "paramiko-session", tap.sent)
    rec.seed("sftp_reply", "wexaftp-to-paramiko", tap.received, b"\x02")  # paramiko asks for version 3

    record_admin(rec, ports, work)
    record_keys(rec, inst, work)

    stream = monitor.close()
    rec.seed("status_monitor", "wexaftp-session", stream, b"\x20")


def openssl(rec, what, *argv):
    return rec.run(what, ["openssl"] + list(argv))


def record_admin(rec, ports, work):
    """curl's requests to the access points, the settings and the certificates, a few to a seed."""
    admin = Relay(ports["admin"])
    base = "http://127.0.0.1:%d" % admin.port
    auth = ["-sS", "-o", "/dev/null", "-u", "%s:%s" % ADMIN]
    pem = os.path.join(work, "site.pem")
    openssl(rec, "openssl site", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
            "/CN=site.example", "-keyout", pem, "-out", os.path.join(work, "site.crt"))
    with open(pem, "ab") as f, open(os.path.join(work, "site.crt"), "rb") as c:
        f.write(c.read())
    https = free_port()
    points = os.path.join(work, "points.xml")
    with open(points, "w") as f:
        f.write("<Root>" + "".join(
            "<Resource><Name>%s:%d</Name><Type>%s</Type><IpAddress>127.0.0.1</IpAddress><Port>%d</Port>%s</Resource>"
            % (t, p, t, p, extra) for t, p, extra in (
                ("Administrative", ports["admin"], ""), ("Plain FTP", ports["ftp"], ""),
                ("HTTPS", https, "<CertificateFileName>site.pem</CertificateFileName>"
                                 "<HttpSettings><AllowDirectoryListing>1</AllowDirectoryListing></HttpSettings>")))
            + "</Root>")
    settings = os.path.join(work, "settings.xml")
    rec.run("curl settings get", ["curl", "-sS", "-u", "%s:%s" % ADMIN, "-o", settings, base + "/settings"])
    steps = [
        ("certificate-and-https", [["-T", pem, base + "/certificates/site.pem"], ["-T", points, base + "/accesspoints/"],
                                   [base + "/accesspoints/"], ["-X", "DELETE", base + "/accesspoints/HTTPS:%d" % https]]),
        ("settings", [[base + "/settings"], ["-T", settings, base + "/settings"], [base + "/certificates/"],
                      [base + "/certificates/site.pem"]]),
        ("access-point-actions", [["-X", "POST", base + "/accesspoints/Plain%%20FTP:%d?action=stop" % ports["ftp"]],
                                  ["-X", "POST", base + "/accesspoints/Plain%%20FTP:%d?action=start" % ports["ftp"]],
                                  ["-X", "DELETE", base + "/certificates/site.pem"]]),
    ]
    for name, requests in steps:
        for i, argv in enumerate(requests):
            rec.run("curl admin %s %d" % (name, i), ["curl"] + auth + argv)
        rec.seed("admin_config", name, b"".join(joined(s, True) for s in admin.take()))


def record_keys(rec, inst, work):
    """Keys from ssh-keygen and openssl, and certificates to import with them."""
    with open(os.path.join(inst.folder, "Certificates", "host.key"), "rb") as f:
        rec.seed("key_import", "openssl-genrsa", f.read())
    for name, argv in (("ssh-keygen-rsa-pem", ["-t", "rsa", "-b", "2048", "-m", "PEM"]),
                       ("ssh-keygen-rsa-openssh", ["-t", "rsa", "-b", "2048"]),
                       ("ssh-keygen-rsa-pkcs8", ["-t", "rsa", "-b", "2048", "-m", "PKCS8"]),
                       ("ssh-keygen-dsa", ["-t", "dsa", "-m", "PEM"])):
        path = os.path.join(work, name)
        rec.run(name, ["ssh-keygen", "-q", "-N", "", "-f", path] + argv)
        if os.path.exists(path):
            with open(path, "rb") as f:
                rec.seed("key_import", name, f.read())

    key, crt = os.path.join(work, "import.key"), os.path.join(work, "import.crt")
    openssl(rec, "openssl import pair", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
            "/C=DE/O=Example/CN=import.example", "-keyout", key, "-out", crt)
    secret_key, der_crt, p12 = (os.path.join(work, n) for n in ("secret.key", "import.der", "import.p12"))
    openssl(rec, "openssl encrypted key", "pkey", "-in", key, "-aes256", "-passout", "pass:secret", "-out", secret_key)
    openssl(rec, "openssl der", "x509", "-in", crt, "-outform", "DER", "-out", der_crt)
    openssl(rec, "openssl pkcs12", "pkcs12", "-export", "-inkey", key, "-in", crt, "-passout", "pass:secret",
            "-out", p12)

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    # The first byte: 1 with a key file, 2 with the password "secret".
    for name, form, certificate, private in (("pem-pair", 1, crt, key), ("encrypted-key", 3, crt, secret_key),
                                             ("der-certificate", 1, der_crt, key), ("pkcs12", 2, p12, None)):
        if not os.path.exists(certificate):
            continue
        body = read(certificate)
        rec.seed("certificate_import", name, body + (read(private) if private else b""),
                 bytes([form]) + struct.pack(">H", len(body)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", help="write FOLDER/<target>/ instead of the tree's corpus folders")
    parser.add_argument("--only", action="append", help="write only this target's seeds (repeatable)")
    args = parser.parse_args()
    rec = Recorder(args.out)
    work = tempfile.mkdtemp(prefix="wexa-seeds-")
    inst, ports = start_instance()
    try:
        record(rec, inst, ports, work)
    finally:
        inst.close()
        shutil.rmtree(work, ignore_errors=True)
    rec.write(args.only)
    for f in rec.failures:
        print("not recorded: " + f, file=sys.stderr)
    return 1 if rec.failures else 0


if __name__ == "__main__":
    sys.exit(main())
