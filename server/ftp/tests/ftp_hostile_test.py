"""FTP commands holding NUL characters, empty uploads, and a flood from many addresses, against a real
instance (ftplib and raw control connections)."""
import ftplib
import io
import os
import socket
import sys
import time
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


class FtpFloodTest(unittest.TestCase):
    """A flood from many addresses, each a flooder on its first connection, with many bans already in force."""
    OLD_BANS = 3000

    def setUp(self):
        inst = self.inst = Instance()
        self.addCleanup(inst.close)
        self.port = free_port()
        now = int(time.time())
        bans = "".join("<IpBans><Name>10.9.%d.%d</Name><StartTime>%d</StartTime><Duration>3600</Duration></IpBans>"
                       % (i // 250, i % 250 + 1, now) for i in range(self.OLD_BANS))
        inst.write("WexaFtpSettings.xml", '<?xml version="1.0" encoding="UTF-8"?>\n<Items><Item><Name>settings</Name>'
                   "<AttackProtection><NumberOfConnectionsToBecomeFlooder>1</NumberOfConnectionsToBecomeFlooder>"
                   "<SecondsToCountFlood>5</SecondsToCountFlood><MinutesToBanFlooder>60</MinutesToBanFlooder>"
                   "</AttackProtection>%s</Item></Items>\n" % bans)
        inst.set_access_points([("Plain FTP", self.port)])
        inst.hold_service_lock()
        inst.start()
        assert inst.wait_port(self.port), inst.log()  # this first connection bans 127.0.0.1

    def welcome(self, address):
        with socket.socket() as s:
            s.settimeout(10)
            s.bind((address, 0))
            s.connect(("127.0.0.1", self.port))
            return s.makefile("rb").readline()

    def test_every_flooder_is_refused_at_once_and_its_ban_kept(self):
        addresses = ["127.3.%d.%d" % (i // 200, i % 200 + 1) for i in range(400)]
        for address in addresses:
            self.assertIn(b"banned for flooding", self.welcome(address), address)
        # Banned, not merely counted: the second connection of each is refused too.
        for address in addresses[:5] + addresses[-5:]:
            self.assertIn(b"banned for flooding", self.welcome(address), address)
        # Stopped right after the last ban, as a service stops it.
        self.assertEqual(self.inst.stop(), 0, self.inst.log()[-2000:])
        text = self.inst.read("WexaFtpSettings.xml")
        kept = [a for a in addresses if "<Name>%s</Name>" % a in text]
        self.assertEqual(len(kept), len(addresses))
        self.assertEqual(text.count("<Name>10.9."), self.OLD_BANS)


if __name__ == "__main__":
    unittest.main()
