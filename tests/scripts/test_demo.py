"""The run command's demo: the service starts the demo instance, which serves
a file over FTP, HTTP and SFTP with the printed credentials."""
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
    def test_demo_serves_over_ftp_http_and_sftp(self):
        root = tempfile.mkdtemp(prefix="wexa-demo-")
        self.addCleanup(shutil.rmtree, root, True)
        # Free ports, so that whatever else holds the demo's own ports does not matter.
        ftp, ftps, http, admin, sftp = (free_port() for _ in range(5))
        env = dict(os.environ, WEXA_DEMO_ROOT=root, WEXAFTP_COMMON_APPDATA=os.path.join(root, "data"),
                   WEXAFTP_RUNTIME_DIR=os.path.join(root, "run"), WEXAFTP_INSTANCE_STOP_WAIT_MS="20000",
                   WEXA_DEMO_PORTS="%d,%d,%d,%d,%d" % (ftp, ftps, http, admin, sftp))
        os.makedirs(env["WEXAFTP_RUNTIME_DIR"], mode=0o700)
        printed = subprocess.run(["python3", os.path.join(SOURCE, "scripts", "demo_instance.py")], env=env,
                                 capture_output=True, text=True, check=True).stdout
        line = next(l for l in printed.splitlines() if "password" in l)
        user, password = line.split()[1].rstrip(","), line.split()[3]
        service = subprocess.Popen([os.path.join(BIN_DIR, "WexaFtpService")], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_port(ftp) and wait_port(http))
            self.assertIn("ftp://127.0.0.1:%d/" % ftp, printed)
            for url in ("ftp://127.0.0.1:%d/hello.txt" % ftp, "http://127.0.0.1:%d/hello.txt" % http):
                got = subprocess.run(["curl", "-s", "-u", "%s:%s" % (user, password), url],
                                     capture_output=True, timeout=60)
                self.assertEqual(got.stdout, b"Hello from WexaFtp\n", url)
            # A stock OpenSSH client, as the printed line says.
            sftp_line = next(l for l in printed.splitlines() if "Secure FTP" in l)
            self.assertIn("sftp -P %d %s@127.0.0.1" % (sftp, user), sftp_line)
            self.assertTrue(wait_port(sftp))
            askpass = os.path.join(root, "askpass")
            with open(askpass, "w") as f:
                f.write("#!/bin/sh\nprintf '%%s\\n' '%s'\n" % password)
            os.chmod(askpass, 0o700)
            got_file = os.path.join(root, "got.txt")
            sftp_env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force")
            sftp_env.pop("DISPLAY", None)
            r = subprocess.run(["sftp", "-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null",
                                "-oBatchMode=no", "-P", str(sftp), "%s@127.0.0.1:hello.txt" % user, got_file],
                               env=sftp_env, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(got_file, "rb") as f:
                self.assertEqual(f.read(), b"Hello from WexaFtp\n")
        finally:
            service.send_signal(signal.SIGTERM)
            self.assertEqual(service.wait(60), 0)


if __name__ == "__main__":
    unittest.main()
