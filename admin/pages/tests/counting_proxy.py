"""A loopback HTTP proxy that writes the request line of every request it
passes on to a log file, so tests can count what reached the server.

Usage: counting_proxy.py TARGET_PORT LOG_FILE
Prints the port it listens on as the first line of its output.
"""
import socket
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
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def requests(client, server, log, lock):
    buffer = b""
    try:
        while True:
            while b"\r\n\r\n" not in buffer:
                data = client.recv(65536)
                if not data:
                    return
                buffer += data
            head, buffer = buffer.split(b"\r\n\r\n", 1)
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            while len(buffer) < length:
                data = client.recv(65536)
                if not data:
                    return
                buffer += data
            body, buffer = buffer[:length], buffer[length:]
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
