"""SFTP server against OpenSSH's sftp client (batch mode, password through
SSH_ASKPASS): with the client's own default algorithms, with each older
algorithm the server still speaks, and without the broken ones."""
import concurrent.futures
import hashlib
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

BIN = os.environ.get("WEXA_BIN_DIR", "")
COMMON = [
    "-oStrictHostKeyChecking=no",
    "-oUserKnownHostsFile=/dev/null",
    "-oConnectTimeout=20",
]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class SftpServerCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("sftp"):
            raise unittest.SkipTest("OpenSSH sftp client not installed")
        cls.tmp = tempfile.mkdtemp(prefix="sftp-interop-")
        cls.root = os.path.join(cls.tmp, "root")
        os.mkdir(cls.root)
        cls.key = os.path.join(cls.tmp, "hostkey.pem")
        subprocess.run(["openssl", "genrsa", "-out", cls.key, "2048"], check=True, capture_output=True)
        env = dict(os.environ)
        for name in ("WEXAFTP_COMMON_APPDATA", "WEXAFTP_USER_APPDATA", "WEXAFTP_RUNTIME_DIR", "WEXAFTP_CONFIG_DIR"):
            env[name] = cls.tmp
        cls.server = subprocess.Popen(
            [os.path.join(BIN, "SftpTestServer"), "--root", cls.root, "--key", cls.key,
             "--user", "test", "--pass", "s3cret pass"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        line = cls.server.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("server did not start: %r" % line)
        cls.port = int(line.split()[1])

    @classmethod
    def tearDownClass(cls):
        cls.server.stdin.close()
        cls.server.wait(timeout=30)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def sftp(self, commands, password="s3cret pass", extra=(), loglevel="ERROR"):
        askpass = os.path.join(self.tmp, "askpass-%d-%d" % (abs(hash(password)), threading.get_ident()))
        with open(askpass, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' '" + password + "'\n")
        os.chmod(askpass, 0o700)
        batch = os.path.join(self.tmp, "batch-%s-%d" % (self.id(), threading.get_ident()))
        with open(batch, "w") as f:
            f.write("\n".join(commands) + "\n")
        env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force")
        env.pop("DISPLAY", None)
        cmd = (["sftp", "-oLogLevel=" + loglevel, "-oBatchMode=no", "-oNumberOfPasswordPrompts=1"] + COMMON + list(extra) +
               ["-b", batch, "-P", str(self.port), "test@127.0.0.1"])
        return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)

    def random_file(self, path, size):
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return sha256(path)


class Logon(SftpServerCase):
    def test_good_and_bad_password(self):
        r = self.sftp(["pwd"], loglevel="INFO")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Remote working directory: /", r.stdout)
        self.assertIn("Welcome to the test server", r.stderr)  # the banner
        r = self.sftp(["pwd"], password="wrong")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Permission denied", r.stderr)


    def test_refused_connection_gets_the_handler_text(self):
        marker = os.path.join(self.root, ".refuse")
        open(marker, "w").close()
        try:
            r = self.sftp(["pwd"])
        finally:
            os.unlink(marker)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Too many connections", r.stderr)


class Listing(SftpServerCase):
    def test_ls_of_a_folder(self):
        os.makedirs(os.path.join(self.root, "pub", "inner"), exist_ok=True)
        for name in ("one.txt", "two.bin"):
            with open(os.path.join(self.root, "pub", name), "w") as f:
                f.write(name)
        r = self.sftp(["ls -1 pub", "ls -l pub"])
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in ("one.txt", "two.bin", "inner"):
            self.assertIn(name, r.stdout)
        self.assertRegex(r.stdout, r"\nd\S+ .*inner")


    def test_two_clients_at_once(self):
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.sftp(["ls -1"])))
                   for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([r.returncode for r in results], [0, 0], [r.stderr for r in results])


class Transfers(SftpServerCase):
    def test_get_and_put_compare_by_hash(self):
        remote = os.path.join(self.root, "down.bin")
        want_down = self.random_file(remote, 3 * 1024 * 1024 + 17)
        local_up = os.path.join(self.tmp, "up.bin")
        want_up = self.random_file(local_up, 2 * 1024 * 1024 + 5)
        got = os.path.join(self.tmp, "got.bin")
        r = self.sftp(["get down.bin %s" % got, "put %s up.bin" % local_up])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256(got), want_down)
        self.assertEqual(sha256(os.path.join(self.root, "up.bin")), want_up)


