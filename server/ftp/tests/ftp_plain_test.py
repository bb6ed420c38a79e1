"""Plain FTP against python3's ftplib and raw control connections."""
import bz2
import ftplib
import hashlib
import io
import os
import re
import socket
import struct
import time
import unittest
import zlib

from ftp_common import PASSWORD, USER, RawControl, ServerTestCase, big_random, wait_until

LIST_LINE = re.compile(r"^(\d\d-\d\d-\d\d  \d\d:\d\d(AM|PM)|00-00-00  00:00AM)       (<DIR>         |[ \d]{14}) (.+)$")


def pasv_port(reply):
    nums = re.search(r"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", reply).groups()
    return int(nums[4]) * 256 + int(nums[5])


def epsv_port(reply):
    return int(re.search(r"\(\|\|\|(\d+)\|\)", reply).group(1))


def read_to_end(conn):
    data = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk


class Replies(ServerTestCase):
    """Replies of the verbs that move no file data, word for word."""

    def test_greeting_and_logon(self):
        c = self.raw(login=False)
        self.assertEqual(c.cmd("user nobody"), ["331 Hello nobody, please provide a password"])
        self.assertEqual(c.cmd("PASS wrong"), ["530 Invalid user name or password"])
        self.assertEqual(c.cmd("USER"), ["331 Hello , please provide a password"])
        self.assertEqual(c.cmd("USER " + USER)[0][:3], "331")
        self.assertEqual(c.cmd("PASS " + PASSWORD), ["230 You have logged in"])
        self.assertEqual(c.cmd("USER other"), ["503 Already logged in"])
        self.assertEqual(c.cmd("QUIT"), ["221 Have a nice day"])
        self.assertTrue(c.closed())

    def test_simple_verbs(self):
        c = self.raw()
        table = [
            ("SYST", ["215 Windows_NT"]),
            ("PWD", ['257 "/" is the current directory']),
            ("TYPE A", ["200 Type ASCII"]),
            ("TYPE I", ["200 Type binary"]),
            ("TYPE A N", ["504 Unknown type A N"]),
            ("TYPE i", ["504 Unknown type i"]),
            ("STAT", ["211 Status: Running"]),
            ("NOOP", ["500 Command 'NOOP' not recognized"]),
            ("", ["500 Command '' not recognized"]),
            ("ABOR", ["500 Command 'ABOR' not recognized"]),
            ("PBSZ 0", ["500 Command 'PBSZ 0' not recognized"]),
            ("AUTH TLS", ["500 Command 'AUTH TLS' not recognized"]),
            ("MODE S", ["200 Mode set to stream"]),
            ("MODE B", ["504 Mode 'B' is not implemented"]),
            ("OPTS MODE Z LEVEL 5", ["200 Level setting ignored"]),
            ("OPTS UTF8 ON", ["504 Not implemented"]),
            ("REST -1", ["500 Invalid restart position -1"]),
            ("REST abc", ["500 Invalid restart position abc"]),
            ("REST 100", ["350 Restarting at 100"]),
            ("REST 0", ["350 Restarting at 0"]),
            ("UPLOAD_SIZE 12x", ["200 Next upload size set to 12x"]),
            ("PORT 1,2,3", ["500 Syntax error"]),
            ("PORT 127,0,0,1,300,1", ["500 Syntax error"]),
            ("PORT 127,0,0,1,0,0", ["500 Syntax error"]),
            ("PORT 127,0,0,1,x,1", ["500 Syntax error"]),
            ("PORT (127,0,0,1,200,10)", ["200 PORT command successful"]),
            ("SITE HELP", ["214 No SITE commands supported"]),
            ("SITE ECHO", ["200-first line", " second", " third", "200 Command successful"]),
            ("SITE BOGUS", ["451 Unknown SITE command"]),
            ("RNTO nowhere", ["503 Bad sequence of commands"]),
            ("SIZE missing.bin", ["550 /missing.bin no such file"]),
            ("MDTM missing.bin", ["550 /missing.bin no such file"]),
            ("CWD missing", ["550 Path /missing/ does not exist"]),
        ]
        for command, expected in table:
            with self.subTest(command=command):
                self.assertEqual(c.cmd(command), expected)

    def test_help_and_feat(self):
        c = self.raw()
        verbs = ["APPE", "CDUP", "CWD", "DELE", "EPSV", "FEAT", "HELP", "LIST", "MDTM", "MKD", "MODE", "OPTS",
                 "PASS", "PASV", "PORT", "PWD", "QUIT", "REST", "RETR", "RMD", "RNFR", "RNTO", "SITE", "SIZE", "STAT",
                 "STOR", "STOU", "SYST", "TYPE", "UPLOAD_SIZE", "USER", "XCRC", "XMKD", "XRMD"]
        self.assertEqual(c.cmd("HELP"),
                         ["214-Supported commands are:"] + [" " + v for v in verbs] + ["214 end of reply."])
        feats = ["EPSV", "MDTM", "MODE", "OPTS", "PASV", "SIZE", "TYPE", "UPLOAD_SIZE", "UTF8", "XCRC", "XMKD",
                 "XRMD"]
        self.assertEqual(c.cmd("FEAT"), ["211-Extended features supported:"] + [" " + f for f in feats] +
                         ["211 END"])

    def test_pipelined_lines_and_bare_lf(self):
        c = self.raw()
        c.send("PWD\nSYST\r\nTYPE I\r\n")
        self.assertEqual(c.reply(), ['257 "/" is the current directory'])
        self.assertEqual(c.reply(), ["215 Windows_NT"])
        self.assertEqual(c.reply(), ["200 Type binary"])

    def test_overlong_line_is_refused_and_closed(self):
        c = self.raw()
        c.send("STAT " + "a" * 20000)
        self.assertEqual(c.reply(), ["500 Command line too long"])
        self.assertTrue(c.closed())

    def test_session_record_and_disconnects(self):
        def disconnects(c):
            return int(c.cmd("SITE DISCONNECTS")[0].split("=")[1])
        c = self.raw()
        self.assertEqual(c.cmd("SITE SESSION")[0], "200-type=Plain FTP server=Test FTP client=127.0.0.1")
        before = disconnects(c)
        self.write_file("count.txt", b"x")
        port = pasv_port(c.cmd("PASV")[0])
        c.send("RETR count.txt\r\n")
        d = socket.create_connection(("127.0.0.1", port))
        self.assertEqual(c.reply()[0][:3], "150")
        while d.recv(1024):
            pass
        self.assertEqual(c.reply()[0][:3], "226")
        # The transfer's own copy of the session has ended.
        self.assertEqual(disconnects(c), before + 1)
        other = self.raw(login=False)
        other.cmd("QUIT")
        # The connection that ended is ended too once its handler is released
        # (connections of earlier cases may end meanwhile as well).
        self.assertTrue(wait_until(lambda: disconnects(c) >= before + 2, timeout=40))

    def test_refused_connection_gets_one_221(self):
        self.write_file(".refuse", b"")
        try:
            c = RawControl(self.server.port)
            self.assertEqual(c.reply(), ["221 Too many connections"])
            self.assertTrue(c.closed())
        finally:
            os.unlink(self.server.path(".refuse"))

    def test_file_verbs_refused_before_logon(self):
        c = self.raw(login=False)
        self.assertEqual(c.cmd("MKD x"), ["550 Could not create directory /x/"])
        self.assertEqual(c.cmd("CWD /"), ["550 Path / does not exist"])
        self.assertFalse(os.path.exists(self.server.path("x")))


