"""An SSH server that presents one host key but signs the exchange with
another, as a server that does not hold the key it shows: python3
forged_host_key.py PORT_FILE. It writes its port into PORT_FILE and serves
connections until its standard input closes or the test ends it.
"""
import os
import socket
import sys
import threading

import paramiko

SHOWN = paramiko.RSAKey.generate(2048)
SIGNER = paramiko.RSAKey.generate(2048)


class ForgedKey(paramiko.RSAKey):
    """The shown key's public blob, the other key's signatures."""

    def __init__(self):
        super().__init__(key=SHOWN.key)

    def sign_ssh_data(self, data, algorithm=None):
        return SIGNER.sign_ssh_data(data, algorithm)


class Accept(paramiko.ServerInterface):
    def check_auth_password(self, username, password):
        return paramiko.AUTH_SUCCESSFUL

    def get_allowed_auths(self, username):
        return "password"


def serve(conn):
    transport = paramiko.Transport(conn)
    # Without a moduli file paramiko cannot serve group exchange, yet would
    # still offer it.
    options = transport.get_security_options()
    options.kex = [k for k in options.kex if "group-exchange" not in k]
    transport.add_server_key(ForgedKey())
    try:
        transport.start_server(server=Accept())
        transport.accept(10)
    except Exception:
        pass
    finally:
        transport.close()


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(5)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
