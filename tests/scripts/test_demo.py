"""The run command's demo: the service starts the demo instance, which serves
a file over FTP, HTTP and SFTP with the printed credentials."""
import os
import re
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
    def start_demo(self, ports):
        # The demo's own folder name below a checkout-like folder, as the README's examples expect.
        top = tempfile.mkdtemp(prefix="wexa-demo-")
        self.addCleanup(shutil.rmtree, top, True)
        root = os.path.join(top, "demo")
        env = dict(os.environ, WEXA_DEMO_ROOT=root, WEXAFTP_COMMON_APPDATA=os.path.join(root, "data"),
                   WEXAFTP_RUNTIME_DIR=os.path.join(root, "run"), WEXAFTP_INSTANCE_STOP_WAIT_MS="20000",
                   WEXA_DEMO_PORTS=",".join(str(p) for p in ports))
        os.makedirs(env["WEXAFTP_RUNTIME_DIR"], mode=0o700)
        demo = os.path.join(SOURCE, "scripts", "demo_instance.py")
        subprocess.run(["python3", demo], env=env, capture_output=True, text=True, check=True)
        service = subprocess.Popen([os.path.join(BIN_DIR, "WexaFtpService")], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            service.send_signal(signal.SIGTERM)
            self.assertEqual(service.wait(60), 0)
        self.addCleanup(stop)
        report = subprocess.run(["python3", demo, "--report", str(service.pid)], env=env,
                                capture_output=True, text=True, timeout=120)
        return root, report

    def test_demo_serves_over_ftp_http_and_sftp(self):
        # Free ports, so that whatever else holds the demo's own ports does not matter.
        ftp, ftps, http, admin, sftp = (free_port() for _ in range(5))
        root, report = self.start_demo((ftp, ftps, http, admin, sftp))
        printed = report.stdout
        self.assertEqual(report.returncode, 0, printed)
        self.assertNotIn("NOT SERVING", printed)
        line = next(l for l in printed.splitlines() if "password" in l)
        user, password = line.split()[1].rstrip(","), line.split()[3]
        self.assertIn("ftp://127.0.0.1:%d/" % ftp, printed)
        for url in ("ftp://127.0.0.1:%d/hello.txt" % ftp, "http://127.0.0.1:%d/hello.txt" % http):
            got = subprocess.run(["curl", "-s", "-u", "%s:%s" % (user, password), url],
                                 capture_output=True, timeout=60)
            self.assertEqual(got.stdout, b"Hello from WexaFtp\n", url)
        # A stock OpenSSH client, as the printed line says.
        sftp_line = next(l for l in printed.splitlines() if "Secure FTP" in l)
        self.assertIn("sftp -P %d %s@127.0.0.1" % (sftp, user), sftp_line)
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
        # The printed fingerprint is the one an SSH client is asked to trust.
        scan = subprocess.run(["ssh-keyscan", "-p", str(sftp), "127.0.0.1"], capture_output=True, text=True,
                              timeout=60)
        shown = subprocess.run(["ssh-keygen", "-lf", "-"], input=scan.stdout, capture_output=True, text=True,
                               timeout=60)
        self.assertEqual(shown.returncode, 0, scan.stderr + shown.stderr)
        self.assertIn("host key %s (RSA " % shown.stdout.split()[1], printed)

    def test_readme_examples_run_as_written(self):
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        section = readme[readme.index("## The administration interface"):]
        section = section[:section.index("\n## ", 1)]
        script = "\n".join(re.findall(r"```sh\n(.*?)```", section, re.S))
        # The README's ports, those of the demo and of the access points it adds, moved to free ones.
        ports = {n: free_port() for n in (2121, 2990, 8080, 8099, 2222, 2991, 8443)}
        self.assertIn("8443", script)
        script = re.sub(r"\b(%s)\b" % "|".join(map(str, ports)), lambda m: str(ports[int(m.group(1))]), script)
        root, report = self.start_demo([ports[n] for n in (2121, 2990, 8080, 8099, 2222)])
        self.assertEqual(report.returncode, 0, report.stdout)
        top = os.path.dirname(root)
        run = subprocess.run(["bash", "-e", "-c", script], cwd=top, capture_output=True, text=True, timeout=240,
                             stdin=subprocess.DEVNULL)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        # alice's file over FTP, implicit FTPS and HTTPS; bob's upload refused past his quota.
        self.assertEqual(run.stdout.count("Hello from WexaFtp"), 3, run.stdout)
        self.assertIn("refused: over bob's quota", run.stdout)
        stored = os.path.join(root, "files", "bob", "big.bin")
        self.assertLessEqual(os.path.getsize(stored) if os.path.exists(stored) else 0, 1 << 20)

    def test_a_taken_port_is_named_and_the_others_serve(self):
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        self.addCleanup(holder.close)
        taken = holder.getsockname()[1]
        ftps, http, admin, sftp = (free_port() for _ in range(4))
        _, report = self.start_demo((taken, ftps, http, admin, sftp))
        printed = report.stdout
        self.assertEqual(report.returncode, 2, printed)
        self.assertIn("NOT SERVING: Plain FTP on port %d: port %d is already in use by python3 (pid %d)"
                      % (taken, taken, os.getpid()), printed)
        self.assertNotIn("ftp://127.0.0.1:%d/" % taken, printed)
        self.assertNotIn("e.g. curl", printed)
        self.assertIn("WEXA_DEMO_PORTS=", printed)
        self.assertIn("http://127.0.0.1:%d/" % http, printed)
        got = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                              "http://127.0.0.1:%d/" % http], capture_output=True, text=True, timeout=60)
        self.assertEqual(got.stdout, "401")


if __name__ == "__main__":
    unittest.main()
