"""Starts an FTP peer for the client tests on an ephemeral loopback port.

usage: peer.py KIND ROOT
  KIND: plain | tls | implicit | throttled (pyftpdlib), wexa (our WexaFtpServer),
        wexa-sftp (its "Secure FTP" access point)
Prints "READY <port> [<certificate file>]" once the peer listens, then serves
until its standard input closes. Exit code 3: the peer is not available.
User "alice", password "secret", full rights on ROOT.
"""
import os
import subprocess
import sys
import tempfile
import threading


def wait_for_stdin_close():
    try:
        sys.stdin.read()
    except Exception:
        pass


def pyftpd(kind, root):
    try:
        from pyftpdlib.authorizers import DummyAuthorizer
        from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
        from pyftpdlib.servers import FTPServer
    except ImportError:
        print("UNAVAILABLE pyftpdlib", flush=True)
        sys.exit(3)
    base = FTPHandler
    cert = None
    if kind in ("tls", "implicit"):
        try:
            from pyftpdlib.handlers import TLS_FTPHandler
        except ImportError:
            print("UNAVAILABLE pyOpenSSL", flush=True)
            sys.exit(3)
        folder = tempfile.mkdtemp(prefix="client-peer-cert-")
        cert = os.path.join(folder, "cert.pem")
        key = os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        base = TLS_FTPHandler
        base.certfile = cert
        base.keyfile = key

    class Handler(base):
        # pyftpdlib reads the argument of "STAT -a" as a path; the option
        # means "this folder" to every other server.
        def ftp_STAT(self, path):
            if path and os.path.basename(path) == "-a" and not os.path.exists(path):
                path = os.path.dirname(path)
            return super().ftp_STAT(path)

    if kind == "implicit":
        class Implicit(Handler):
            # TLS from the first byte; the greeting follows the handshake.
            def handle(self):
                self.secure_connection(self.ssl_context)

            def handle_ssl_established(self):
                base.handle(self)

        Handler = Implicit

    authorizer = DummyAuthorizer()
    authorizer.add_user("alice", "secret", root, perm="elradfmwMT")
    Handler.authorizer = authorizer
    Handler.passive_ports = None
    if kind == "throttled":
        dtp = ThrottledDTPHandler
        dtp.read_limit = 64 * 1024
        dtp.write_limit = 64 * 1024
        Handler.dtp_handler = dtp
    server = FTPServer(("127.0.0.1", 0), Handler)
    port = server.socket.getsockname()[1]
    print("READY %d%s" % (port, (" " + cert) if cert else ""), flush=True)
    threading.Thread(target=lambda: (wait_for_stdin_close(), server.close_all()), daemon=True).start()
    try:
        server.serve_forever(timeout=0.2)
    except Exception:
        pass


def wexa(root):
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "..", "tests", "support"))
    import wexa_instance
    if not os.path.exists(wexa_instance.SERVER):
        print("UNAVAILABLE WexaFtpServer", flush=True)
        sys.exit(3)
    inst = wexa_instance.Instance()
    try:
        inst.files = root
        port = wexa_instance.free_port()
        inst.set_access_points([("Plain FTP", port)])
        inst.add_users([("alice", "secret")])
        inst.hold_service_lock()
        inst.start()
        if not inst.wait_port(port, 20):
            print("UNAVAILABLE WexaFtpServer did not start", flush=True)
            sys.exit(3)
        print("READY %d" % port, flush=True)
        wait_for_stdin_close()
    finally:
        inst.close()


def wexa_sftp(root):
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "..", "tests", "support"))
    import wexa_instance
    if not os.path.exists(wexa_instance.SERVER):
        print("UNAVAILABLE WexaFtpServer", flush=True)
        sys.exit(3)
    inst = wexa_instance.Instance()
    try:
        inst.files = root
        certs = os.path.join(inst.folder, "Certificates")
        os.makedirs(certs, exist_ok=True)
        subprocess.run(["openssl", "genrsa", "-traditional", "-out", os.path.join(certs, "host.pem"), "2048"],
                       check=True, capture_output=True)
        port = wexa_instance.free_port()
        inst.write("AccessPoints.xml", wexa_instance.items([{
            "Name": "Secure FTP:%d" % port, "Type": "Secure FTP", "IpAddress": "127.0.0.1",
            "Port": port, "CertificateFileName": "host.pem"}]))
        inst.add_users([("alice", "secret")])
        inst.hold_service_lock()
        inst.start()
        if not inst.wait_port(port, 20):
            print("UNAVAILABLE WexaFtpServer did not start", flush=True)
            sys.exit(3)
        print("READY %d" % port, flush=True)
        wait_for_stdin_close()
    finally:
        inst.close()


def main():
    kind, root = sys.argv[1], sys.argv[2]
    if kind == "wexa":
        wexa(root)
    elif kind == "wexa-sftp":
        wexa_sftp(root)
    else:
        pyftpd(kind, root)


if __name__ == "__main__":
    main()
