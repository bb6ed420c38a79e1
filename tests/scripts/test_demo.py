"""The run command's demo: the service starts the demo instance, which serves
a file over FTP and HTTP with the printed credentials."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
BIN_DIR = os.environ.get("WEXA_BIN_DIR") or os.path.join(SOURCE, "build", "bin")


def wait_port(port, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


class DemoTest(unittest.TestCase):
    def test_demo_serves_over_ftp_and_http(self):
        root = tempfile.mkdtemp(prefix="wexa-demo-")
        self.addCleanup(shutil.rmtree, root, True)
        env = dict(os.environ, WEXA_DEMO_ROOT=root, WEXAFTP_COMMON_APPDATA=os.path.join(root, "data"),
                   WEXAFTP_RUNTIME_DIR=os.path.join(root, "run"), WEXAFTP_INSTANCE_STOP_WAIT_MS="20000")
        os.makedirs(env["WEXAFTP_RUNTIME_DIR"], mode=0o700)
        printed = subprocess.run(["python3", os.path.join(SOURCE, "scripts", "demo_instance.py")], env=env,
                                 capture_output=True, text=True, check=True).stdout
        line = next(l for l in printed.splitlines() if "password" in l)
        user, password = line.split()[1].rstrip(","), line.split()[3]
        service = subprocess.Popen([os.path.join(BIN_DIR, "WexaFtpService")], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_port(2121) and wait_port(8080))
            for url in ("ftp://127.0.0.1:2121/hello.txt", "http://127.0.0.1:8080/hello.txt"):
                got = subprocess.run(["curl", "-s", "-u", "%s:%s" % (user, password), url],
                                     capture_output=True, timeout=60)
                self.assertEqual(got.stdout, b"Hello from WexaFtp\n", url)
        finally:
            service.send_signal(signal.SIGTERM)
            self.assertEqual(service.wait(60), 0)


if __name__ == "__main__":
    unittest.main()