class Algorithms(SftpServerCase):
    # (name, client options, what the client's log must show was chosen).
    # The client's defaults meet the safe forms; each older name is reached
    # by asking for it alone.
    CASES = [
        ("defaults", [], ["kex: algorithm: diffie-hellman-group-exchange-sha256",
                          "kex: host key algorithm: rsa-sha2-512",
                          "cipher: aes128-ctr MAC: hmac-sha2-256-etm@openssh.com compression: none",
                          "will use strict KEX ordering", "server-sig-algs=<rsa-sha2-512,rsa-sha2-256>"]),
        ("group14-sha256", ["-oKexAlgorithms=diffie-hellman-group14-sha256"],
         ["kex: algorithm: diffie-hellman-group14-sha256"]),
        ("rsa-sha2-256", ["-oHostKeyAlgorithms=rsa-sha2-256"], ["kex: host key algorithm: rsa-sha2-256"]),
        ("aes256-ctr-sha2-512", ["-oCiphers=aes256-ctr", "-oMACs=hmac-sha2-512"],
         ["cipher: aes256-ctr MAC: hmac-sha2-512 "]),
        ("aes128-gcm", ["-oCiphers=aes128-gcm@openssh.com"], ["cipher: aes128-gcm@openssh.com MAC: <implicit>"]),
        ("aes256-gcm", ["-oCiphers=aes256-gcm@openssh.com", "-C"],
         ["cipher: aes256-gcm@openssh.com MAC: <implicit> compression: zlib"]),
        ("etm-sha2-256", ["-oCiphers=aes128-ctr", "-oMACs=hmac-sha2-256-etm@openssh.com"],
         ["cipher: aes128-ctr MAC: hmac-sha2-256-etm@openssh.com "]),
        ("etm-sha2-512-cbc", ["-oCiphers=aes256-cbc", "-oMACs=hmac-sha2-512-etm@openssh.com", "-C"],
         ["cipher: aes256-cbc MAC: hmac-sha2-512-etm@openssh.com compression: zlib"]),
        ("group14-sha1", ["-oKexAlgorithms=diffie-hellman-group14-sha1"],
         ["kex: algorithm: diffie-hellman-group14-sha1"]),
        ("gex-sha1", ["-oKexAlgorithms=diffie-hellman-group-exchange-sha1"],
         ["kex: algorithm: diffie-hellman-group-exchange-sha1"]),
        ("ssh-rsa", ["-oHostKeyAlgorithms=ssh-rsa"], ["kex: host key algorithm: ssh-rsa"]),
        ("aes256-cbc-sha1", ["-oCiphers=aes256-cbc", "-oMACs=hmac-sha1"], ["cipher: aes256-cbc MAC: hmac-sha1 "]),
        ("aes128-cbc-sha1-96", ["-oCiphers=aes128-cbc", "-oMACs=hmac-sha1-96"], ["cipher: aes128-cbc MAC: hmac-sha1-96 "]),
        ("sha1-96-zlib", ["-oMACs=hmac-sha1-96", "-C"], ["MAC: hmac-sha1-96 compression: zlib"]),
    ]
    # Broken forms: a client that asks for nothing else finds no match.
    REFUSED = [
        ("diffie-hellman-group1-sha1", ["-oKexAlgorithms=diffie-hellman-group1-sha1"], "KEX algorithms"),
        ("3des-cbc", ["-oCiphers=3des-cbc"], "ciphers ctos"),
        ("hmac-md5", ["-oMACs=hmac-md5"], "MACs ctos"),
        ("hmac-md5-96", ["-oMACs=hmac-md5-96"], "MACs ctos"),
    ]

    def run_case(self, name, extra):
        local_up = os.path.join(self.tmp, "alg-up-%s.bin" % name)
        want = self.random_file(local_up, 300 * 1024 + 3)
        got = os.path.join(self.tmp, "alg-got-%s.bin" % name)
        r = self.sftp(["put %s alg-%s.bin" % (local_up, name), "get alg-%s.bin %s" % (name, got)],
                      extra=extra, loglevel="DEBUG3")
        return r, want, got

    def test_each_algorithm_transfers(self):
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            futures = [(c, pool.submit(self.run_case, c[0], c[1])) for c in self.CASES]
        for (name, _, shown), future in futures:
            with self.subTest(case=name):
                r, want, got = future.result()
                self.assertEqual(r.returncode, 0, r.stderr[-3000:])
                for text in shown:
                    self.assertIn(text, r.stderr)
                self.assertEqual(sha256(got), want)


    def test_broken_algorithms_are_not_on_offer(self):
        for name, extra, family in self.REFUSED:
            with self.subTest(case=name):
                r = self.sftp(["pwd"], extra=extra, loglevel="DEBUG3")
                self.assertNotEqual(r.returncode, 0)
                # The server's proposal, as the client logs it, names none of them.
                offer = r.stderr.split("peer server KEXINIT proposal", 1)[1].split("debug2: first_kex_follows", 1)[0]
                lines = [l for l in offer.splitlines() if l.startswith("debug2: " + family)]
                self.assertTrue(lines, offer)
                for line in lines:
                    self.assertNotIn(name, line.split(":", 2)[2].split(","))


class FolderOperations(SftpServerCase):
    def test_mkdir_rename_rm_rmdir(self):
        with open(os.path.join(self.root, "f.txt"), "w") as f:
            f.write("x")
        r = self.sftp(["mkdir made", "rename f.txt made/g.txt", "ls made"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.root, "made", "g.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "f.txt")))
        r = self.sftp(["rm made/g.txt", "rmdir made"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "made")))

    def test_failures_are_reported(self):
        r = self.sftp(["rmdir no-such-dir"])
        self.assertNotEqual(r.returncode, 0)
        r = self.sftp(["get no-such-file %s" % os.path.join(self.tmp, "never")])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("not found", r.stderr)


class PathEscape(SftpServerCase):
    def test_paths_stay_under_the_root(self):
        secret = os.path.join(self.tmp, "secret.txt")
        with open(secret, "w") as f:
            f.write("outside")
        got = os.path.join(self.tmp, "stolen.txt")
        r = self.sftp(["get ../secret.txt %s" % got])
        self.assertNotEqual(r.returncode, 0)
        self.assertFalse(os.path.exists(got))
        local = os.path.join(self.tmp, "payload.txt")
        with open(local, "w") as f:
            f.write("payload")
        r = self.sftp(["put %s ../../escaped.txt" % local, "rm ../secret.txt"])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "escaped.txt")))
        self.assertTrue(os.path.exists(secret))
        # ".." stops at "/": the upload lands in the root itself.
        self.assertTrue(os.path.exists(os.path.join(self.root, "escaped.txt")))


if __name__ == "__main__":
    unittest.main()
