"""curl and lftp against the FTP and FTPS servers."""
import hashlib
import os
import subprocess
import tempfile
import unittest

from ftp_common import PASSWORD, USER, TestServer, big_random

CURL_BASE = ["curl", "-sS", "--max-time", "60", "-u", "%s:%s" % (USER, PASSWORD)]


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=120, **kw)


class ClientsBase(unittest.TestCase):
    mode = "plain"

    @classmethod
    def setUpClass(cls):
        cls.server = TestServer(cls.mode)
        cls.local = tempfile.mkdtemp(prefix="wexaftp-client-")
        cls.big = os.path.join(cls.local, "big.bin")
        with open(cls.big, "wb") as f:
            f.write(big_random())

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        subprocess.run(["rm", "-rf", cls.local])

    def curl(self, url_path, *extra, scheme="ftp"):
        url = "%s://127.0.0.1:%d/%s" % (scheme, self.server.port, url_path)
        r = run(CURL_BASE + list(extra) + [url])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return r.stdout


class Curl(ClientsBase):
    def test_upload_download_list(self):
        self.curl("curl-big.bin", "-T", self.big)
        self.assertEqual(sha(self.server.path("curl-big.bin")), sha(self.big))
        out = os.path.join(self.local, "down.bin")
        self.curl("curl-big.bin", "-o", out)
        self.assertEqual(sha(out), sha(self.big))
        listing = self.curl("").decode()
        self.assertIn("curl-big.bin", listing)
        self.assertRegex(listing, r"\d\d-\d\d-\d\d  \d\d:\d\d[AP]M +\d+ curl-big\.bin\r?\n")

    def test_active_mode_and_resume(self):
        self.curl("active.bin", "-T", self.big, "-P", "127.0.0.1")
        out = os.path.join(self.local, "active.bin")
        self.curl("active.bin", "-P", "127.0.0.1", "-o", out)
        self.assertEqual(sha(out), sha(self.big))
        with open(self.big, "rb") as f:
            head = f.read(5 * 1024 * 1024)
        partial = os.path.join(self.local, "partial.bin")
        with open(partial, "wb") as f:
            f.write(head)
        self.curl("active.bin", "-C", "-", "-o", partial)
        self.assertEqual(sha(partial), sha(self.big))

    def test_quote_commands(self):
        os.makedirs(self.server.path("q"), exist_ok=True)
        with open(self.server.path("q", "a.txt"), "w") as f:
            f.write("a")
        self.curl("q/", "-Q", "RNFR q/a.txt", "-Q", "RNTO q/b.txt", "-Q", "MKD q/new", "-Q", "DELE q/b.txt")
        self.assertFalse(os.path.exists(self.server.path("q", "a.txt")))
        self.assertFalse(os.path.exists(self.server.path("q", "b.txt")))
        self.assertTrue(os.path.isdir(self.server.path("q", "new")))

    def test_missing_file_fails(self):
        r = run(CURL_BASE + ["ftp://127.0.0.1:%d/missing.bin" % self.server.port])
        self.assertNotEqual(r.returncode, 0)


