"""The administrator's file session through "/FTPS_Access/" of a real instance."""
import ftplib
import io
import os
import unittest

from status_monitoring_support import ADMIN, USER, EventStream, MonitoredInstance


class SftpTunnelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = MonitoredInstance()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def tunnel(self):
        """ftplib on the handed-over administration connection."""
        sock = self.server.open_request("GET", "/FTPS_Access/")
        ftp = ftplib.FTP()
        ftp.sock = sock
        ftp.af = sock.family
        ftp.file = sock.makefile("r", encoding=ftp.encoding)
        ftp.welcome = ftp.getresp()
        self.addCleanup(ftp.close)
        return ftp

    def test_session_on_the_server_files(self):
        ftp = self.tunnel()
        # The greeting is the first thing on the connection: no status line.
        self.assertEqual(ftp.welcome, "220 Complete")
        # Any name and password: the connection was authenticated already.
        self.assertTrue(ftp.login("whoever", "anything").startswith("230"))
        self.assertEqual(ftp.pwd().rstrip("/"), self.server.base.rstrip("/"))
        listing = []
        ftp.retrlines("LIST", listing.append)
        self.assertTrue(any(line.endswith(" hello.txt") for line in listing), listing)
        data = io.BytesIO()
        ftp.retrbinary("RETR hello.txt", data.write)
        self.assertEqual(data.getvalue(), b"hello")
        # No access-control list restricts the tunnel.
        ftp.storbinary("STOR sent.bin", io.BytesIO(b"\x00\x01payload"))
        with open(os.path.join(self.server.base, "sent.bin"), "rb") as f:
            self.assertEqual(f.read(), b"\x00\x01payload")
        ftp.delete("sent.bin")
        ftp.quit()
        # Logged in the administrator's name, not the one given to USER.
        self.assertTrue(self.server.wait_for_log("User %s logged in to the file session" % ADMIN[0]))
        self.assertTrue(self.server.wait_for_log("User %s has disconnected from Plain FTP server" % ADMIN[0]))
        self.assertNotIn("User whoever", self.server.inst.log())

    def test_tunnel_raises_no_status_events(self):
        stream = EventStream(self.server.open_request("GET", "/StatusMonitoring/"))
        self.addCleanup(stream.sock.close)
        self.assertIsNotNone(stream.next_event())
        ftp = self.tunnel()
        ftp.login("x", "y")
        ftp.retrlines("LIST", lambda line: None)
        # Events arrive in order: a tunnel event would come before alice's.
        user = self.server.ftp_login()
        self.addCleanup(user.close)
        event, seen = stream.wait_for(lambda e: e["Type"] == "Browse Directory" and e.get("UserName") == USER[0])
        self.assertIsNotNone(event)
        self.assertEqual([e for e in seen if e.get("ServerType") == "Plain FTP" and e.get("UserName") != USER[0]], [])

    def test_refusals_keep_the_connection_http(self):
        status, _ = self.server.request("GET", "/FTPS_Access/", credentials=(ADMIN[0], "wrong"))
        self.assertTrue(status.startswith("401"), status)
        status, _ = self.server.request("GET", "/FTPS_Access/", credentials=USER)
        self.assertTrue(status.startswith("401"), status)
        for method in ("PUT", "DELETE", "POST"):
            with self.subTest(method=method):
                self.assertEqual(self.server.request(method, "/FTPS_Access/", b"<Root/>" if method == "PUT" else b""),
                                 ("400 Bad request", "%s method is not supported for this resource" % method))


class SftpTunnelShutdownTest(unittest.TestCase):
    def test_shutdown_ends_open_sessions(self):
        server = MonitoredInstance()
        try:
            sock = server.open_request("GET", "/FTPS_Access/")
            reader = sock.makefile("rb")
            self.assertEqual(reader.readline(), b"220 Complete\r\n")
            sock.sendall(b"USER a\r\nPASS b\r\n")
            self.assertTrue(reader.readline().startswith(b"331"))
            self.assertTrue(reader.readline().startswith(b"230"))
            self.assertEqual(server.inst.stop(), 0)
            self.assertEqual(reader.read(), b"")
            reader.close()
            sock.close()
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