class Folders(ServerTestCase):
    def test_folders_rename_delete(self):
        c = self.raw()
        self.assertEqual(c.cmd("MKD docs"), ["250 Directory /docs/ created"])
        self.assertEqual(c.cmd("MKD docs"), ["550 Could not create directory /docs/"])
        self.assertEqual(c.cmd("XMKD docs/sub"), ["250 Directory /docs/sub/ created"])
        self.assertEqual(c.cmd("CWD docs"), ["250 Working directory changed successfully to /docs/"])
        self.assertEqual(c.cmd("PWD"), ['257 "/docs/" is the current directory'])
        self.assertEqual(c.cmd("CWD sub"), ["250 Working directory changed successfully to /docs/sub/"])
        self.assertEqual(c.cmd("CDUP"), ["250 Working directory changed successfully to /docs/"])
        self.assertEqual(c.cmd("CWD ../../.."), ["250 Working directory changed successfully to /"])
        self.assertEqual(c.cmd("CWD /docs"), ["250 Working directory changed successfully to /docs/"])
        self.assertEqual(c.cmd("CWD /"), ["250 Working directory changed successfully to /"])
        self.write_file("docs/a.txt", b"hello")
        self.write_file("docs/b.txt", b"other")
        self.assertEqual(c.cmd("CWD docs/a.txt"), ["550 Path /docs/a.txt/ does not exist"])
        self.assertEqual(c.cmd("SIZE docs/a.txt"), ["213 5"])
        mtime = time.strftime("%Y%m%d%H%M%S", time.gmtime(os.path.getmtime(self.server.path("docs/a.txt"))))
        self.assertEqual(c.cmd("MDTM /docs/a.txt"), ["213 " + mtime])
        # Rename onto an existing name never replaces it.
        self.assertEqual(c.cmd("RNFR docs/a.txt"), ["350 File /docs/a.txt exists, please specify target name"])
        self.assertEqual(c.cmd("RNTO docs/b.txt"), ["451 Could not rename /docs/a.txt to /docs/b.txt"])
        self.assertEqual(self.read_file("docs/b.txt"), b"other")
        # RNTO only straight after a successful RNFR.
        self.assertEqual(c.cmd("RNTO docs/c.txt"), ["503 Bad sequence of commands"])
        self.assertEqual(c.cmd("RNFR docs/a.txt")[0][:3], "350")
        self.assertEqual(c.cmd("PWD")[0][:3], "257")
        self.assertEqual(c.cmd("RNTO docs/c.txt"), ["503 Bad sequence of commands"])
        self.assertEqual(c.cmd("RNFR docs/missing"), ["550 File /docs/missing does not exist"])
        self.assertEqual(c.cmd("RNTO docs/c.txt"), ["503 Bad sequence of commands"])
        self.assertEqual(c.cmd("RNFR docs/a.txt")[0][:3], "350")
        self.assertEqual(c.cmd("RNTO docs/sub/c.txt"), ["250 File /docs/a.txt renamed to /docs/sub/c.txt"])
        self.assertEqual(self.read_file("docs/sub/c.txt"), b"hello")
        self.assertEqual(c.cmd("RNFR docs/sub")[0][:3], "350")
        self.assertEqual(c.cmd("RNTO moved"), ["250 File /docs/sub renamed to /moved"])
        self.assertEqual(c.cmd("RMD moved"), ["451 Could not delete directory /moved/"])
        self.assertEqual(c.cmd("DELE moved/c.txt"), ["250 File /moved/c.txt deleted"])
        self.assertEqual(c.cmd("DELE moved/c.txt"), ["451 Could not delete /moved/c.txt"])
        self.assertEqual(c.cmd("XRMD moved"), ["250 Directory /moved/ deleted"])
        self.assertFalse(os.path.exists(self.server.path("moved")))

    def test_utf8_names(self):
        f = self.ftp()
        f.encoding = "utf-8"
        f.mkd("données")
        f.storbinary("STOR données/über.txt", io.BytesIO(b"u"))
        self.assertTrue(os.path.exists(self.server.path("données", "über.txt")))
        lines = []
        f.retrlines("LIST données", lines.append)
        self.assertTrue(lines[0].endswith(" über.txt"), lines)
        f.quit()

    def test_paths_stay_under_the_root(self):
        c = self.raw()
        self.write_file("top.txt", b"x")
        self.assertEqual(c.cmd("SIZE ../../../../top.txt"), ["213 1"])
        self.assertEqual(c.cmd("SIZE /..\\..\\top.txt"), ["213 1"])
        self.assertEqual(c.cmd("CWD /../.."), ["250 Working directory changed successfully to /"])

    def test_listing_format(self):
        os.makedirs(self.server.path("list/folder"))
        self.write_file("list/file one.bin", b"x" * 1234)
        f = self.ftp()
        lines = []
        f.retrlines("LIST list", lines.append)
        self.assertEqual(len(lines), 2)
        byname = {}
        for line in lines:
            m = LIST_LINE.match(line)
            self.assertIsNotNone(m, line)
            byname[m.group(4)] = line
        self.assertEqual(byname["file one.bin"][24:], "          1234 file one.bin")
        self.assertEqual(byname["folder"][24:], "<DIR>          folder")
        mtime = time.strftime("%m-%d-%y  %I:%M%p", time.gmtime(os.path.getmtime(self.server.path("list/folder"))))
        self.assertEqual(byname["folder"][:24], mtime + " " * 7)
        # Options are dropped; STAT lists over the control connection.
        same = []
        f.retrlines("LIST -la /list", same.append)
        self.assertEqual(sorted(same), sorted(lines))
        stat = f.sendcmd("STAT -l list").splitlines()
        self.assertEqual(stat[0], "213-status of -l list:")
        self.assertEqual(stat[-1], "213 End of status.")
        self.assertEqual(sorted(stat[1:-1]), sorted(lines))
        self.assertRaises(ftplib.error_perm, f.retrlines, "LIST missing", lambda l: None)
        f.quit()


