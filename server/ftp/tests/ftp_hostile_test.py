"""FTP commands holding NUL characters, and empty uploads, against a real instance (ftplib and a raw
control connection)."""
import ftplib
import io
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "support"))
from wexa_instance import Instance, free_port, items, password_digest  # noqa: E402


class FtpHostileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        inst = cls.inst = Instance()
        cls.port = free_port()
        inst.write("Users.xml", items([{"Name": "alice", "Password": password_digest("secret"),
                                        "HomeDirectory": inst.files, "AccountType": "Built-in", "IsEnabled": 1,
                                        "MaxDiskUsage": 1500}]))
        inst.write("UserGroups.xml", items([{"Name": "Everyone", "UserNames": ["alice"]},
                                            {"Name": "Administrators", "UserNames": []}]))
        # alice owns the folder: what she stores counts against her 1500 bytes.
        inst.write("Acls.xml", items([{"Name": inst.files + "/", "InheritParent": 0,
                                       "Owner": {"IsGroup": 0, "Name": "alice"},
                                       "Entries": {"Name": "alice", "Access": 3}}]))
        inst.set_access_points([("Plain FTP", cls.port)])
        with open(os.path.join(inst.files, "hello.txt"), "wb") as f:
            f.write(b"hello")
        inst.hold_service_lock()
        inst.start()
        assert inst.wait_port(cls.port), inst.log()

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def login(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=10)
        ftp.login("alice", "secret")
        return ftp

    def test_nul_in_a_command_is_refused(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            f = s.makefile("rb")

            def send(line):
                s.sendall(line + b"\r\n")
                return f.readline()

            f.readline()
            send(b"USER alice")
            self.assertTrue(send(b"PASS secret").startswith(b"230"))
            for command in (b"SIZE hello.txt\0../../x", b"MDTM hello.txt\0x", b"DELE hello.txt\0x",
                            b"RNFR hello.txt\0x", b"MKD new\0dir", b"CWD /\0/etc"):
                with self.subTest(command=command):
                    self.assertTrue(send(command).startswith(b"501"))
            # A NUL line between RNFR and RNTO leaves nothing to rename.
            self.assertTrue(send(b"RNFR hello.txt").startswith(b"350"))
            send(b"NOOP x\0y")
            self.assertTrue(send(b"RNTO moved.txt").startswith(b"5"))
        self.assertEqual(sorted(os.listdir(self.inst.files)), ["hello.txt"])

    def test_empty_upload_is_accounted(self):
        ftp = self.login()
        try:
            # Replacing 1000 bytes by nothing gives them back, every time.
            for round_ in range(3):
                ftp.storbinary("STOR q.bin", io.BytesIO(b"x" * 1000))
                ftp.storbinary("STOR q.bin", io.BytesIO(b""))
                self.assertEqual(os.path.getsize(os.path.join(self.inst.files, "q.bin")), 0, round_)
            ftp.delete("q.bin")
        finally:
            ftp.quit()


if __name__ == "__main__":
    unittest.main()
