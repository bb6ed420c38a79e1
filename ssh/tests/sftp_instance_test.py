"""A real WexaFtpServer instance's "Secure FTP" access point against paramiko
and OpenSSH's sftp client (no algorithm options): attributes after upload,
large listings, the connection table after failed logons, and the memory a
flood of unread READ replies may take."""
import hashlib
import io
import os
import re
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import wexa_instance  # noqa: E402

try:
    import paramiko
except ImportError:  # Debian's package under another interpreter
    sys.path.append("/usr/lib/python3/dist-packages")
    import paramiko

import warnings  # noqa: E402

warnings.filterwarnings("ignore", module="paramiko")
USER, PASSWORD = "alice", "Wonder land 7"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree_hashes(top):
    """Relative path -> SHA-256 of every file under top."""
    out = {}
    for folder, _, files in os.walk(top):
        for name in files:
            path = os.path.join(folder, name)
            out[os.path.relpath(path, top)] = sha256(path)
    return out


def packet(kind, body):
    return struct.pack(">IB", len(body) + 1, kind) + body


def sstr(data):
    return struct.pack(">I", len(data)) + data


def parse_names(reply):
    """File names of a version 3 NAME reply."""
    (count,) = struct.unpack(">I", reply[5:9])
    pos, names = 9, []
    for _ in range(count):
        for field in range(2):
            (n,) = struct.unpack(">I", reply[pos:pos + 4])
            if field == 0:
                names.append(reply[pos + 4:pos + 4 + n])
            pos += 4 + n
        (flags,) = struct.unpack(">I", reply[pos:pos + 4])
        pos += 4
        pos += 8 if flags & 1 else 0
        pos += 8 if flags & 2 else 0
        pos += 4 if flags & 4 else 0
        pos += 8 if flags & 8 else 0
    return names


class RawSftp:
    """SFTP packets over a paramiko channel, without a client library's checks."""

    def __init__(self, chan):
        self.chan = chan
        self.buffer = bytearray()
        self.pos = 0

    def send(self, kind, body):
        self.chan.sendall(packet(kind, body))

    def take(self, n):
        while len(self.buffer) - self.pos < n:
            chunk = self.chan.recv(1 << 20)
            if not chunk:
                raise EOFError("channel closed")
            if self.pos > (1 << 20):
                del self.buffer[:self.pos]
                self.pos = 0
            self.buffer += chunk
        out = bytes(self.buffer[self.pos:self.pos + n])
        self.pos += n
        return out

    def read(self):
        (length,) = struct.unpack(">I", self.take(4))
        return self.take(length)


