"""The listing page in headless Chromium: it renders, its links and icons
load, and its form uploads a file. Driven over the DevTools protocol."""
import base64
import http.client
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
import test_http  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
BIN_DIR = os.environ.get("WEXA_BIN_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..", "build", "bin")


class DevTools:
    """A minimal client of one DevTools websocket (text frames only)."""

    def __init__(self, ws_url, timeout=30):
        url = urllib.parse.urlparse(ws_url)
        self.sock = socket.create_connection((url.hostname, url.port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (url.path, url.hostname, url.port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("websocket handshake failed")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError(head.decode(errors="replace"))
        self.buffer = head.split(b"\r\n\r\n", 1)[1]
        self.next_id = 0
        self.events = []

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("websocket closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def _message(self):
        data = b""
        while True:
            b0, b1 = self._read(2)
            length = b1 & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._read(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._read(8))[0]
            data += self._read(length)
            if b0 & 0x80:
                return json.loads(data)

    def send(self, method, **params):
        self.next_id += 1
        payload = json.dumps({"id": self.next_id, "method": method, "params": params}).encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)
        while True:
            msg = self._message()
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            self.events.append(msg)

    def wait_event(self, name, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for i, ev in enumerate(self.events):
                if ev.get("method") == name:
                    return self.events.pop(i)
            self.events.append(self._message())
        raise TimeoutError(name)

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        return result["result"].get("value")

    def close(self):
        self.sock.close()


@unittest.skipUnless(CHROMIUM, "chromium is not installed (Debian package 'chromium')")
class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        test_http.setUpModule()
        cls.server = test_http.SERVER
        cls.profile = tempfile.mkdtemp(prefix="wexa-chromium-")
        cls.browser = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + cls.profile, "--remote-debugging-port=0", "--window-size=1000,800",
             "about:blank"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(cls.profile, "DevToolsActivePort")
        deadline = time.time() + 30
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            if time.time() > deadline or cls.browser.poll() is not None:
                raise RuntimeError("chromium did not start")
            time.sleep(0.1)
        time.sleep(0.2)
        port = int(open(port_file).read().split()[0])
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/json/list")
        pages = [t for t in json.loads(conn.getresponse().read()) if t["type"] == "page"]
        conn.close()
        cls.tools = DevTools(pages[0]["webSocketDebuggerUrl"])
        cls.tools.send("Page.enable")
        cls.tools.send("Network.enable")
        cls.tools.send("Network.setExtraHTTPHeaders", headers={"Authorization": test_http.AUTH})

    @classmethod
    def tearDownClass(cls):
        cls.tools.close()
        cls.browser.terminate()
        try:
            cls.browser.wait(10)
        except subprocess.TimeoutExpired:
            cls.browser.kill()
        shutil.rmtree(cls.profile, ignore_errors=True)
        test_http.tearDownModule()

    def navigate(self, url):
        self.tools.events.clear()
        self.tools.send("Page.navigate", url=url)
        self.tools.wait_event("Page.loadEventFired")

    def test_listing_links_icons_and_upload(self):
        base = "http://127.0.0.1:%d" % self.server.port
        self.navigate(base + "/pub/")
        shot = self.tools.send("Page.captureScreenshot", format="png")["data"]
        folder = os.path.join(BIN_DIR, "..", "test-artifacts")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "http-listing.png"), "wb") as f:
            f.write(base64.b64decode(shot))

        page = self.tools.evaluate("""(() => ({
            title: document.title,
            links: Array.from(document.querySelectorAll('#listing a')).map(a => a.href),
            icons: Array.from(document.images).map(i => [i.src, i.complete && i.naturalWidth])
        }))()""")
        self.assertEqual(page["title"], "Index of /pub/")
        self.assertIn(base + "/pub/Sub%20A/", page["links"])
        self.assertIn(base + "/pub/a%23b.txt", page["links"])
        for link in page["links"]:
            path = urllib.parse.urlparse(link).path
            resp, _ = test_http.request(path)
            self.assertEqual(resp.status, 200, link)
        self.assertGreater(len(page["icons"]), 5)
        for src, width in page["icons"]:
            self.assertEqual(width, 32, src)
        # Nothing the file names carry ran as script or became markup.
        self.assertEqual(self.tools.evaluate("document.querySelectorAll('#listing img').length"),
                         len(page["icons"]))

        content = os.urandom(200000) + b"\r\n--tail"
        with tempfile.TemporaryDirectory() as d:
            local = os.path.join(d, "from browser.bin")
            with open(local, "wb") as f:
                f.write(content)
            self.navigate(base + "/up/")
            document = self.tools.send("DOM.getDocument")
            node = self.tools.send("DOM.querySelector", nodeId=document["root"]["nodeId"], selector="#file")
            self.tools.send("DOM.setFileInputFiles", files=[local], nodeId=node["nodeId"])
            self.tools.events.clear()
            self.tools.evaluate("document.getElementById('upload').click()")
            self.tools.wait_event("Page.loadEventFired")
            self.assertIn("File uploaded successfully", self.tools.evaluate("document.body.innerText"))
        with open(self.server.path("up/from browser.bin"), "rb") as f:
            self.assertEqual(f.read(), content)


if __name__ == "__main__":
    unittest.main()
