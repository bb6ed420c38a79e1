"""The status-monitoring stream of a real instance."""
import ftplib
import unittest

from status_monitoring_support import USER, EventStream, MonitoredInstance


class StatusMonitoringTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = MonitoredInstance()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def monitor(self):
        stream = EventStream(self.server.open_request("GET", "/StatusMonitoring/"))
        self.addCleanup(stream.sock.close)
        return stream

    def test_stream_replay_and_close_request(self):
        first = self.monitor()
        # No status line: the first bytes already are an event.
        event = first.next_event()
        self.assertIsNotNone(event)
        self.assertFalse(first.raw.startswith(b"HTTP"))
        self.assertIn("Type", event)

        ftp = self.server.ftp_login()
        self.addCleanup(ftp.close)
        browse, _ = first.wait_for(lambda e: e["Type"] == "Browse Directory" and e.get("UserName") == USER[0])
        self.assertIsNotNone(browse, "no Browse Directory event after the logon")
        self.assertEqual(browse["ServerType"], "Plain FTP")
        self.assertEqual(browse["ClientAddr"], "127.0.0.1")
        connection = browse["ConnectionId"]

        # A new monitor first learns of every open connection, before log entries.
        second = self.monitor()
        replayed = second.next_event()
        self.assertEqual(replayed["Type"], "Browse Directory")
        self.assertEqual(replayed["ConnectionId"], connection)

        # Asking for the connection to be closed ends its bookkeeping: every
        # monitor is told, and later monitors no longer see it.
        second.send_event({"Type": "Connection Close", "ConnectionId": connection})
        for stream in (first, second):
            closed, _ = stream.wait_for(lambda e: e["Type"] == "Connection Close" and e.get("ConnectionId") == connection)
            self.assertIsNotNone(closed)
        # The FTP session itself is ended (PWD is answered while it is open;
        # NOOP is refused either way).
        ftp.sock.settimeout(10)
        with self.assertRaises(ftplib.all_errors):
            ftp.voidcmd("PWD")
        third = self.monitor()
        replayed = third.next_event()
        self.assertFalse(replayed["Type"] == "Browse Directory" and replayed.get("ConnectionId") == connection)

    def test_warnings_become_log_entries(self):
        stream = self.monitor()
        # A refused logon is logged; entries of level 2 and above reach monitors.
        self.server.request("GET", "/StatusMonitoring/", credentials=("nobody", "wrong"))
        entry, _ = stream.wait_for(lambda e: e["Type"] == "Log Entry" and "nobody" in e.get("String", ""))
        self.assertIsNotNone(entry)
        self.assertNotIn("ConnectionId", entry)
        self.assertIn("TimestampHigh", entry)

    def test_close_request_for_unknown_connection_is_logged(self):
        stream = self.monitor()
        # Input sent with the request head would be read as HTTP: wait for the stream.
        self.assertIsNotNone(stream.next_event())
        stream.send_event({"Type": "Connection Close", "ConnectionId": 987654321})
        stream.send_event({"Type": "Browse Directory", "ConnectionId": 1})  # ignored
        self.assertTrue(self.server.wait_for_log(
            "CStatusMonitoringResourceDomain::OnMessageReceived it != m_ValidMessages.end()"))

    def test_refusals(self):
        cases = [
            ("PUT", b"<Root/>", "400 Bad request", "PUT method is not supported for this resource"),
            ("DELETE", b"", "400 Bad request", "DELETE method is not supported for this resource"),
            ("POST", b"", "400 Bad request", "POST method is not supported for this resource"),
        ]
        for method, body, status, text in cases:
            with self.subTest(method=method):
                self.assertEqual(self.server.request(method, "/StatusMonitoring/", body), (status, text))
        status, _ = self.server.request("GET", "/StatusMonitoring/", credentials=USER)
        self.assertTrue(status.startswith("401"), status)



class HttpCloseRequestTest(unittest.TestCase):
    """A close request also ends an HTTP file-access connection."""

    def test_close_request_ends_http_connection(self):
        import base64
        import http.client
        from status_monitoring_support import free_port
        server = MonitoredInstance.__new__(MonitoredInstance)
        MonitoredInstance.__init__(server)
        self.addCleanup(server.close)
        # A second instance would need its own ports; add an HTTP access point
        # through the administration interface instead.
        port = free_port()
        name = "HTTP:%d" % port
        body = ("<Resource><Name>%s</Name><Type>HTTP</Type><IpAddress>127.0.0.1</IpAddress>"
                "<Port>%d</Port></Resource>" % (name, port))
        status, text = server.request("PUT", "/accesspoints/" + name, body)
        self.assertTrue(status.startswith("200"), text)
        self.assertTrue(server.inst.wait_port(port))

        stream = EventStream(server.open_request("GET", "/StatusMonitoring/"))
        self.addCleanup(stream.sock.close)
        self.assertIsNotNone(stream.next_event())
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.addCleanup(conn.close)
        token = base64.b64encode(("%s:%s" % USER).encode()).decode()
        conn.request("GET", "/", headers={"Authorization": "Basic " + token})
        reply = conn.getresponse()
        reply.read()
        self.assertEqual(reply.status, 200)
        event, _ = stream.wait_for(lambda e: e.get("ServerType") == "HTTP" and e.get("UserName") == USER[0])
        self.assertIsNotNone(event)
        stream.send_event({"Type": "Connection Close", "ConnectionId": event["ConnectionId"]})
        closed, _ = stream.wait_for(lambda e: e["Type"] == "Connection Close" and
                                    e.get("ConnectionId") == event["ConnectionId"])
        self.assertIsNotNone(closed)
        # The keep-alive connection is gone: the next request on it fails.
        with self.assertRaises((http.client.HTTPException, OSError)):
            conn.sock.settimeout(10)
            conn.request("GET", "/hello.txt", headers={"Authorization": "Basic " + token})
            conn.getresponse().read()
            conn.request("GET", "/hello.txt", headers={"Authorization": "Basic " + token})
            conn.getresponse().read()


if __name__ == "__main__":
    unittest.main()
