#!/usr/bin/env python3
"""The workload a profile-guided release build learns from.

Usage: profile_workload.py BIN_DIR

Starts the WexaFtpServer of BIN_DIR (built with -fprofile-generate) as a real
instance in temporary folders, with its policy handler, logging and status
monitoring as users run it, and drives it over loopback for about fifteen
seconds with the standard library's clients: FTP and explicit FTPS (small and
large files, listings, uploads), HTTP (keep-alive requests with and without
authentication, listings, ranges, a large file) and, where paramiko is
installed, SFTP. The server writes its profile when it stops. Exit code 0
when every part ran, 1 otherwise (the build then goes on without a profile).
"""
import base64
import ftplib
import http.client
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import wexa_instance  # noqa: E402
from wexa_instance import Instance, free_port, items, password_verifier  # noqa: E402

USER, PASSWORD = "profile", "profile-password"
SECONDS = 3.0
SMALL_FILES = 200
# What each part did, for the summary line.
COUNTS = {"ftp files": 0, "http requests": 0, "sftp sessions": 0}
COUNTS_LOCK = threading.Lock()


def count(name, n):
    with COUNTS_LOCK:
        COUNTS[name] += n


def make_files(root):
    os.makedirs(os.path.join(root, "small"))
    for i in range(SMALL_FILES):
        with open(os.path.join(root, "small", "f%04d.bin" % i), "wb") as f:
            f.write(os.urandom(4096))
    block = os.urandom(1 << 20)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        for _ in range(32):
            f.write(block)


