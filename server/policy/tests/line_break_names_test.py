"""Names holding CR or LF on a real instance's FTP, HTTP and "Secure FTP" access points: none is made over any of
them, and one made on the disk directly is in no listing or reply (ftplib, http.client, paramiko)."""
import base64
import ftplib
import http.client
import os
import re
import socket
import sys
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
AUTH = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()

# Each would end its line of a listing or reply and forge what follows it.
FORGING_NAMES = [
    "end\r\n213 End of status.\r\n230 You have logged in",
    "ghost\n01-12-20  10:30AM                 5 ghost.txt",
    "lone\rcr",
    "-rw-r--r-- 1 u g 3 Jan 12  2020 ghost2.txt\n",
]
BAD_NEW_NAMES = ["new\rcr.txt", "new\nlf.txt", "new\r\nboth.txt"]
PLAIN = ["good.txt", "sub"]
# FTP and HTTP list the parent of a folder below the root as well.
WITH_PARENT = [".."] + PLAIN


def dos_names(lines):
    """Names of the lines of our FTP listing: the name follows a 39-character head."""
    return [line[39:] for line in lines]


class NamesCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = inst = Instance()
        inst.add_users([(USER, PASSWORD)])
        cls.ftp_port, cls.http_port, cls.sftp_port = inst.serve_ftp_http_sftp()
        for folder in ("listed", "made"):
            os.makedirs(os.path.join(inst.files, folder))
        listed = os.path.join(inst.files, "listed")
        with open(os.path.join(listed, "good.txt"), "wb") as f:
            f.write(b"plain")
        os.makedirs(os.path.join(listed, "sub"))
        for i, name in enumerate(FORGING_NAMES):
            path = os.path.join(listed, name)
            if i % 2:
                os.makedirs(path)
            else:
                with open(path, "wb") as f:
                    f.write(b"12345")
        with open(os.path.join(inst.files, "made", "source.txt"), "wb") as f:
            f.write(b"source")
        inst.hold_service_lock()
        inst.start()
        for port in (cls.ftp_port, cls.http_port, cls.sftp_port):
            if not inst.wait_port(port, 20):
                log = inst.log()
                inst.close()
                raise RuntimeError("instance did not listen:\n" + log)

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def ftp(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ftp_port, timeout=20)
        ftp.login(USER, PASSWORD)
        self.addCleanup(ftp.close)
        return ftp

    def raw_command(self, ftp, line):
        """Sends a command ftplib refuses to send (it holds a CR) and gives the reply's lines."""
        ftp.sock.sendall(line.encode() + b"\r\n")
        try:
            reply = ftp.getresp()
        except ftplib.Error as e:
            reply = str(e)
        return reply

    def sftp(self):
        t = paramiko.Transport(("127.0.0.1", self.sftp_port))
        t.banner_timeout = t.auth_timeout = 20
        t.connect(username=USER, password=PASSWORD)
        self.addCleanup(t.close)
        return paramiko.SFTPClient.from_transport(t)

    def made(self):
        return sorted(os.listdir(os.path.join(self.inst.files, "made")))


