"""Ends TLS on 127.0.0.2 and passes the plain bytes on to a loopback port,
so a test reaches a local instance the way it reaches a remote server.

Usage: tls_terminator.py CERT KEY TARGET_PORT
Prints the port it listens on as the first line of its output.
"""
import socket
import ssl
import sys
import threading


def pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(context, plain, target):
    try:
        tls = context.wrap_socket(plain, server_side=True)
    except (ssl.SSLError, OSError):
        plain.close()
        return
    server = socket.create_connection(("127.0.0.1", target))
    threading.Thread(target=pipe, args=(server, tls), daemon=True).start()
    pipe(tls, server)


def main():
    cert, key, target = sys.argv[1], sys.argv[2], int(sys.argv[3])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.2", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        plain, _ = listener.accept()
        threading.Thread(target=serve, args=(context, plain, target), daemon=True).start()


if __name__ == "__main__":
    main()
