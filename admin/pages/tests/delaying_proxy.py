"""A loopback TCP proxy that holds every request back for a while before
passing it on, so tests see how the administrator behaves with a slow server.

Usage: delaying_proxy.py TARGET_PORT DELAY_SECONDS
Prints the port it listens on as the first line of its output.
"""
import socket
import sys
import threading
import time


def pipe(source, sink, delay, answered):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            # The first bytes of each request wait; the rest follow at once.
            if delay and answered.is_set():
                answered.clear()
                time.sleep(delay)
            sink.sendall(data)
            if not delay:
                answered.set()
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(client, target, delay):
    try:
        server = socket.create_connection(("127.0.0.1", target))
    except OSError:
        client.close()
        return
    answered = threading.Event()
    answered.set()
    back = threading.Thread(target=pipe, args=(server, client, 0, answered), daemon=True)
    back.start()
    pipe(client, server, delay, answered)
    back.join()
    client.close()
    server.close()


def main():
    target = int(sys.argv[1])
    delay = float(sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, target, delay), daemon=True).start()


if __name__ == "__main__":
    main()