class Refusals(NamesCase):
    def test_sftp_makes_no_such_name(self):
        sftp = self.sftp()
        for name in BAD_NEW_NAMES:
            with self.subTest(name=name):
                path = "/made/" + name
                for what, call in (("open", lambda: sftp.open(path, "w").close()),
                                   ("mkdir", lambda: sftp.mkdir(path)),
                                   ("rename", lambda: sftp.rename("/made/source.txt", path))):
                    with self.assertRaises(IOError, msg=what) as err:
                        call()
                    self.assertIn("line breaks", str(err.exception), what)
        self.assertEqual(self.made(), ["source.txt"])
        # The session goes on: a plain name is made as ever.
        with sftp.open("/made/plain.txt", "w") as f:
            f.write(b"ok")
        self.assertEqual(self.made(), ["plain.txt", "source.txt"])
        os.remove(os.path.join(self.inst.files, "made", "plain.txt"))

    def test_ftp_makes_no_such_name_and_echoes_no_cr(self):
        ftp = self.ftp()
        ftp.cwd("/made")
        # ftplib takes a lone CR for a line break: a CR echoed raw would split the reply.
        refused = "553 File names cannot hold line breaks or NUL characters"
        cases = [("MKD lone\rcr", "550 Could not create directory /made/lone\\rcr/"),
                 ("XMKD lone\rcr", "550 Could not create directory /made/lone\\rcr/"),
                 ("STOR up\rload.txt", refused), ("APPE up\rload.txt", refused)]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.raw_command(ftp, line), expected)
        self.assertTrue(ftp.sendcmd("RNFR source.txt").startswith("350"))
        self.assertEqual(self.raw_command(ftp, "RNTO re\rnamed.txt"),
                         "553 Could not rename /made/source.txt to /made/re\\rnamed.txt")
        # Every reply was one reply: the next command gets its own answer.
        self.assertEqual(ftp.sendcmd("PWD"), '257 "/made/" is the current directory')
        self.assertEqual(self.made(), ["source.txt"])

    def test_http_upload_of_such_a_name_is_a_bad_request(self):
        body = (b"--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up\rload.txt\"\r\n"
                b"Content-Type: application/octet-stream\r\n\r\nbody\r\n--XX--\r\n")
        conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=20)
        self.addCleanup(conn.close)
        conn.request("POST", "/made/UploadFile", body=body,
                     headers={"Authorization": AUTH, "Content-Type": "multipart/form-data; boundary=XX"})
        reply = conn.getresponse()
        reply.read()
        self.assertEqual(reply.status, 400)
        self.assertEqual(self.made(), ["source.txt"])


class Listings(NamesCase):
    def test_ftp_stat_and_list_hold_only_the_plain_names(self):
        ftp = self.ftp()
        reply = ftp.sendcmd("STAT /listed").split("\n")
        self.assertEqual(reply[0], "213-status of /listed:")
        self.assertEqual(reply[-1], "213 End of status.")
        self.assertEqual(sorted(dos_names(reply[1:-1])), WITH_PARENT)
        # Nothing forged is left on the control connection.
        self.assertEqual(ftp.sendcmd("PWD"), '257 "/" is the current directory')
        lines = []
        ftp.retrlines("LIST /listed", lines.append)
        self.assertEqual(sorted(dos_names(lines)), WITH_PARENT)
        self.assertEqual(ftp.sendcmd("PWD"), '257 "/" is the current directory')
        # Nor can the names be reached one by one.
        for name in FORGING_NAMES:
            if "\n" not in name:
                with self.subTest(name=name):
                    self.assertTrue(self.raw_command(ftp, "CWD /listed/" + name).startswith("550 "))
        self.assertIn("Left out of the listing of", self.inst.log())

    def test_sftp_readdir_holds_only_the_plain_names(self):
        sftp = self.sftp()
        self.assertEqual(sorted(sftp.listdir("/listed")), PLAIN)
        for entry in sftp.listdir_attr("/listed"):
            self.assertNotRegex(entry.longname, "[\r\n]")

    def test_http_listing_holds_only_the_plain_names(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=20)
        self.addCleanup(conn.close)
        conn.request("GET", "/listed/", headers={"Authorization": AUTH})
        reply = conn.getresponse()
        page = reply.read().decode()
        self.assertEqual(reply.status, 200)
        rows = re.findall(r'<tr data-order="\d+"[^>]*>.*?<a href="[^"]*">(.*?)</a>', page, re.S)
        self.assertEqual(sorted(rows), WITH_PARENT)
        for name in ("end%0D%0A213", "lone%0Dcr"):
            conn.request("GET", "/listed/" + name, headers={"Authorization": AUTH})
            reply = conn.getresponse()
            reply.read()
            self.assertEqual(reply.status, 400, name)


if __name__ == "__main__":
    unittest.main()