class InstanceCase(unittest.TestCase):
    RESTRICTIONS = None

    @classmethod
    def setUpClass(cls):
        cls.inst = wexa_instance.Instance()
        cls.inst.add_users([(USER, PASSWORD)])
        cls.port = wexa_instance.free_port()
        record = {"Name": "Secure FTP:%d" % cls.port, "Type": "Secure FTP", "IpAddress": "127.0.0.1",
                  "Port": cls.port, "CertificateFileName": "host.key"}
        if cls.RESTRICTIONS:
            record["Restrictions"] = cls.RESTRICTIONS
        cls.inst.write("AccessPoints.xml", wexa_instance.items([record]))
        certificates = os.path.join(cls.inst.folder, "Certificates")
        os.makedirs(certificates, exist_ok=True)
        subprocess.run(["openssl", "genrsa", "-out", os.path.join(certificates, "host.key"), "2048"],
                       check=True, capture_output=True)
        cls.inst.hold_service_lock()
        cls.inst.start()
        if not cls.inst.wait_port(cls.port, 20):
            out = cls.inst.proc.stdout.read1(65536) if cls.inst.proc.poll() is not None else b""
            cls.inst.close()
            raise RuntimeError("instance did not listen: %r" % out)

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def connect(self, password=PASSWORD):
        t = paramiko.Transport(("127.0.0.1", self.port))
        t.banner_timeout = t.auth_timeout = 20
        try:
            t.connect(username=USER, password=password)
        except Exception:
            t.close()
            raise
        return t

    def sftp_client(self):
        t = self.connect()
        self.addCleanup(t.close)
        return paramiko.SFTPClient.from_transport(t)

    def openssh(self, commands, timeout=120):
        askpass = os.path.join(self.inst.root, "askpass")
        with open(askpass, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' '" + PASSWORD + "'\n")
        os.chmod(askpass, 0o700)
        batch = os.path.join(self.inst.root, "batch-%d" % threading.get_ident())
        with open(batch, "w") as f:
            f.write("\n".join(commands) + "\n")
        env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force")
        env.pop("DISPLAY", None)
        cmd = ["sftp", "-oLogLevel=ERROR", "-oBatchMode=no", "-oNumberOfPasswordPrompts=1",
               "-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null", "-b", batch, "-P", str(self.port),
               USER + "@127.0.0.1"]
        return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def rss(self):
        with open("/proc/%d/status" % self.inst.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0


class Attributes(InstanceCase):
    def test_putfo_checks_size_and_stat_sees_the_upload(self):
        sftp = self.sftp_client()
        data = os.urandom(5000)
        for name in ("put.bin", "/put-absolute.bin"):
            with self.subTest(path=name):
                attrs = sftp.putfo(io.BytesIO(data), name)  # compares the size itself
                self.assertEqual(attrs.st_size, 5000)
                self.assertEqual(sftp.stat(name).st_size, 5000)
                self.assertEqual(sftp.lstat(name).st_size, 5000)
                with sftp.open(name, "rb") as f:
                    self.assertEqual(f.stat().st_size, 5000)
                    self.assertEqual(f.read(), data)
        with sftp.open("grow.bin", "wb") as f:
            f.write(b"x" * 100)
            f.flush()
            self.assertEqual(f.stat().st_size, 100)  # FSTAT while still open
            f.write(b"y" * 50)
        self.assertEqual(sftp.stat("grow.bin").st_size, 150)

    def test_realpath_of_a_file_and_a_folder(self):
        sftp = self.sftp_client()
        os.makedirs(os.path.join(self.inst.files, "sub"), exist_ok=True)
        with open(os.path.join(self.inst.files, "sub", "f.txt"), "w") as f:
            f.write("hello")
        self.assertEqual(sftp.normalize("sub/./f.txt"), "/sub/f.txt")
        self.assertEqual(sftp.stat(sftp.normalize("sub/f.txt")).st_size, 5)
        self.assertIn(sftp.normalize("sub/../sub"), ("/sub", "/sub/"))
        self.assertEqual(sftp.normalize("."), "/")


    def test_empty_putfo_replaces_an_existing_file(self):
        sftp = self.sftp_client()
        sftp.putfo(io.BytesIO(b"old bytes that must go"), "emptied.bin")
        attrs = sftp.putfo(io.BytesIO(b""), "emptied.bin")
        self.assertEqual(attrs.st_size, 0)
        self.assertEqual(os.path.getsize(os.path.join(self.inst.files, "emptied.bin")), 0)
        # Exclusive creation of what exists fails and leaves it alone.
        with open(os.path.join(self.inst.files, "exclusive.bin"), "wb") as f:
            f.write(b"keep")
        with self.assertRaises(IOError):
            sftp.open("exclusive.bin", "x")
        with open(os.path.join(self.inst.files, "exclusive.bin"), "rb") as f:
            self.assertEqual(f.read(), b"keep")

    def test_missing_names_for_clients_that_create_them(self):
        sftp = self.sftp_client()
        self.assertEqual(sftp.normalize("not-yet"), "/not-yet")
        self.assertEqual(sftp.normalize("/a/b/../c/"), "/a/c")
        self.assertEqual(sftp.normalize("/"), "/")
        for path in ("not-yet", "no/such/folder"):
            with self.subTest(path=path):
                with self.assertRaises(FileNotFoundError):  # status 2, not "permission denied"
                    sftp.stat(path)

    def test_setstat_applies_size_and_time(self):
        sftp = self.sftp_client()
        local = os.path.join(self.inst.files, "attrs.bin")
        sftp.putfo(io.BytesIO(b"0123456789"), "attrs.bin")
        sftp.truncate("attrs.bin", 4)
        with open(local, "rb") as f:
            self.assertEqual(f.read(), b"0123")
        with sftp.open("attrs.bin", "r+") as f:
            f.truncate(6)  # FSETSTAT
        with open(local, "rb") as f:
            self.assertEqual(f.read(), b"0123\0\0")
        sftp.utime("attrs.bin", (1400000000, 1400000000))
        self.assertEqual(int(os.stat(local).st_mtime), 1400000000)
        with self.assertRaises(IOError) as err:
            sftp.chmod("attrs.bin", 0o600)
        self.assertIn("unsupported", str(err.exception).lower())

    def test_modes_tell_folders_from_files(self):
        top = os.path.join(self.inst.files, "modes")
        os.makedirs(os.path.join(top, "folder"), exist_ok=True)
        os.makedirs(os.path.join(top, "locked"), exist_ok=True)
        for name, mode in (("plain.txt", 0o644), ("frozen.txt", 0o444)):
            with open(os.path.join(top, name), "w") as f:
                f.write(name)
            os.chmod(os.path.join(top, name), mode)
        os.chmod(os.path.join(top, "locked"), 0o555)
        self.addCleanup(os.chmod, os.path.join(top, "locked"), 0o755)
        want = {"folder": 0o40755, "locked": 0o40555, "plain.txt": 0o100644, "frozen.txt": 0o100444}
        sftp = self.sftp_client()
        got = {a.filename: a.st_mode for a in sftp.listdir_attr("modes")}
        self.assertEqual({k: oct(v) for k, v in got.items()}, {k: oct(v) for k, v in want.items()})
        for name, mode in want.items():
            with self.subTest(name=name):
                self.assertEqual(stat.S_ISDIR(got[name]), name in ("folder", "locked"))
                self.assertEqual(sftp.stat("modes/" + name).st_mode, mode)
        r = self.openssh(["ls -l modes"])
        self.assertEqual(r.returncode, 0, r.stderr)
        shown = {line.split()[-1].rsplit("/", 1)[-1]: line.split()[0] for line in r.stdout.splitlines()
                 if line[:1] in ("d", "-")}
        self.assertEqual(shown, {"folder": "drwxr-xr-x", "locked": "dr-xr-xr-x", "plain.txt": "-rw-r--r--",
                                 "frozen.txt": "-r--r--r--"}, r.stdout)

    def test_paths_holding_nul_are_refused(self):
        sftp = self.sftp_client()
        with open(os.path.join(self.inst.files, "keep.txt"), "w") as f:
            f.write("hello")
        for call in (lambda: sftp.stat("keep.txt\x00../x"),
                     lambda: sftp.remove("keep.txt\x00x"),
                     lambda: sftp.rename("keep.txt\x00x", "moved.txt")):
            with self.subTest(call=call):
                with self.assertRaises(IOError):
                    call()
        self.assertTrue(os.path.exists(os.path.join(self.inst.files, "keep.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.inst.files, "moved.txt")))


class StockClients(InstanceCase):
    """OpenSSH's scp and sftp and rclone with their defaults: each command exits 0 and the files arrive whole."""

    def env(self):
        askpass = os.path.join(self.inst.root, "askpass")
        with open(askpass, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' '" + PASSWORD + "'\n")
        os.chmod(askpass, 0o700)
        env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force")
        env.pop("DISPLAY", None)
        return env

    def run_tool(self, argv, timeout=120):
        return subprocess.run(argv, env=self.env(), capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def scp(self, *args):
        return self.run_tool(["scp", "-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null",
                              "-oNumberOfPasswordPrompts=1", "-P", str(self.port)] + list(args))

    def make_tree(self, top, files):
        for rel, size in files:
            path = os.path.join(top, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
        return tree_hashes(top)

    def test_scp_up_down_and_a_tree(self):
        local = tempfile.mkdtemp(dir=self.inst.root)
        up = os.path.join(local, "up.bin")
        with open(up, "wb") as f:
            f.write(os.urandom(3 * 1024 * 1024 + 7))
        r = self.scp(up, USER + "@127.0.0.1:/scp-up.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256(os.path.join(self.inst.files, "scp-up.bin")), sha256(up))
        back = os.path.join(local, "back.bin")
        r = self.scp(USER + "@127.0.0.1:/scp-up.bin", back)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256(back), sha256(up))
        # A shorter file over a longer one: scp cuts the rest off.
        with open(up, "wb") as f:
            f.write(b"short")
        r = self.scp(up, USER + "@127.0.0.1:/scp-up.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256(os.path.join(self.inst.files, "scp-up.bin")), sha256(up))

        tree = os.path.join(local, "tree")
        want = self.make_tree(tree, [("a.txt", 10), ("empty.bin", 0), ("sub/b.bin", 200000), ("sub/deeper/c", 77)])
        r = self.scp("-r", tree, USER + "@127.0.0.1:/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(tree_hashes(os.path.join(self.inst.files, "tree")), want)
        down = os.path.join(local, "down")
        r = self.scp("-r", USER + "@127.0.0.1:/tree", down)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(tree_hashes(down), want)

    def test_copies_that_keep_modes_make_usable_folders(self):
        tree = os.path.join(self.inst.files, "kept-modes")
        self.make_tree(tree, [("a.txt", 10), ("sub/b.bin", 3000)])
        os.chmod(os.path.join(tree, "a.txt"), 0o444)
        want = {".": 0o755, "sub": 0o755, "a.txt": 0o444, "sub/b.bin": 0o644}
        for tool in ("scp", "sftp"):
            with self.subTest(tool=tool):
                local = tempfile.mkdtemp(dir=self.inst.root)
                down = os.path.join(local, "down")
                if tool == "scp":
                    r = self.scp("-rp", USER + "@127.0.0.1:/kept-modes", down)
                else:
                    r = self.openssh(["get -rp /kept-modes %s" % down])
                self.assertEqual(r.returncode, 0, r.stderr)
                got = {rel: stat.S_IMODE(os.stat(os.path.join(down, rel)).st_mode) for rel in want}
                self.assertEqual({k: oct(v) for k, v in got.items()}, {k: oct(v) for k, v in want.items()})
                with open(os.path.join(down, "sub", "b.bin"), "rb") as f:
                    self.assertEqual(len(f.read()), 3000)

    def test_sftp_put_p_keeps_the_time(self):
        src = os.path.join(self.inst.root, "keep-time.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(100000))
        os.utime(src, (1500000000, 1500000000))
        r = self.openssh(["put -p %s kept.bin" % src])
        self.assertEqual(r.returncode, 0, r.stderr)
        stored = os.path.join(self.inst.files, "kept.bin")
        self.assertEqual(sha256(stored), sha256(src))
        self.assertEqual(int(os.stat(stored).st_mtime), 1500000000)

    def rclone(self, *args):
        if not shutil.which("rclone"):
            self.skipTest("rclone not installed")
        obscured = subprocess.run(["rclone", "obscure", PASSWORD], capture_output=True, text=True,
                                  check=True).stdout.strip()
        config = os.path.join(self.inst.root, "rclone.conf")
        with open(config, "w") as f:
            f.write("[wx]\ntype = sftp\nhost = 127.0.0.1\nport = %d\nuser = %s\npass = %s\n"
                    % (self.port, USER, obscured))
        return subprocess.run(["rclone", "--config", config] + list(args), capture_output=True, text=True,
                              timeout=120, stdin=subprocess.DEVNULL)

    def test_rclone_copy_sync_mkdir_delete(self):
        local = os.path.join(self.inst.root, "rclone-src")
        want = self.make_tree(local, [("one.txt", 1000), ("two/three.bin", 300000), ("two/empty", 0)])
        r = self.rclone("copy", local, "wx:copied")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(tree_hashes(os.path.join(self.inst.files, "copied")), want)
        os.unlink(os.path.join(local, "one.txt"))
        with open(os.path.join(local, "two", "new.txt"), "wb") as f:
            f.write(b"new")
        want = tree_hashes(local)
        r = self.rclone("sync", local, "wx:copied")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(tree_hashes(os.path.join(self.inst.files, "copied")), want)
        r = self.rclone("mkdir", "wx:made/inner")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isdir(os.path.join(self.inst.files, "made", "inner")))
        r = self.rclone("delete", "wx:copied")
        self.assertEqual(r.returncode, 0, r.stderr)
        left = [f for _, _, files in os.walk(os.path.join(self.inst.files, "copied")) for f in files]
        self.assertEqual(left, [])


class Handles(InstanceCase):
    """Raw SFTP requests on one channel: handles the channel never gave out, and a client that opens
    handles without closing them."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        wide = os.path.join(cls.inst.files, "wide")
        os.makedirs(wide)
        for i in range(2000):
            open(os.path.join(wide, "a-rather-long-file-name-to-fill-the-listing-%05d.txt" % i), "w").close()

    def channel(self, version=3):
        t = self.connect()
        self.addCleanup(t.close)
        chan = t.open_session()
        chan.invoke_subsystem("sftp")
        conn = RawSftp(chan)
        conn.send(1, struct.pack(">I", version))
        self.assertEqual(conn.read()[0], 2)
        return conn

    def test_unknown_handles_are_refused_and_create_nothing(self):
        before = sorted(os.listdir(self.inst.files))
        for version, status in ((3, 4), (4, 9)):
            conn = self.channel(version)
            bogus = b"12345"
            requests = [
                (5, bogus + struct.pack(">QI", 0, 100)),           # READ
                (6, bogus + struct.pack(">QI", 0, 3) + b"abc"),    # WRITE
                (8, bogus),                                        # FSTAT
                (10, bogus + struct.pack(">I", 0)),                # FSETSTAT
                (12, bogus),                                       # READDIR
                (4, bogus),                                        # CLOSE
            ]
            for kind, body in requests:
                with self.subTest(version=version, request=kind):
                    conn.send(kind, struct.pack(">I", 7) + sstr(body[:5]) + body[5:])
                    reply = conn.read()
                    self.assertEqual(reply[0], 101)
                    self.assertEqual(struct.unpack(">II", reply[1:9]), (7, status))
            # A folder handle is no file handle, and the other way round.
            conn.send(11, struct.pack(">I", 8) + sstr(b"/wide"))
            reply = conn.read()
            self.assertEqual(reply[0], 102)
            folder = reply[9:]
            conn.send(5, struct.pack(">I", 9) + sstr(folder) + struct.pack(">QI", 0, 10))
            self.assertEqual(struct.unpack(">BII", conn.read()[:9]), (101, 9, status))
        self.assertEqual(sorted(os.listdir(self.inst.files)), before)

    def test_open_without_creat_creates_nothing(self):
        conn = self.channel()
        for flags in (0x02, 0x02 | 0x10, 0x01 | 0x02):  # WRITE, WRITE|TRUNC, READ|WRITE
            with self.subTest(flags=flags):
                conn.send(3, struct.pack(">I", 5) + sstr(b"/not-created") + struct.pack(">II", flags, 0))
                self.assertEqual(struct.unpack(">BII", conn.read()[:9]), (101, 5, 2))  # no such file
                self.assertFalse(os.path.exists(os.path.join(self.inst.files, "not-created")))

    def test_a_flood_of_open_handles_keeps_memory_bounded(self):
        conn = self.channel()
        count = 100000
        path = sstr(b"/wide")
        before = self.rss()
        requests = b"".join(packet(11, struct.pack(">I", i) + path) for i in range(count))
        sender = threading.Thread(target=lambda: conn.chan.sendall(requests), daemon=True)
        sender.start()
        opened, refused, peak = [], 0, 0
        for i in range(count):
            reply = conn.read()
            if reply[0] == 102:
                opened.append(reply[9:])
            else:
                self.assertEqual(struct.unpack(">BI", reply[:5])[0], 101)
                self.assertIn(b"Too many open handles", reply)
                refused += 1
            if i % 5000 == 0:
                peak = max(peak, self.rss() - before)
        sender.join()
        peak = max(peak, self.rss() - before)
        self.assertLess(peak, 64 * 1024 * 1024, "grew by %d bytes" % peak)
        self.assertEqual(len(opened) + refused, count)
        self.assertGreater(len(opened), 0)
        self.assertGreater(refused, 0)
        # Every listing still reads whole, a batch at a time.
        names = set()
        while True:
            conn.send(12, struct.pack(">I", 1) + sstr(opened[0]))
            reply = conn.read()
            if reply[0] == 101:
                self.assertEqual(struct.unpack(">I", reply[5:9])[0], 1)  # EOF
                break
            names.update(parse_names(reply))
        self.assertEqual(len(names - {b".."}), 2000)
        # Closing one makes room for one more.
        conn.send(4, struct.pack(">I", 2) + sstr(opened[1]))
        self.assertEqual(struct.unpack(">BII", conn.read()[:9]), (101, 2, 0))
        conn.send(11, struct.pack(">I", 3) + path)
        self.assertEqual(conn.read()[0], 102)


class Quota(InstanceCase):
    LIMIT = 10 * 1024 * 1024

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.inst.stop()
        # alice owns the folder: what she stores counts against her quota.
        cls.inst.write("Users.xml", wexa_instance.items([{
            "Name": USER, "Password": wexa_instance.password_digest(PASSWORD), "HomeDirectory": cls.inst.files,
            "AccountType": "Built-in", "IsEnabled": 1, "MaxDiskUsage": cls.LIMIT}]))
        cls.inst.write("Acls.xml", wexa_instance.items([
            {"Name": cls.inst.files + "/", "InheritParent": 0, "Owner": {"IsGroup": 0, "Name": USER},
             "Entries": {"Name": USER, "Access": 3}},
            {"Name": cls.inst.files + "/read-only/", "InheritParent": 0, "Entries": {"Name": USER, "Access": 1}}]))
        cls.inst.start()
        if not cls.inst.wait_port(cls.port, 20):
            raise RuntimeError("instance did not listen again")

    def test_parallel_uploads_never_pass_the_quota(self):
        data = os.urandom(1024 * 1024)
        results, errors = [], []

        def upload(i):
            try:
                t = self.connect()
                try:
                    sftp = paramiko.SFTPClient.from_transport(t)
                    sftp.putfo(io.BytesIO(data), "part-%02d.bin" % i)
                    results.append(True)
                finally:
                    t.close()
            except Exception as e:  # refused past the quota
                errors.append(repr(e))
                results.append(False)

        threads = [threading.Thread(target=upload, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        stored = sum(os.path.getsize(os.path.join(self.inst.files, n)) for n in os.listdir(self.inst.files))
        self.assertLessEqual(stored, self.LIMIT)
        self.assertGreater(stored, self.LIMIT // 2)
        self.assertEqual(len(results), 20)
        self.assertGreater(results.count(False), 0)
        # Every reservation was given back: with the files gone, all fits again.
        sftp = self.sftp_client()
        for name in sftp.listdir("."):
            sftp.remove(name)
        for i in range(9):
            sftp.putfo(io.BytesIO(data), "again-%d.bin" % i)

    def test_setstat_keeps_to_the_quota_and_the_write_right(self):
        sftp = self.sftp_client()
        sftp.putfo(io.BytesIO(b"0123456789"), "sized.bin")
        local = os.path.join(self.inst.files, "sized.bin")
        with self.assertRaises(IOError):
            sftp.truncate("sized.bin", self.LIMIT + 1)  # a size past the quota is never reserved
        self.assertEqual(os.path.getsize(local), 10)
        sftp.truncate("sized.bin", 4)
        self.assertEqual(os.path.getsize(local), 4)
        sftp.remove("sized.bin")
        # Made by the test, not by setUpClass: the other cases sum up what the folder holds.
        folder = os.path.join(self.inst.files, "read-only")
        os.makedirs(folder)
        self.addCleanup(shutil.rmtree, folder)
        kept = os.path.join(folder, "kept.bin")
        with open(kept, "wb") as f:
            f.write(b"0123456789")
        os.utime(kept, (1500000000, 1500000000))
        for call in (lambda: sftp.truncate("read-only/kept.bin", 2),
                     lambda: sftp.utime("read-only/kept.bin", (1400000000, 1400000000))):
            with self.subTest(call=call):
                with self.assertRaises(PermissionError):
                    call()
        self.assertEqual(os.path.getsize(kept), 10)
        self.assertEqual(int(os.stat(kept).st_mtime), 1500000000)


class Listing(InstanceCase):
    COUNT = 10000

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        big = os.path.join(cls.inst.files, "big")
        os.makedirs(big)
        for i in range(cls.COUNT):
            open(os.path.join(big, "entry-with-a-longish-name-%05d.txt" % i), "w").close()

    def test_paramiko_lists_every_entry(self):
        names = self.sftp_client().listdir("big")
        self.assertEqual(len(names), self.COUNT)
        self.assertEqual(len(set(names)), self.COUNT)

    def test_openssh_lists_every_entry(self):
        r = self.openssh(["ls -1 big"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len([l for l in r.stdout.splitlines() if "entry-with" in l]), self.COUNT)


class OpenSshDefaults(InstanceCase):
    def test_get_put_rename_rm_mkdir_rmdir(self):
        src = os.path.join(self.inst.root, "local.bin")
        data = os.urandom(700 * 1024 + 1)
        with open(src, "wb") as f:
            f.write(data)
        back = os.path.join(self.inst.root, "back.bin")
        r = self.openssh(["mkdir d", "put %s d/a.bin" % src, "rename d/a.bin d/b.bin", "get d/b.bin %s" % back,
                          "rm d/b.bin", "rmdir d"])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(back, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertFalse(os.path.exists(os.path.join(self.inst.files, "d")))


class ConnectionTable(InstanceCase):
    RESTRICTIONS = {"MaxConnectionCount": 2}

    def test_failed_and_channel_less_clients_leave_no_trace(self):
        leavers = [
            lambda: self.assertRaises(paramiko.AuthenticationException, self.connect, "wrong"),
            lambda: self.connect().close(),  # logs on, opens no channel
            lambda: socket.create_connection(("127.0.0.1", self.port)).close(),  # a scanner
            lambda: self.assertRaises(paramiko.AuthenticationException, self.connect, "wrong again"),
        ]
        for leave in leavers:
            leave()
        time.sleep(0.5)  # the sessions end on their own threads
        clients = [self.sftp_client() for _ in range(2)]
        for c in clients:
            self.assertIsInstance(c.listdir("."), list)


class LogonMethods(InstanceCase):
    # Kept apart from the connection limit: sessions closed by an earlier case end on
    # the server's threads and could still count against it.
    def test_failure_lists_only_password(self):
        t = paramiko.Transport(("127.0.0.1", self.port))
        self.addCleanup(t.close)
        t.start_client(timeout=20)
        try:
            t.auth_none(USER)
            self.fail("none accepted")
        except paramiko.BadAuthenticationType as e:
            self.assertEqual(e.allowed_types, ["password"])


class ReadFlood(InstanceCase):
    def test_unread_replies_keep_memory_flat(self):
        with open(os.path.join(self.inst.files, "quarter.bin"), "wb") as f:
            f.write(os.urandom(256 * 1024))
        t = self.connect()
        self.addCleanup(t.close)
        chan = t.open_session()
        chan.invoke_subsystem("sftp")

        def packet(kind, body):
            return struct.pack(">IB", len(body) + 1, kind) + body

        def read_packet():
            head = b""
            while len(head) < 4:
                head += chan.recv(4 - len(head))
            (length,) = struct.unpack(">I", head)
            body = b""
            while len(body) < length:
                body += chan.recv(length - len(body))
            return body

        chan.sendall(packet(1, struct.pack(">I", 3)))
        self.assertEqual(read_packet()[0], 2)
        name = b"/quarter.bin"
        chan.sendall(packet(3, struct.pack(">II", 1, len(name)) + name + struct.pack(">II", 1, 0)))
        reply = read_packet()
        self.assertEqual(reply[0], 102)
        handle = reply[9:]
        before = self.rss()
        requests = b"".join(packet(5, struct.pack(">II", 2 + i, len(handle)) + handle + struct.pack(">QI", 0, 262144))
                            for i in range(600))
        sender = threading.Thread(target=lambda: chan.sendall(requests), daemon=True)
        sender.start()
        time.sleep(3)  # the replies nobody reads pile up, as far as they may
        growth = self.rss() - before
        self.assertLess(growth, 64 * 1024 * 1024, "grew by %d bytes" % growth)
        # The replies still come, in order, as the client reads.
        got = 0
        deadline = time.time() + 60
        while got < 600 and time.time() < deadline:
            reply = read_packet()
            self.assertEqual(reply[0], 103)
            self.assertEqual(struct.unpack(">I", reply[1:5])[0], 2 + got)
            got += 1
        self.assertEqual(got, 600)


class Audit(InstanceCase):
    # The safe forms, offered first; only their notes are held to "no fail".
    PREFERRED = {
        "kex": ["diffie-hellman-group-exchange-sha256", "diffie-hellman-group14-sha256"],
        "key": ["rsa-sha2-512", "rsa-sha2-256"],
        "enc": ["aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "aes128-ctr", "aes256-ctr"],
        "mac": ["hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512"],
    }

    def test_ssh_audit_finds_strict_kex_and_sound_first_choices(self):
        if not shutil.which("ssh-audit"):
            self.skipTest("ssh-audit not installed")
        out = subprocess.run(["ssh-audit", "-n", "-p", str(self.port), "127.0.0.1"], capture_output=True,
                             text=True, timeout=120).stdout
        found = {}  # family -> [(name, levels)] in the order offered
        current = None
        for line in out.splitlines():
            m = re.match(r"\((kex|key|enc|mac)\) (\S+)", line)
            if m:
                current = (m.group(2), set())
                found.setdefault(m.group(1), []).append(current)
            elif current and not line.strip().startswith("`-") and not line.startswith(" "):
                current = None
            if current:
                current[1].update(re.findall(r"\[(fail|warn|info)\]", line))
        self.assertIn("kex-strict-s-v00@openssh.com", [n for n, _ in found.get("kex", [])], out)
        for family, names in self.PREFERRED.items():
            offered = [n for n, _ in found.get(family, [])]
            self.assertEqual(offered[:len(names)], names, out)
            for name, levels in found[family][:len(names)]:
                self.assertNotIn("fail", levels, "%s %s\n%s" % (family, name, out))


if __name__ == "__main__":
    unittest.main()