def start(bin_dir, work):
    wexa_instance.SERVER = os.path.join(bin_dir, "WexaFtpServer")
    inst = Instance("1")
    make_files(inst.files)
    ports = {kind: free_port() for kind in ("Plain FTP", "Explicit FTPS", "HTTP", "Secure FTP")}
    certs = os.path.join(inst.folder, "Certificates")
    os.makedirs(certs)
    key, cert = os.path.join(work, "site.key"), os.path.join(work, "site.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    with open(os.path.join(certs, "site.pem"), "w") as out:
        out.write(open(key).read() + open(cert).read())
    subprocess.run(["openssl", "genrsa", "-out", os.path.join(certs, "host.key"), "3072"], check=True,
                   capture_output=True)
    inst.write("Users.xml", items([
        {"Name": USER, "Password": password_verifier(PASSWORD), "HomeDirectory": inst.files,
         "AccountType": "Built-in", "IsEnabled": 1},
        {"Name": "anonymous", "HomeDirectory": inst.files, "HomeDirectoryLock": 1, "AccountType": "Built-in",
         "IsEnabled": 1}]))
    inst.write("UserGroups.xml", items([{"Name": "Everyone", "UserNames": [USER, "anonymous"]},
                                        {"Name": "Administrators", "UserNames": []}]))
    inst.write("Acls.xml", items([{"Name": inst.files.rstrip("/") + "/", "InheritParent": 0,
                                   "Entries": {"Name": USER, "Access": 3},
                                   "GroupEntries": {"Name": "Everyone", "Access": 1}}]))
    # The workload opens far more connections than the flood rule allows.
    inst.write("WexaFtpSettings.xml", items([{"Name": "settings", "AttackProtection": {
        "NumberOfConnectionsToBecomeFlooder": 1000000, "SecondsToCountFlood": 1}}]))
    points = []
    for kind, port in ports.items():
        record = {"Name": "%s:%d" % (kind, port), "Type": kind, "IpAddress": "127.0.0.1", "Port": port}
        if kind == "Explicit FTPS":
            record["CertificateFileName"] = "site.pem"
        if kind == "Secure FTP":
            record["CertificateFileName"] = "host.key"
        if kind == "HTTP":
            record["HttpSettings"] = {"AllowDirectoryListing": 1, "Icons": 3, "AllowFileUploads": 0,
                                      "AllowCompression": 1}
        points.append(record)
    inst.write("AccessPoints.xml", items(points))
    inst.hold_service_lock()
    inst.proc = subprocess.Popen([wexa_instance.SERVER, inst.server_id], env=inst.env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.STDOUT)
    for port in ports.values():
        if not inst.wait_port(port, 30):
            raise RuntimeError("the instance did not listen on %d" % port)
    return inst, ports, cert


def ftp_session(ftp, seconds, index):
    ftp.login(USER, PASSWORD)
    sink = bytearray()
    done = 0
    end = time.time() + seconds
    while time.time() < end:
        ftp.retrbinary("RETR small/f%04d.bin" % ((index * 37 + done) % SMALL_FILES), sink.extend, blocksize=65536)
        sink.clear()
        done += 1
        if done % 40 == 0:
            ftp.retrlines("LIST small", lambda line: None)
            ftp.pwd()
            ftp.cwd("small")
            ftp.size("f0001.bin")
            ftp.cwd("/")
    name = "up%d.bin" % index
    with open(os.path.abspath(__file__), "rb") as f:
        ftp.storbinary("STOR " + name, f)
    ftp.storbinary("STOR big-" + name, _Repeat(1 << 20, 8))
    ftp.retrbinary("RETR big.bin", lambda b: None, blocksize=1 << 20)
    ftp.delete(name)
    ftp.delete("big-" + name)
    ftp.quit()
    count("ftp files", done)


class _Repeat:
    """A file-like source of count blocks of size bytes."""

    def __init__(self, size, count):
        self.block, self.left = os.urandom(size), count

    def read(self, n=-1):
        if self.left <= 0:
            return b""
        self.left -= 1
        return self.block


class _Sink:
    """A file-like target that keeps nothing."""

    def write(self, data):
        return len(data)


def http_session(port, auth, seconds):
    headers = {"Authorization": "Basic " + base64.b64encode(auth.encode()).decode()}
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    end = time.time() + seconds
    done = 0
    while time.time() < end:
        c.request("GET", "/small/f%04d.bin" % (done % 4), headers=headers)
        c.getresponse().read()
        done += 1
        if done % 100 == 0:
            for path, extra in (("/small/", {}), ("/", {"Accept-Encoding": "deflate"}),
                                ("/small/f0001.bin", {"Range": "bytes=100-199"}), ("/missing.bin", {})):
                c.request("GET", path, headers=dict(headers, **extra))
                r = c.getresponse()
                r.read()
                if r.status >= 400:  # an error reply ends the connection
                    c.close()
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", "/big.bin", headers=headers)
    r = c.getresponse()
    while r.read(1 << 20):
        pass
    c.close()
    count("http requests", done)


def import_paramiko():
    """paramiko, also where the python3 first on PATH is not Debian's (which
    has the package scripts/setup installs)."""
    try:
        import paramiko
    except ImportError:
        if "/usr/lib/python3/dist-packages" in sys.path:
            return None
        sys.path.append("/usr/lib/python3/dist-packages")
        try:
            import paramiko
        except ImportError:
            return None
    return paramiko


def sftp_session(port, folder):
    paramiko = import_paramiko()
    if paramiko is None:
        return
    t = paramiko.Transport(("127.0.0.1", port))
    try:
        # The host key was made for this run a moment ago, in this run's folder:
        # it is the one the server must present.
        t.start_client(timeout=30)
        from cryptography.hazmat.primitives.serialization import load_pem_private_key
        with open(os.path.join(folder, "Certificates", "host.key"), "rb") as f:
            key = paramiko.RSAKey(key=load_pem_private_key(f.read(), None))
        if t.get_remote_server_key().asbytes() != key.asbytes():
            raise RuntimeError("the SFTP server presented another host key")
        t.auth_password(USER, PASSWORD)
        s = paramiko.SFTPClient.from_transport(t)
        s.listdir("/small")
        with s.open("/up-sftp.bin", "wb") as f:
            block = os.urandom(1 << 16)
            for _ in range(64):
                f.write(block)
        if s.getfo("/big.bin", _Sink()) != 32 << 20:
            raise RuntimeError("SFTP read too few bytes")
        s.remove("/up-sftp.bin")
        s.close()
        count("sftp sessions", 1)
    finally:
        t.close()


def run_all(threads):
    errors = []

    def guard(target, *args):
        try:
            target(*args)
        except Exception as e:  # noqa: BLE001 - every failure counts, the first is shown
            errors.append("%s: %s" % (target.__name__, e))

    workers = [threading.Thread(target=guard, args=t) for t in threads]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return errors


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    bin_dir = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="wexa-profile-")
    inst = None
    try:
        inst, ports, cert = start(bin_dir, work)
        tls = ssl.create_default_context(cafile=cert)
        tls.check_hostname = False  # the certificate names localhost, the client dials 127.0.0.1

        def ftps(index):
            f = ftplib.FTP_TLS(context=tls)
            f.connect("127.0.0.1", ports["Explicit FTPS"], timeout=30)
            f.auth()
            f.prot_p()
            ftp_session(f, SECONDS / 3, index)

        def ftp(index):
            f = ftplib.FTP()
            f.connect("127.0.0.1", ports["Plain FTP"], timeout=30)
            ftp_session(f, SECONDS, index)

        errors = run_all([(ftp, i) for i in range(4)] + [(ftps, 4)])
        errors += run_all([(http_session, ports["HTTP"], a, SECONDS)
                           for a in ("%s:%s" % (USER, PASSWORD), "anonymous:guest@") for _ in range(2)] +
                          [(sftp_session, ports["Secure FTP"], inst.folder)])
        if inst.stop() != 0:
            errors.append("the server ended with %s" % inst.proc.returncode)
        for e in errors:
            print("profile workload: " + e, file=sys.stderr)
        print("profile workload: " + ", ".join("%d %s" % (v, k) for k, v in COUNTS.items()))
        if import_paramiko() is None:
            print("profile workload: SFTP skipped, paramiko is not installed for %s (apt-get install "
                  "python3-paramiko)" % sys.executable)
        return 1 if errors else 0
    finally:
        if inst:
            inst.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