class SmallFiles(ClientsBase):
    """Files of a few KiB, as clients fetch many of them in one session: each
    client gets every byte and ends with success."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.makedirs(cls.server.path("few"), exist_ok=True)
        cls.sizes = {"empty.bin": 0, "one.bin": 1, "page.bin": 4096, "corked.bin": 65536, "more.bin": 65537}
        for name, size in cls.sizes.items():
            with open(cls.server.path("few", name), "wb") as f:
                f.write(os.urandom(size))

    def fetched(self, folder):
        for name in self.sizes:
            with self.subTest(name=name):
                self.assertEqual(sha(os.path.join(folder, name)), sha(self.server.path("few", name)))

    def test_curl_lftp_wget(self):
        names = sorted(self.sizes)
        base = "ftp://127.0.0.1:%d/few/" % self.server.port
        clients = {
            # One session, one transfer after the other.
            "curl": CURL_BASE + [base + "{%s}" % ",".join(names), "-o", "#1"],
            "lftp": ["lftp", "-u", "%s,%s" % (USER, PASSWORD), "-e",
                     "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 20; set ftp:ssl-allow no; "
                     "mget few/*; bye", "ftp://127.0.0.1:%d" % self.server.port],
            "wget": ["wget", "-q", "--tries=1", "--timeout=20", "--user", USER, "--password", PASSWORD]
                    + [base + name for name in names],
        }
        for client, argv in clients.items():
            with self.subTest(client=client):
                folder = tempfile.mkdtemp(prefix=client + "-", dir=self.local)
                r = run(argv, cwd=folder)
                self.assertEqual(r.returncode, 0, (r.stdout + r.stderr).decode())
                self.fetched(folder)


class Lftp(ClientsBase):
    def lftp(self, script, extra=""):
        settings = "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 20; " + extra
        r = run(["lftp", "-u", "%s,%s" % (USER, PASSWORD), "-e", settings + script + "; bye",
                 "ftp://127.0.0.1:%d" % self.server.port], cwd=self.local)
        self.assertEqual(r.returncode, 0, (r.stdout + r.stderr).decode())
        return r.stdout.decode()

    def test_put_get_ls_folders(self):
        out = self.lftp("set ftp:ssl-allow no; mkdir lf; cd lf; put big.bin -o lf-big.bin; "
                        "get lf-big.bin -o back.bin; ls; mv lf-big.bin renamed.bin; cls -1; rm renamed.bin; "
                        "cd ..; rmdir lf")
        self.assertIn("lf-big.bin", out)
        self.assertIn("renamed.bin", out)
        self.assertEqual(sha(os.path.join(self.local, "back.bin")), sha(self.big))
        self.assertFalse(os.path.exists(self.server.path("lf")))

    def test_active_and_resume(self):
        self.lftp("set ftp:ssl-allow no; set ftp:passive-mode no; put big.bin -o lf-act.bin")
        self.assertEqual(sha(self.server.path("lf-act.bin")), sha(self.big))
        with open(self.big, "rb") as f:
            head = f.read(3 * 1024 * 1024)
        with open(os.path.join(self.local, "cont.bin"), "wb") as f:
            f.write(head)
        self.lftp("set ftp:ssl-allow no; get -c lf-act.bin -o cont.bin")
        self.assertEqual(sha(os.path.join(self.local, "cont.bin")), sha(self.big))


class CurlExplicitTls(ClientsBase):
    mode = "explicit"

    def test_ssl_reqd(self):
        self.curl("tls.bin", "--ssl-reqd", "-k", "-T", self.big)
        self.assertEqual(sha(self.server.path("tls.bin")), sha(self.big))
        out = os.path.join(self.local, "tls-down.bin")
        self.curl("tls.bin", "--ssl-reqd", "-k", "-o", out)
        self.assertEqual(sha(out), sha(self.big))
        self.assertIn("tls.bin", self.curl("", "--ssl-reqd", "-k").decode())


class LftpExplicitTls(Lftp.__bases__[0]):
    mode = "explicit"

    def test_protected_put_get(self):
        settings = ("set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no; "
                    "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 20; ")
        r = run(["lftp", "-u", "%s,%s" % (USER, PASSWORD), "-e",
                 settings + "put big.bin -o lftp-tls.bin; get lftp-tls.bin -o lftp-back.bin; ls; bye",
                 "ftp://127.0.0.1:%d" % self.server.port], cwd=self.local)
        self.assertEqual(r.returncode, 0, (r.stdout + r.stderr).decode())
        self.assertEqual(sha(self.server.path("lftp-tls.bin")), sha(self.big))
        self.assertEqual(sha(os.path.join(self.local, "lftp-back.bin")), sha(self.big))


class CurlImplicitTls(ClientsBase):
    mode = "implicit"

    def test_ftps_scheme(self):
        self.curl("imp.bin", "-k", "-T", self.big, scheme="ftps")
        self.assertEqual(sha(self.server.path("imp.bin")), sha(self.big))
        out = os.path.join(self.local, "imp-down.bin")
        self.curl("imp.bin", "-k", "-o", out, scheme="ftps")
        self.assertEqual(sha(out), sha(self.big))


if __name__ == "__main__":
    unittest.main()
