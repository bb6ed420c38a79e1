"""Named pipes, sockets and other files that are not regular files, in a real instance's served folder: FTP,
HTTP and "Secure FTP" refuse to transfer them promptly, as files that cannot be opened, the session goes on,
listings still show them, and the instance stops cleanly afterwards (ftplib, curl, paramiko)."""
import ftplib
import io
import os
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "support"))
from wexa_instance import Instance  # noqa: E402

try:
    import paramiko
except ImportError:  # Debian's package under another interpreter
    sys.path.append("/usr/lib/python3/dist-packages")
    import paramiko

import warnings  # noqa: E402

warnings.filterwarnings("ignore", module="paramiko")
USER, PASSWORD = "alice", "Wonder land 7"
# Every refusal must come well within this; a session stuck opening a pipe never answers.
PROMPT = 10
# Not regular files a user can make: a pipe without a reader, one with a
# reader waiting (an open does not wait, a write would go to the reader),
# a listening socket.
SPECIAL = ["pipe", "readpipe", "sock"]


class SpecialFilesCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = inst = Instance()
        inst.add_users([(USER, PASSWORD)])
        cls.ftp_port, cls.http_port, cls.sftp_port = inst.serve_ftp_http_sftp()
        cls.folder = os.path.join(inst.files, "pipes")
        os.makedirs(cls.folder)
        with open(os.path.join(cls.folder, "good.txt"), "wb") as f:
            f.write(b"plain")
        os.mkfifo(os.path.join(cls.folder, "pipe"))
        os.mkfifo(os.path.join(cls.folder, "readpipe"))
        cls.reader = os.open(os.path.join(cls.folder, "readpipe"), os.O_RDONLY | os.O_NONBLOCK)
        # A short relative name: the whole path may be too long for a socket's address.
        cls.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        here = os.getcwd()
        try:
            os.chdir(cls.folder)
            cls.listener.bind("sock")
        finally:
            os.chdir(here)
        cls.listener.listen(1)
        inst.hold_service_lock()
        inst.start()
        for port in (cls.ftp_port, cls.http_port, cls.sftp_port):
            if not inst.wait_port(port, 20):
                log = inst.log()
                cls.release()
                raise RuntimeError("instance did not listen:\n" + log)

    @classmethod
    def release(cls):
        # A server stuck opening a pipe is let go by its other end, so that it can be stopped at all.
        for name in ("pipe", "readpipe"):
            try:
                fd = os.open(os.path.join(cls.folder, name), os.O_RDWR | os.O_NONBLOCK)
                os.close(fd)
            except OSError:
                pass
        os.close(cls.reader)
        cls.listener.close()
        cls.inst.close()

    @classmethod
    def tearDownClass(cls):
        rc = cls.inst.stop(timeout=60)
        log = cls.inst.log()
        cls.release()
        if rc != 0:
            raise AssertionError("the instance did not stop cleanly (%r):\n%s" % (rc, log))

    def setUp(self):
        self.assertEqual(sorted(os.listdir(self.folder)), ["good.txt"] + SPECIAL)

    def tearDown(self):
        # Nothing was written through: the pipe's reader has no bytes, the pipes are pipes still.
        try:
            self.assertEqual(os.read(self.reader, 100), b"")
        except BlockingIOError:
            pass
        for name in ("pipe", "readpipe"):
            self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(self.folder, name)).st_mode), name)


class Ftp(SpecialFilesCase):
    def ftp(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ftp_port, timeout=PROMPT)
        ftp.login(USER, PASSWORD)
        self.addCleanup(ftp.close)
        ftp.cwd("/pipes")
        return ftp

    def test_transfers_are_refused_and_the_session_goes_on(self):
        ftp = self.ftp()
        # The replies to a file that cannot be opened: an upload's before its data connection.
        for name in SPECIAL:
            for what, call, reply in (
                    ("STOR", lambda: ftp.storbinary("STOR " + name, io.BytesIO(b"data")), "451"),
                    ("APPE", lambda: ftp.storbinary("APPE " + name, io.BytesIO(b"data")), "451"),
                    ("RETR", lambda: ftp.retrbinary("RETR " + name, lambda b: None), "550"),
                    ("XCRC", lambda: ftp.sendcmd("XCRC " + name), "451")):
                with self.subTest(name=name, command=what):
                    with self.assertRaises(ftplib.Error) as err:
                        call()
                    self.assertTrue(str(err.exception).startswith(reply + " "), str(err.exception))
                    self.assertEqual(ftp.pwd(), "/pipes/")
        # Listings show them as ever; files go on moving.
        lines = []
        ftp.retrlines("LIST", lines.append)
        self.assertEqual(sorted(line[39:] for line in lines), ["..", "good.txt"] + SPECIAL)
        got = []
        ftp.retrbinary("RETR good.txt", got.append)
        self.assertEqual(b"".join(got), b"plain")


class Http(SpecialFilesCase):
    def curl(self, *args):
        r = subprocess.run(["curl", "-s", "-S", "--max-time", str(PROMPT), "-u", "%s:%s" % (USER, PASSWORD),
                            "-o", "/dev/null", "-w", "%{http_code}"] + list(args),
                           capture_output=True, timeout=PROMPT + 20)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def test_downloads_are_refused(self):
        for name in SPECIAL:
            with self.subTest(name=name):
                rc, code, err = self.curl("http://127.0.0.1:%d/pipes/%s" % (self.http_port, name))
                self.assertEqual(rc, 0, err)
                self.assertIn(code, ("403", "404"))
        self.assertEqual(self.curl("http://127.0.0.1:%d/pipes/good.txt" % self.http_port)[:2], (0, "200"))

    def test_uploads_are_refused(self):
        with tempfile.TemporaryDirectory() as d:
            for name in SPECIAL:
                with self.subTest(name=name):
                    local = os.path.join(d, name)
                    with open(local, "wb") as f:
                        f.write(b"data")
                    rc, code, err = self.curl("-F", "file=@" + local,
                                              "http://127.0.0.1:%d/pipes/UploadFile" % self.http_port)
                    # An error page, or the connection closed on a body the server will not take.
                    self.assertTrue((rc == 0 and code == "403") or rc in (52, 55, 56), (rc, code, err))


class Sftp(SpecialFilesCase):
    def sftp(self):
        t = paramiko.Transport(("127.0.0.1", self.sftp_port))
        t.banner_timeout = t.auth_timeout = 20
        t.connect(username=USER, password=PASSWORD)
        self.addCleanup(t.close)
        sftp = paramiko.SFTPClient.from_transport(t)
        sftp.get_channel().settimeout(PROMPT)
        return sftp

    def test_opens_are_refused_and_the_session_goes_on(self):
        sftp = self.sftp()
        for name in SPECIAL:
            for mode in ("r", "w", "a", "r+"):
                with self.subTest(name=name, mode=mode):
                    with self.assertRaises(IOError) as err:
                        sftp.open("/pipes/" + name, mode).close()
                    self.assertNotIsInstance(err.exception, socket.timeout)
                    self.assertEqual(sftp.normalize("/pipes"), "/pipes")
        for name in SPECIAL:
            with self.subTest(name=name, call="truncate"):
                with self.assertRaises(IOError) as err:
                    sftp.truncate("/pipes/" + name, 0)
                self.assertNotIsInstance(err.exception, socket.timeout)
        self.assertEqual(sorted(sftp.listdir("/pipes")), ["good.txt"] + SPECIAL)
        with sftp.open("/pipes/good.txt", "r") as f:
            self.assertEqual(f.read(), b"plain")


if __name__ == "__main__":
    unittest.main()
