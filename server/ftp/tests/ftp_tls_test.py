"""FTPS, explicit and implicit, against python3's FTP_TLS and raw TLS sockets."""
import ftplib
import hashlib
import io
import re
import socket
import ssl
import unittest

from ftp_common import PASSWORD, USER, RawControl, ServerTestCase, big_random, client_context


class ImplicitFTP_TLS(ftplib.FTP_TLS):
    """TLS from the first byte on the control connection."""

    def connect(self, host, port, timeout=30):
        self.host, self.port, self.timeout = host, port, timeout
        self.sock = socket.create_connection((host, port), timeout)
        self.af = self.sock.family
        self.sock = self.context.wrap_socket(self.sock, server_hostname=host)
        self.file = self.sock.makefile("r", encoding=self.encoding)
        self.welcome = self.getresp()
        return self.welcome


class ReusingFTP_TLS(ftplib.FTP_TLS):
    """Resumes the control connection's TLS session on data connections."""

    reused = []

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
            self.reused.append(conn.session_reused)
        return conn, size


class Explicit(ServerTestCase):
    mode = "explicit"

    def tls(self):
        f = ftplib.FTP_TLS(context=client_context())
        f.connect("127.0.0.1", self.server.port, timeout=30)
        self.assertEqual(f.auth(), "234 Authentication method accepted")
        f.login(USER, PASSWORD)
        return f

    def test_protected_transfers(self):
        data = big_random()
        f = self.tls()
        self.assertEqual(f.prot_p(), "200 Protection level set to Private")
        f.storbinary("STOR secret.bin", io.BytesIO(data))
        self.assertEqual(hashlib.sha256(self.read_file("secret.bin")).digest(), hashlib.sha256(data).digest())
        out = io.BytesIO()
        f.retrbinary("RETR secret.bin", out.write)
        self.assertEqual(out.getvalue(), data)
        lines = []
        f.retrlines("LIST", lines.append)
        self.assertTrue(any(line.endswith(" secret.bin") for line in lines))
        # A client that sends clear data after PROT P is refused.
        f._prot_p = False
        conn = f.transfercmd("STOR clear.bin")
        try:
            conn.sendall(b"x" * 1000000)
        except OSError:
            pass
        conn.close()
        with self.assertRaises(ftplib.error_temp) as refused:
            f.voidresp()
        self.assertEqual(str(refused.exception), "425 TLS negotiation on the data connection failed")
        self.assertEqual(len(self.read_file("clear.bin")), 0)
        f.quit()

    def test_data_connection_resumes_control_session(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                ctx = client_context()
                ctx.maximum_version = version
                f = ReusingFTP_TLS(context=ctx)
                f.reused = []
                f.connect("127.0.0.1", self.server.port, timeout=30)
                f.auth()
                f.login(USER, PASSWORD)
                f.prot_p()
                f.retrlines("LIST", lambda line: None)
                f.retrlines("LIST", lambda line: None)
                self.assertEqual(f.reused, [True, True])
                f.quit()

    def test_clear_data_after_prot_c(self):
        f = self.tls()
        f.prot_p()
        self.assertEqual(f.sendcmd("PROT C"), "200 Protection level set to Clear")
        f.prot_c = lambda: None
        f._prot_p = False
        out = io.BytesIO()
        self.write_file("clear.txt", b"clear text")
        f.retrbinary("RETR clear.txt", out.write)
        self.assertEqual(out.getvalue(), b"clear text")
        f.quit()

    def test_auth_replies(self):
        c = self.raw(login=False)
        self.assertEqual(c.cmd("PBSZ 0"), ["503 Security data exchange not complete"])
        self.assertEqual(c.cmd("PROT P"), ["503 Security data exchange not complete"])
        self.assertEqual(c.cmd("AUTH tls"), ["500 Authentication method tls is not supported"])
        self.assertEqual(c.cmd("AUTH KERBEROS"), ["500 Authentication method KERBEROS is not supported"])
        self.assertEqual(c.cmd("auth SSL"), ["234 Authentication method accepted"])
        c.wrap()
        self.assertEqual(c.cmd("AUTH TLS"), ["500 Authentication method TLS is not supported"])
        self.assertEqual(c.cmd("PROT P"), ["503 Security data exchange not complete"])
        self.assertEqual(c.cmd("PBSZ 0"), ["200 PBSZ=0"])
        self.assertEqual(c.cmd("PROT S"), ["536 Protection level S is not supported"])
        help_lines = c.cmd("HELP")
        self.assertEqual(help_lines[1:3], [" APPE", " auth"])
        self.assertEqual(c.cmd("FEAT")[-2:], [" auth", "211 END"])

    def test_lines_sent_before_tls_are_dropped(self):
        c = self.raw(login=False)
        c.send("AUTH TLS\r\nUSER " + USER + "\r\nPASS " + PASSWORD + "\r\n")
        self.assertEqual(c.reply(), ["234 Authentication method accepted"])
        c.buf = b""
        try:
            c.wrap()
        except (ssl.SSLError, ConnectionResetError, OSError):
            return  # the handshake saw the clear lines and failed: nothing ran
        # Nothing that came in clear was run: not logged in, no stray replies.
        self.assertEqual(c.cmd("PWD"), ['257 "/" is the current directory'])
        self.assertEqual(c.cmd("MKD injected"), ["550 Could not create directory /injected/"])

    def test_session_type_is_ftps(self):
        c = self.raw(login=False)
        self.assertEqual(c.cmd("SITE SESSION")[0], "200-type=Explicit FTPS server=Test FTPS client=127.0.0.1")


class Implicit(ServerTestCase):
    mode = "implicit"

    def test_implicit_protected_roundtrip(self):
        data = big_random(4 * 1024 * 1024)
        f = ImplicitFTP_TLS(context=client_context())
        self.assertEqual(f.connect("127.0.0.1", self.server.port), "220 Welcome to the Wexa FTP server")
        f.login(USER, PASSWORD)
        f.prot_p()
        f.storbinary("STOR imp.bin", io.BytesIO(data))
        out = io.BytesIO()
        f.retrbinary("RETR imp.bin", out.write)
        self.assertEqual(out.getvalue(), data)
        self.assertEqual(f.sendcmd("SITE SESSION").splitlines()[0],
                         "200-type=Implicit FTPS server=Test FTPS client=127.0.0.1")
        with self.assertRaises(ftplib.error_perm) as err:
            f.sendcmd("AUTH TLS")
        self.assertEqual(str(err.exception), "500 Authentication method TLS is not supported")
        f.quit()

    def test_plain_client_gets_nothing(self):
        c = RawControl(self.server.port, timeout=5)
        c.send("USER test\r\n")
        with self.assertRaises((EOFError, socket.timeout, ConnectionResetError)):
            c.line()


if __name__ == "__main__":
    unittest.main()