class Transfers(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.big = big_random()
        with open(cls.server.path("big.bin"), "wb") as fh:
            fh.write(cls.big)

    def download(self, f, name, rest=None):
        out = io.BytesIO()
        f.retrbinary("RETR " + name, out.write, rest=rest)
        return out.getvalue()

    def test_big_file_passive_epsv_and_active(self):
        digest = hashlib.sha256(self.big).hexdigest()
        for mode in ("pasv", "epsv", "port"):
            with self.subTest(mode=mode):
                f = self.ftp()
                f.set_pasv(mode != "port")
                if mode == "epsv":
                    f.af = socket.AF_INET6  # ftplib uses EPSV for IPv6 peers
                    f.sock.family  # keep the real socket
                f.storbinary("STOR up-%s.bin" % mode, io.BytesIO(self.big))
                self.assertEqual(hashlib.sha256(self.read_file("up-%s.bin" % mode)).hexdigest(), digest)
                self.assertEqual(hashlib.sha256(self.download(f, "up-%s.bin" % mode)).hexdigest(), digest)
                f.quit()

    def test_epsv_then_retr(self):
        c = self.raw()
        reply = c.cmd("EPSV")[0]
        self.assertRegex(reply, r"^229 Entering extended passive mode \(\|\|\|\d+\|\)$")
        port = epsv_port(reply)
        # The default range keeps out of the ports outgoing connections take.
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
        self.assertTrue(port < low or port > high, port)
        self.write_file("small.txt", b"0123456789")
        c.send("RETR small.txt\r\n")
        d = socket.create_connection(("127.0.0.1", port))
        self.assertEqual(c.reply(), ["150 Opening binary mode data connection for /bin/ls"])
        self.assertEqual(read_to_end(d), b"0123456789")
        self.assertEqual(c.reply(), ["226 /small.txt : file download complete"])

    def test_small_download_ends_in_its_last_segment(self):
        # The data of a small download and the end of its connection reach
        # the client in one segment: it reads both on one wake-up.
        data = os.urandom(4096)
        self.write_file("one-segment.bin", data)
        c = self.raw()
        self.assertEqual(c.cmd("TYPE I"), ["200 Type binary"])
        port = pasv_port(c.cmd("PASV")[0])
        d = socket.create_connection(("127.0.0.1", port))
        c.send("RETR one-segment.bin\r\n")
        self.assertEqual(c.reply()[0][:4], "150 ")
        self.assertEqual(read_to_end(d), data)
        self.assertEqual(c.reply(), ["226 /one-segment.bin : file download complete"])
        # tcpi_segs_in of struct tcp_info: the SYN-ACK and one more.
        segments_in = struct.unpack_from("I", d.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256), 140)[0]
        d.close()
        self.assertEqual(segments_in, 2)

    def test_small_download_replies_leave_together_after_the_data(self):
        # A small file the socket takes whole: its 150 and 226 reach the
        # client in one send, once the data connection has ended, and the
        # client reads both on one wake-up. A large one has its 150 first.
        for size, together in ((0, True), (4096, True), (65536, True), (4 << 20, False)):
            with self.subTest(size=size):
                data = os.urandom(size)
                self.write_file("replies.bin", data)
                c = self.raw()
                self.assertEqual(c.cmd("TYPE I"), ["200 Type binary"])
                port = pasv_port(c.cmd("PASV")[0])
                d = socket.create_connection(("127.0.0.1", port))
                c.send("RETR replies.bin\r\n")
                self.assertEqual(c.reply(), ["150 Opening binary mode data connection for /bin/ls"])
                if together:
                    self.assertEqual(c.buf, b"226 /replies.bin : file download complete\r\n")
                self.assertEqual(read_to_end(d), data)
                d.close()
                self.assertEqual(c.reply(), ["226 /replies.bin : file download complete"])
                self.assertEqual(c.cmd("QUIT")[0][:4], "221 ")

    def test_retr_sends_what_the_file_holds_when_it_is_read(self):
        # The file grows after RETR opened it and before the data connection
        # is up: the download still carries all of it.
        def held_open(name):
            fds = "/proc/%d/fd" % self.server.proc.pid
            for fd in os.listdir(fds):
                try:
                    if os.readlink(os.path.join(fds, fd)) == self.server.path(name):
                        return True
                except OSError:
                    pass  # closed meanwhile
            return False

        for name, at_open, grown, rest in (("late.bin", b"", b"filled later", None),
                                           ("grown-rest.bin", b"abcd", b"efghij", 6)):
            with self.subTest(name=name):
                c = self.raw()
                self.write_file(name, at_open)
                if rest is not None:
                    self.assertEqual(c.cmd("REST %d" % rest), ["350 Restarting at %d" % rest])
                port = epsv_port(c.cmd("EPSV")[0])
                c.send("RETR %s\r\n" % name)
                self.assertTrue(wait_until(lambda: held_open(name)))
                with open(self.server.path(name), "ab") as f:
                    f.write(grown)
                d = socket.create_connection(("127.0.0.1", port))
                self.assertEqual(c.reply(), ["150 Opening binary mode data connection for /bin/ls"])
                self.assertEqual(read_to_end(d), (at_open + grown)[rest or 0:])
                d.close()
                self.assertEqual(c.reply(), ["226 /%s : file download complete" % name])

    def test_rest_resume(self):
        f = self.ftp()
        self.assertEqual(self.download(f, "big.bin", rest=1000000), self.big[1000000:])
        self.assertEqual(self.download(f, "big.bin"), self.big)  # the offset is used once
        # REST before STOR resumes an upload (what lftp relies on).
        f.storbinary("STOR rest.bin", io.BytesIO(b"abcdefgh"))
        f.sendcmd("REST 4")
        f.storbinary("STOR rest.bin", io.BytesIO(b"WXYZ"))
        self.assertEqual(self.read_file("rest.bin"), b"abcdWXYZ")
        f.storbinary("STOR rest.bin", io.BytesIO(b"new"))  # the offset is used once
        self.assertEqual(self.read_file("rest.bin"), b"new")
        f.quit()

    def test_append_and_overwrite(self):
        f = self.ftp()
        f.storbinary("APPE app.bin", io.BytesIO(b"first"))
        f.storbinary("APPE app.bin", io.BytesIO(b"+second"))
        self.assertEqual(self.read_file("app.bin"), b"first+second")
        f.storbinary("STOR app.bin", io.BytesIO(b"new"))
        self.assertEqual(self.read_file("app.bin"), b"new")
        f.storbinary("STOR app.bin", io.BytesIO(b""))
        self.assertEqual(self.read_file("app.bin"), b"")
        f.quit()

    def test_stou_does_not_clobber(self):
        os.makedirs(self.server.path("unique"))
        f = self.ftp()
        f.cwd("unique")
        names = set()
        for i in range(3):
            reply = f.storbinary("STOU", io.BytesIO(b"payload %d" % i))
            m = re.match(r"^226 (/unique/~[0-9A-F]{8}\.TMP) : file upload complete$", reply)
            self.assertIsNotNone(m, reply)
            names.add(m.group(1))
        self.assertEqual(len(names), 3)
        contents = sorted(self.read_file(n[1:]) for n in names)
        self.assertEqual(contents, [b"payload 0", b"payload 1", b"payload 2"])
        f.quit()

    def test_mode_z_downloads(self):
        f = self.ftp()
        self.assertEqual(f.sendcmd("MODE Z"), "200 Mode set to compressed")
        self.write_file("mid.bin", self.big[:3 * 1024 * 1024])
        z = self.download(f, "mid.bin")
        self.assertEqual(z[:1], b"\x78")
        self.assertEqual(zlib.decompress(z), self.big[:3 * 1024 * 1024])
        self.assertEqual(f.sendcmd("OPTS MODE Z ENGINE BZIP2"), "200 Mode set to BZIP2")
        self.write_file("text.txt", b"compress me " * 5000)
        b = self.download(f, "text.txt")
        self.assertEqual(b[:3], b"BZh")
        self.assertEqual(bz2.decompress(b), b"compress me " * 5000)
        self.assertEqual(f.sendcmd("MODE Z"), "200 Mode set to compressed")
        self.assertEqual(zlib.decompress(self.download(f, "text.txt")), b"compress me " * 5000)
        listing = io.BytesIO()
        f.retrbinary("LIST", listing.write)
        self.assertIn(b"mid.bin", zlib.decompress(listing.getvalue()))
        f.sendcmd("MODE S")
        f.quit()

    def test_mode_z_uploads(self):
        f = self.ftp()
        f.sendcmd("MODE Z")
        payload = os.urandom(300000) + b"tail" * 10000
        cases = [
            ("zlib.bin", zlib.compress(payload), payload),
            ("bzip2.bin", bz2.compress(payload), payload),
            ("plain.bin", b"\x00plain data", b"\x00plain data"),
            ("short.bin", b"ab", b"ab"),  # too short to recognise: kept as sent
        ]
        for name, sent, stored in cases:
            with self.subTest(name=name):
                f.storbinary("STOR " + name, io.BytesIO(sent))
                self.assertEqual(self.read_file(name), stored)
        with self.assertRaises(ftplib.error_temp):
            f.storbinary("STOR broken.bin", io.BytesIO(zlib.compress(payload)[:-100]))
        f.sendcmd("MODE S")
        f.quit()

    def test_ascii_line_ends(self):
        f = self.ftp()
        self.write_file("unix.txt", b"one\ntwo\r\nthree\n" * 3000)
        self.assertEqual(f.sendcmd("TYPE A"), "200 Type ASCII")
        conn = f.transfercmd("RETR unix.txt")
        got = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            got += chunk
        conn.close()
        f.voidresp()
        self.assertEqual(got, b"one\r\ntwo\r\nthree\r\n" * 3000)
        conn = f.transfercmd("STOR dos.txt")
        conn.sendall(b"a\r\nb\r\n\r\nc\rd\n" * 5000)
        conn.close()
        f.voidresp()
        self.assertEqual(self.read_file("dos.txt"), b"a\nb\n\nc\rd\n" * 5000)
        # A CR LF split across two reads is translated once.
        c = self.raw()
        c.cmd("TYPE A")
        port = pasv_port(c.cmd("PASV")[0])
        c.send("STOR split.txt\r\n")
        d = socket.create_connection(("127.0.0.1", port))
        self.assertEqual(c.reply(), ["150 Opening ASCII mode data connection for /bin/ls"])
        d.sendall(b"left\r")
        time.sleep(0.3)
        d.sendall(b"\nright\r")
        d.close()
        self.assertEqual(c.reply(), ["226 /split.txt : file upload complete"])
        self.assertEqual(self.read_file("split.txt"), b"left\nright\r")
        f.quit()

    def test_xcrc(self):
        c = self.raw()
        self.write_file("empty.bin", b"")
        self.write_file("name with spaces.bin", b"spaced content")
        self.assertEqual(c.cmd("XCRC big.bin"), ["200 %x" % zlib.crc32(self.big)])
        self.assertEqual(c.cmd("XCRC empty.bin"), ["200 0"])
        self.assertEqual(c.cmd("XCRC big.bin 1000"), ["200 %x" % zlib.crc32(self.big[:1000])])
        self.assertEqual(c.cmd("XCRC name with spaces.bin"), ["200 %x" % zlib.crc32(b"spaced content")])
        self.assertEqual(c.cmd("XCRC name with spaces.bin 6"), ["200 %x" % zlib.crc32(b"spaced")])
        self.assertEqual(c.cmd("XCRC missing.bin"), ["451 Could not read file /missing.bin"])

    def test_abor_during_download_and_upload(self):
        f = self.ftp()
        conn = f.transfercmd("RETR big.bin")
        self.assertEqual(len(conn.recv(8192)) > 0, True)
        f.sock.sendall(b"ABOR\r\n")
        self.assertEqual(f.getresp(), "226 Transfer aborted")
        conn.close()
        self.assertEqual(f.sendcmd("PWD"), '257 "/" is the current directory')
        # ABOR mid-upload keeps the partial file.
        conn = f.transfercmd("STOR partial.bin")
        conn.sendall(b"x" * 100000)
        time.sleep(0.3)
        f.sock.sendall(b"ABOR\r\n")
        self.assertEqual(f.getresp(), "226 Transfer aborted")
        conn.close()
        self.assertTrue(0 < len(self.read_file("partial.bin")) <= 100000)
        # Another command during a transfer is refused and the transfer goes on.
        conn = f.transfercmd("RETR big.bin")
        first = conn.recv(65536)
        f.sock.sendall(b"PWD\r\n")
        with self.assertRaises(ftplib.error_perm) as refused:
            f.getresp()
        self.assertEqual(str(refused.exception), "503 Bad sequence of commands")
        rest = b""
        while True:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            rest += chunk
        conn.close()
        self.assertEqual(first + rest, self.big)
        self.assertEqual(f.voidresp(), "226 /big.bin : file download complete")
        f.quit()

    def test_abor_of_a_download_the_client_stopped_reading(self):
        # The client reads a little and no more: the server's side of the
        # data connection fills, and the ABOR must still be answered, passive
        # and active alike, binary and ASCII.
        for pasv in (True, False):
            for kind in ("I", "A"):
                with self.subTest(pasv=pasv, type=kind):
                    f = self.ftp()
                    f.sock.settimeout(10)
                    f.set_pasv(pasv)
                    f.voidcmd("TYPE " + kind)
                    conn = f.transfercmd("RETR big.bin")
                    self.assertTrue(len(conn.recv(8192)) > 0)
                    time.sleep(0.3)
                    f.sock.sendall(b"ABOR\r\n")
                    self.assertEqual(f.getresp(), "226 Transfer aborted")
                    conn.close()
                    self.assertEqual(f.sendcmd("PWD"), '257 "/" is the current directory')
                    f.quit()

    def test_slow_upload_is_not_timed_out(self):
        # Small pieces for longer than the 10 s data time-out, never 10 s
        # apart: each piece counts as coming, and every byte is stored.
        c = self.raw()
        c.cmd("TYPE I")
        port = pasv_port(c.cmd("PASV")[0])
        c.send("STOR slow.bin\r\n")
        d = socket.create_connection(("127.0.0.1", port))
        self.assertEqual(c.reply()[0][:3], "150")
        sent = b""
        for i in range(12):
            piece = bytes([65 + i]) * 700
            d.sendall(piece)
            sent += piece
            time.sleep(1)
        d.close()
        self.assertEqual(c.reply(), ["226 /slow.bin : file upload complete"])
        self.assertEqual(self.read_file("slow.bin"), sent)

    def test_broken_upload_is_not_reported_complete(self):
        c = self.raw()
        port = pasv_port(c.cmd("PASV")[0])
        c.send("STOR broken.bin\r\n")
        d = socket.create_connection(("127.0.0.1", port))
        self.assertEqual(c.reply()[0][:3], "150")
        d.sendall(b"y" * 50000)
        time.sleep(0.2)
        d.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        d.close()  # reset, not an orderly end
        self.assertEqual(c.reply(), ["426 Connection aborted"])

    def test_download_refused_and_missing(self):
        c = self.raw()
        self.assertEqual(c.cmd("RETR missing.bin")[0][:4], "550 ")
        os.makedirs(self.server.path("adir"), exist_ok=True)
        self.assertEqual(c.cmd("RETR adir")[0][:4], "550 ")

    def test_passive_connection_only_from_control_peer(self):
        c = self.raw()
        self.write_file("peer.txt", b"for the control peer only")
        port = pasv_port(c.cmd("PASV")[0])
        c.send("RETR peer.txt\r\n")
        intruder = socket.socket()
        intruder.bind(("127.0.0.2", 0))
        intruder.connect(("127.0.0.1", port))
        self.assertEqual(c.reply()[0][:3], "150")
        intruder.settimeout(5)
        try:
            got = intruder.recv(100)
        except ConnectionResetError:
            got = b""
        self.assertEqual(got, b"")
        d = socket.create_connection(("127.0.0.1", port))
        data = b""
        while True:
            chunk = d.recv(65536)
            if not chunk:
                break
            data += chunk
        self.assertEqual(data, b"for the control peer only")
        self.assertEqual(c.reply(), ["226 /peer.txt : file download complete"])

    def test_data_connection_made_before_the_command(self):
        # Most clients connect before they send the command. The 150 still
        # comes while nothing is read from or sent on the data connection:
        # also when nothing moves at all, and when a stranger's connection
        # waits first and the client's own comes only after the 150.
        self.write_file("early.txt", b"made before the command")
        os.makedirs(self.server.path("early-empty"), exist_ok=True)
        cases = [
            # command, stranger first, client connects after the 150, upload, download, last reply
            ("RETR early.txt", False, False, None, b"made before the command",
             "226 /early.txt : file download complete"),
            ("LIST early-empty", False, False, None, b"", "226 Transfer complete"),
            ("STOR early-up.txt", False, False, b"sent after the 150", None,
             "226 /early-up.txt : file upload complete"),
            ("RETR early.txt", True, True, None, b"made before the command",
             "226 /early.txt : file download complete"),
        ]
        for command, stranger_first, late, upload, download, last in cases:
            with self.subTest(command=command, stranger_first=stranger_first):
                c = self.raw()
                port = pasv_port(c.cmd("PASV")[0])
                stranger = None
                if stranger_first:
                    stranger = socket.socket()
                    stranger.bind(("127.0.0.2", 0))
                    stranger.connect(("127.0.0.1", port))
                d = None if late else socket.create_connection(("127.0.0.1", port))
                c.send(command + "\r\n")
                self.assertEqual(c.reply()[0][:4], "150 ")
                if late:
                    d = socket.create_connection(("127.0.0.1", port))
                if upload is None:
                    self.assertEqual(read_to_end(d), download)
                else:
                    d.sendall(upload)
                d.close()
                self.assertEqual(c.reply(), [last])
                if upload is not None:
                    self.assertEqual(self.read_file("early-up.txt"), upload)
                if stranger:
                    stranger.close()
                c.cmd("QUIT")

    def test_active_connect_failure(self):
        c = self.raw()
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()  # nobody listens there now
        self.assertEqual(c.cmd("PORT 10,0,0,1,%d,%d" % (port // 256, port % 256)), ["200 PORT command successful"])
        c.send("LIST\r\n")
        self.assertEqual(c.reply(), ["150 Opening binary mode data connection for /bin/ls"])
        self.assertEqual(c.reply(), ["425 Couldn't open data connection to 127.0.0.1:%d" % port])


if __name__ == "__main__":
    unittest.main()
