"""A real instance's plain FTP access point against lftp's mirror -R and ftplib, with their defaults."""
import ftplib
import hashlib
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "support"))
from wexa_instance import Instance, free_port  # noqa: E402

USER, PASSWORD = "alice", "Wonder land 7"


def tree_hashes(top):
    out = {}
    for folder, _, files in os.walk(top):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, top)] = hashlib.sha256(f.read()).hexdigest()
    return out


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


if __name__ == "__main__":
    unittest.main()
