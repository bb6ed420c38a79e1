"""A scripted FTP server whose listings hold names that would leave the
folder ("../evil", "a/b") or are no names (".", ".."), in the root and in
the folders below it; every file it sends holds its own path. Prints its
port. With a certificate and key file as arguments it also takes AUTH TLS."""
import posixpath
import socket
import ssl
import sys
import threading

TLS = None

LISTING = (
    "drwxr-xr-x 1 u g 0 Jan 01  2024 .\r\n"
    "drwxr-xr-x 1 u g 0 Jan 01  2024 ..\r\n"
    "-rw-r--r-- 1 u g 5 Jan 01  2024 ../evil\r\n"
    "-rw-r--r-- 1 u g 5 Jan 01  2024 a/b\r\n"
    "-rw-r--r-- 1 u g 7 Jan 01  2024 good.txt\r\n"
    "drwxr-xr-x 1 u g 0 Jan 01  2024 sub\r\n"
)


# Below the root: a folder being downloaded whose listing tries to climb out.
LISTINGS = {
    "/": LISTING,
    "/sub": (
        "-rw-r--r-- 1 u g 5 Jan 01  2024 ../evil\r\n"
        "-rw-r--r-- 1 u g 5 Jan 01  2024 a/b\r\n"
        "-rw-r--r-- 1 u g 5 Jan 01  2024 ../../evil2\r\n"
        "-rw-r--r-- 1 u g 9 Jan 01  2024 inner.txt\r\n"
        "drwxr-xr-x 1 u g 0 Jan 01  2024 deeper\r\n"
    ),
    "/sub/deeper": (
        "-rw-r--r-- 1 u g 5 Jan 01  2024 ../../../evil3\r\n"
        "-rw-r--r-- 1 u g 8 Jan 01  2024 last.txt\r\n"
    ),
}


def resolve(cwd, argument):
    words = [w for w in argument.split(" ") if w and not w.startswith("-")]
    path = " ".join(words)
    return posixpath.normpath(posixpath.join(cwd, path)) if path else cwd


def session(conn):
    data = None
    cwd = "/"
    f = conn.makefile("rb")

    def send(text):
        conn.sendall((text + "\r\n").encode())

    send("220 scripted")
    while True:
        raw = f.readline()
        if not raw:
            break
        line = raw.decode(errors="replace").strip()
        verb = line.split(" ")[0].upper()
        if verb == "AUTH" and TLS is not None:
            send("234 go ahead")
            try:
                conn = TLS.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                return
            f = conn.makefile("rb")
        elif verb in ("PBSZ", "PROT"):
            send("200 ok")
        elif verb == "USER":
            send("331 password")
        elif verb == "PASS":
            send("230 in")
        elif verb == "PWD":
            send('257 "%s" is current' % cwd)
        elif verb == "SYST":
            send("215 UNIX Type: L8")
        elif verb == "FEAT":
            send("211 none")
        elif verb == "PASV":
            data = socket.socket()
            data.bind(("127.0.0.1", 0))
            data.listen(1)
            port = data.getsockname()[1]
            send("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port // 256, port % 256))
        elif verb == "EPSV":
            data = socket.socket()
            data.bind(("127.0.0.1", 0))
            data.listen(1)
            send("229 Entering Extended Passive Mode (|||%d|)" % data.getsockname()[1])
        elif verb in ("LIST", "NLST", "MLSD"):
            if data is None:
                send("425 no data connection")
                continue
            if verb == "MLSD":
                send("500 not understood")
                continue
            send("150 listing")
            c, _ = data.accept()
            c.sendall(LISTINGS.get(resolve(cwd, line[len(verb):].strip()), "").encode())
            c.close()
            data.close()
            data = None
            send("226 done")
        elif verb == "STAT":
            listing = LISTINGS.get(resolve(cwd, line[len(verb):].strip()), "")
            conn.sendall(("211-status of -a\r\n" + listing + "211 End of status\r\n").encode())
        elif verb == "RETR":
            if data is None:
                send("425 no data connection")
                continue
            send("150 sending")
            c, _ = data.accept()
            c.sendall(("file " + resolve(cwd, line[4:].strip()) + "\n").encode())
            c.close()
            data.close()
            data = None
            send("226 done")
        elif verb == "CWD":
            cwd = resolve(cwd, line[3:].strip())
            send("250 ok")
        elif verb == "QUIT":
            send("221 bye")
            break
        elif verb in ("TYPE", "MODE", "OPTS", "NOOP"):
            send("200 ok")
        else:
            send("500 not understood")
    conn.close()


def main():
    global TLS
    if len(sys.argv) > 2:
        TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        TLS.load_cert_chain(sys.argv[1], sys.argv[2])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=session, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
