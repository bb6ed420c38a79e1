"""A real instance's plain FTP access point against lftp's mirror -R and put, curl and ftplib, with their
defaults."""
import base64
import ctypes
import ftplib
import hashlib
import mmap
import os
import random
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "support"))
from wexa_instance import Instance, free_port, items, password_digest, read_http_reply  # noqa: E402

USER, PASSWORD = "alice", "Wonder land 7"


def tree_hashes(top):
    out = {}
    for folder, _, files in os.walk(top):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, top)] = hashlib.sha256(f.read()).hexdigest()
    return out


class _IoVec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]


def send_in_fragments(sock, pieces):
    """Sends each piece from a page of its own, spliced to the socket: every segment then carries many small
    fragments, as segments from a network card do."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.vmsplice.argtypes = [ctypes.c_int, ctypes.POINTER(_IoVec), ctypes.c_size_t, ctypes.c_uint]
    libc.vmsplice.restype = ctypes.c_ssize_t
    page = mmap.PAGESIZE
    pages = mmap.mmap(-1, page * len(pieces))
    for i, piece in enumerate(pieces):
        pages[i * page:i * page + len(piece)] = piece
    base = ctypes.addressof((ctypes.c_char * len(pages)).from_buffer(pages))
    r, w = os.pipe()
    try:
        for first in range(0, len(pieces), 8):
            chunk = pieces[first:first + 8]
            iov = (_IoVec * len(chunk))(*[_IoVec(base + (first + j) * page, len(p)) for j, p in enumerate(chunk)])
            left = libc.vmsplice(w, iov, len(chunk), 0)
            if left != sum(map(len, chunk)):
                raise OSError(ctypes.get_errno(), "vmsplice")
            while left:
                left -= os.splice(r, sock.fileno(), left)
    finally:
        os.close(r)
        os.close(w)


class InstanceCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = Instance()
        cls.inst.add_users([(USER, PASSWORD)])
        cls.port = free_port()
        cls.inst.set_access_points([("Plain FTP", cls.port)])
        cls.inst.hold_service_lock()
        cls.inst.start()
        assert cls.inst.wait_port(cls.port, 20), cls.inst.log()

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()


class LftpMirror(InstanceCase):
    def test_mirror_reverse_of_a_tree(self):
        src = os.path.join(self.inst.root, "src")
        for i in range(150):
            folder = os.path.join(src, "d%d" % (i % 5))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "f%03d.bin" % i), "wb") as f:
                f.write(os.urandom(100 + i * 37))
        # mirror -R sends SITE CHMOD after every file; the user has no such
        # command, and a transient answer would make lftp retry each one.
        r = subprocess.run(["lftp", "-u", "%s,%s" % (USER, PASSWORD), "-e", "mirror -R %s /up; bye" % src,
                            "ftp://127.0.0.1:%d" % self.port], capture_output=True, text=True, timeout=100,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(tree_hashes(os.path.join(self.inst.files, "up")), tree_hashes(src))
        # Again into the tree that is there now, with one file more: lftp
        # creates the target first, and takes a refusal of an existing
        # folder for an answer only when it is permanent.
        with open(os.path.join(src, "d0", "later.bin"), "wb") as f:
            f.write(os.urandom(1000))
        r = subprocess.run(["lftp", "-u", "%s,%s" % (USER, PASSWORD), "-e", "mirror -R %s /up; bye" % src,
                            "ftp://127.0.0.1:%d" % self.port], capture_output=True, text=True, timeout=100,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(tree_hashes(os.path.join(self.inst.files, "up")), tree_hashes(src))

    def test_missing_site_command_is_permanent(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=20)
        ftp.login(USER, PASSWORD)
        try:
            with self.assertRaises(ftplib.error_perm) as err:
                ftp.sendcmd("SITE CHMOD 644 x")
            self.assertEqual(str(err.exception), "504 Command CHMOD not supported")
        finally:
            ftp.quit()


class Logon(InstanceCase):
    def test_unknown_name_and_wrong_password_answer_alike(self):
        answers = []
        for user, password in ((USER, "wrong"), ("nobody-here", "wrong")):
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", self.port, timeout=20)
            with self.assertRaises(ftplib.error_perm) as err:
                ftp.login(user, password)
            answers.append(str(err.exception))
            ftp.close()
        self.assertEqual(answers[0], answers[1])
        self.assertEqual(answers[0], "530 Unknown user name or bad password.")
        # The log still tells them apart.
        log = self.inst.log()
        self.assertIn("No such user: 'nobody-here'", log)
        self.assertIn("Logon failed for 'alice', wrong password", log)


class Uploads(unittest.TestCase):
    """Binary uploads of a user with a disk quota who owns the folder: what clients send is stored byte for
    byte, the quota stops an upload past it, and an ABOR keeps what came before it."""
    LIMIT = 3 << 20

    @classmethod
    def setUpClass(cls):
        inst = cls.inst = Instance()
        cls.port = free_port()
        inst.write("Users.xml", items([{"Name": USER, "Password": password_digest(PASSWORD),
                                        "HomeDirectory": inst.files, "AccountType": "Built-in", "IsEnabled": 1,
                                        "MaxDiskUsage": cls.LIMIT}]))
        inst.write("UserGroups.xml", items([{"Name": "Everyone", "UserNames": [USER]},
                                            {"Name": "Administrators", "UserNames": []}]))
        inst.write("Acls.xml", items([{"Name": inst.files + "/", "InheritParent": 0,
                                       "Owner": {"IsGroup": 0, "Name": USER},
                                       "Entries": {"Name": USER, "Access": 3}}]))
        inst.set_access_points([("Plain FTP", cls.port)])
        inst.hold_service_lock()
        inst.start()
        assert inst.wait_port(cls.port, 20), inst.log()

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def ftp(self):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.port, timeout=20)
        f.login(USER, PASSWORD)
        f.voidcmd("TYPE I")
        return f

    def local(self, size):
        path = os.path.join(self.inst.root, "src-%d.bin" % size)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def stored(self, name):
        with open(os.path.join(self.inst.files, name), "rb") as f:
            return f.read()

    def run_client(self, argv):
        return subprocess.run(argv, capture_output=True, text=True, timeout=100, stdin=subprocess.DEVNULL)

    def test_clients_store_every_byte(self):
        url = "ftp://127.0.0.1:%d/" % self.port
        clients = {
            "curl": lambda src, name: ["curl", "-sS", "-u", "%s:%s" % (USER, PASSWORD), "-T", src, url + name],
            "lftp": lambda src, name: ["lftp", "-u", "%s,%s" % (USER, PASSWORD), "-e",
                                       "set net:max-retries 1; put %s -o %s; bye" % (src, name), url],
        }
        for size in (1, 65537, (1 << 20) + 17, (2 << 20) + 4099):
            src = self.local(size)
            with open(src, "rb") as f:
                sent = f.read()
            for client, argv in clients.items():
                with self.subTest(client=client, size=size):
                    name = "%s-%d.bin" % (client, size)
                    r = self.run_client(argv(src, name))
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(self.stored(name), sent)
                    # Deleted again, so the quota holds every upload of the table.
                    f = self.ftp()
                    f.delete(name)
                    f.quit()

    def test_quota_stops_an_upload_past_it(self):
        too_big = self.local(self.LIMIT + (1 << 20))
        r = self.run_client(["curl", "-sS", "-u", "%s:%s" % (USER, PASSWORD), "-T", too_big,
                             "ftp://127.0.0.1:%d/over.bin" % self.port])
        # The refusal ends the upload with 451, which curl reports as a partial transfer.
        self.assertEqual(r.returncode, 18, r.stdout + r.stderr)
        self.assertIn("451", r.stderr)
        with open(too_big, "rb") as f:
            sent = f.read()
        kept = self.stored("over.bin")
        self.assertLessEqual(len(kept), self.LIMIT)
        self.assertEqual(kept, sent[:len(kept)])
        f = self.ftp()
        f.delete("over.bin")
        # With the file gone its bytes are free again: an upload of the whole quota fits.
        full = self.local(self.LIMIT)
        with open(full, "rb") as src:
            self.assertTrue(f.storbinary("STOR full.bin", src).startswith("226"))
        with open(full, "rb") as src:
            self.assertEqual(self.stored("full.bin"), src.read())
        f.delete("full.bin")
        f.quit()

    def test_a_slow_upload_is_stored_whole(self):
        # Pieces far below the low-water mark, for longer than the 10 s data
        # time-out but never 10 s apart: each counts as coming.
        f = self.ftp()
        conn = f.transfercmd("STOR slow.bin")
        sent = b""
        for i in range(12):
            piece = os.urandom(700)
            conn.sendall(piece)
            sent += piece
            time.sleep(1)
        conn.close()
        self.assertEqual(f.voidresp(), "226 /slow.bin : file upload complete")
        self.assertEqual(self.stored("slow.bin"), sent)
        f.delete("slow.bin")
        f.quit()

    def test_unusual_segments_are_stored_whole(self):
        # Segments of many small fragments fill the server's pipe by its
        # slots, not its bytes, also just before the end; urgent data is
        # stepped over, as a receive does.
        def fragments(conn):
            pieces = [os.urandom(100) for _ in range(count)]
            send_in_fragments(conn, pieces)
            return b"".join(pieces)

        def urgent(conn):
            conn.sendall(b"a" * 1000)
            time.sleep(0.3)
            conn.send(b"U", socket.MSG_OOB)
            time.sleep(0.3)
            conn.sendall(b"b" * 1000)
            time.sleep(0.3)
            return b"a" * 1000 + b"b" * 1000

        for name, count, send in (("fragments", 256, fragments), ("fragments", 512, fragments),
                                  ("fragments", 600, fragments), ("urgent", 1, urgent)):
            with self.subTest(name=name, count=count):
                f = self.ftp()
                conn = f.transfercmd("STOR odd.bin")
                sent = send(conn)
                conn.close()
                self.assertEqual(f.voidresp(), "226 /odd.bin : file upload complete")
                self.assertEqual(self.stored("odd.bin"), sent)
                f.delete("odd.bin")
                f.quit()

    def test_abor_keeps_what_came_before_it(self):
        f = self.ftp()
        body = os.urandom(300000)
        conn = f.transfercmd("STOR partial.bin")
        conn.sendall(body)
        time.sleep(0.5)
        f.sock.sendall(b"ABOR\r\n")
        self.assertEqual(f.getresp(), "226 Transfer aborted")
        conn.close()
        self.assertEqual(self.stored("partial.bin"), body)
        f.delete("partial.bin")
        f.quit()


def crowded_range(width=16, free=2):
    """(start, end exclusive, held sockets): width consecutive ports of the test band, all but free of them
    held by listeners of this process."""
    rng = random.SystemRandom()
    for _ in range(200):
        start = rng.randrange(12000, 19000)
        held = []
        try:
            for port in range(start, start + width):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                held.append(s)
                s.bind(("127.0.0.1", port))
                s.listen(1)
        except OSError:
            for s in held:
                s.close()
            continue
        for s in held[:free]:
            s.close()
        return start, start + width, held[free:]
    raise RuntimeError("no free block of %d ports" % width)


def admin_get(port, path, auth=b"admin:admin pw"):
    token = base64.b64encode(auth).decode()
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: Basic %s\r\n\r\n" % (path, token)).encode())
        return read_http_reply(s)


class PassivePorts(unittest.TestCase):
    """The passive data ports: a range that other sockets crowd still serves every PASV and EPSV while a port
    is free, and the administration interface reports the range the server draws from."""

    @classmethod
    def setUpClass(cls):
        inst = cls.inst = Instance()
        inst.add_users([(USER, PASSWORD), ("admin", "admin pw")], admins=["admin"])
        cls.crowded_port, cls.default_port, cls.admin_port = free_port(), free_port(), free_port()
        cls.start, cls.end, cls.held = crowded_range()
        inst.write("AccessPoints.xml", items([
            {"Name": "Plain FTP:%d" % cls.crowded_port, "Type": "Plain FTP", "IpAddress": "127.0.0.1",
             "Port": cls.crowded_port, "DataPortStart": cls.start, "DataPortEnd": cls.end},
            # Written as the administrator's defaults leave it: no range of its own.
            {"Name": "Plain FTP:%d" % cls.default_port, "Type": "Plain FTP", "IpAddress": "127.0.0.1",
             "Port": cls.default_port},
            {"Name": "Administrative:%d" % cls.admin_port, "Type": "Administrative", "IpAddress": "127.0.0.1",
             "Port": cls.admin_port}]))
        with open(os.path.join(inst.files, "hello.txt"), "wb") as f:
            f.write(b"hello world")
        inst.hold_service_lock()
        inst.start()
        for port in (cls.crowded_port, cls.default_port, cls.admin_port):
            assert inst.wait_port(port, 20), inst.log()

    @classmethod
    def tearDownClass(cls):
        for s in cls.held:
            s.close()
        cls.inst.close()

    def ftp(self, port):
        f = ftplib.FTP()
        f.connect("127.0.0.1", port, timeout=20)
        f.login(USER, PASSWORD)
        self.addCleanup(f.close)
        return f

    def reported_range(self, port):
        status, _, body = admin_get(self.admin_port, "/accesspoints/Plain%%20FTP:%d" % port)
        self.assertEqual(status, "HTTP/1.1 200 OK", body)
        text = body.decode()
        value = lambda name: int(text.split("<%s>" % name)[1].split("<")[0])  # noqa: E731
        return value("DataPortStart"), value("DataPortEnd")

    def test_a_crowded_range_serves_every_pasv_and_epsv_while_a_port_is_free(self):
        free = {self.start, self.start + 1}
        f = self.ftp(self.crowded_port)
        for i in range(20):
            with self.subTest(transfer=i):
                lines = []
                f.retrlines("LIST", lines.append)  # ftplib's passive mode: PASV
                self.assertTrue(any("hello.txt" in line for line in lines), lines)
                reply = f.sendcmd("EPSV")
                self.assertTrue(reply.startswith("229 "), reply)
                self.assertIn(int(reply.split("|||")[1].split("|")[0]), free)
                last = f.makepasv()[1]
                self.assertIn(last, free)
        # The last listener holds one free port until the next PASV or EPSV has answered: with the other one
        # taken too, the answer is 425 and the control connection goes on.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as spare:
            spare.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the data connections' TIME_WAIT
            deadline = time.time() + 20
            while True:  # the listener before the last is closed just after the last reply
                try:
                    spare.bind(("127.0.0.1", (free - {last}).pop()))
                    break
                except OSError:
                    if time.time() > deadline:
                        raise
                    time.sleep(0.05)
            spare.listen(1)
            for verb in ("PASV", "EPSV"):
                with self.assertRaises(ftplib.error_temp) as refused:
                    f.sendcmd(verb)
                self.assertEqual(str(refused.exception), "425 Can't process the %s command" % verb)
            self.assertTrue(f.sendcmd("PWD").startswith("257"))
        self.assertEqual(self.reported_range(self.crowded_port), (self.start, self.end))

    def test_the_reported_range_is_the_one_passive_ports_come_from(self):
        start, end = self.reported_range(self.default_port)
        self.assertGreater(end, start)
        f = self.ftp(self.default_port)
        for _ in range(30):
            port = f.makepasv()[1]
            self.assertGreaterEqual(port, start)
            self.assertLess(port, end)


if __name__ == "__main__":
    unittest.main()
