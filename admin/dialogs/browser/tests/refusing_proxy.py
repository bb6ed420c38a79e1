"""A loopback HTTP proxy that answers "500" to every request whose request
line starts with a given text and passes the others on to the server; a
connection that the server turns into a tunnel is passed on as it is.

Usage: refusing_proxy.py TARGET_PORT "GET /security/acl/"
Prints the port it listens on as the first line of its output.
"""
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests", "support"))
from http_relay import pipe, read_request  # noqa: E402

REFUSAL = (b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
           b"Content-Length: 7\r\n\r\nrefused")


def serve(client, target, refused):
    server = socket.create_connection(("127.0.0.1", target))
    threading.Thread(target=pipe, args=(server, client), daemon=True).start()
    buffer = b""
    try:
        while True:
            request = read_request(client, buffer)
            if request is None:
                return
            head, body, buffer = request
            line = head.split(b"\r\n")[0]
            if line.startswith(refused):
                client.sendall(REFUSAL)
                continue
            server.sendall(head + b"\r\n\r\n" + body)
            if b"/FTPS_Access/" in line:
                # The rest of the connection is the tunnel's.
                if buffer:
                    server.sendall(buffer)
                pipe(client, server)
                return
    except OSError:
        pass
    finally:
        try:
            server.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def main():
    target = int(sys.argv[1])
    refused = sys.argv[2].encode("latin-1")
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, target, refused), daemon=True).start()


if __name__ == "__main__":
    main()
