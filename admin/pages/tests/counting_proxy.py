"""A loopback HTTP proxy that writes the request line of every request it
passes on to a log file, so tests can count what reached the server.

Usage: counting_proxy.py TARGET_PORT LOG_FILE
Prints the port it listens on as the first line of its output.
"""
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from http_relay import pipe, read_request  # noqa: E402


def requests(client, server, log, lock):
    buffer = b""
    try:
        while True:
            request = read_request(client, buffer)
            if request is None:
                return
            head, body, buffer = request
            with lock:
                log.write(head.split(b"\r\n")[0].decode("latin-1") + "\n")
                log.flush()
            server.sendall(head + b"\r\n\r\n" + body)
    except OSError:
        pass
    finally:
        try:
            server.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(client, target, log, lock):
    server = socket.create_connection(("127.0.0.1", target))
    back = threading.Thread(target=pipe, args=(server, client), daemon=True)
    back.start()
    requests(client, server, log, lock)
    back.join()
    client.close()
    server.close()


def main():
    target = int(sys.argv[1])
    log = open(sys.argv[2], "a", encoding="latin-1")
    lock = threading.Lock()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, target, log, lock), daemon=True).start()


if __name__ == "__main__":
    main()
