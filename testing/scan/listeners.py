#!/usr/bin/env python3
"""TCP peers for the subnet-scan tests, all in one process.

  listeners.py READYFILE SPEC...
    open:IP:PORT           accept and close at once (a raw printing port)
    http:IP:PORT:FILE      answer every request with FILE as a 200 text/html page
    relay:IP:PORT:TIP:TPORT  join each connection to TIP:TPORT

Writes READYFILE once every socket listens; runs until SIGTERM.
"""
import signal
import socket
import sys
import threading


def serve_open(sock):
    while True:
        conn, _ = sock.accept()
        conn.close()


def serve_http(sock, body):
    def one(conn):
        try:
            conn.settimeout(5)
            data = b""
            while b"\r\n\r\n" not in data and len(data) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            head = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
            conn.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body) + body)
        except OSError:
            pass
        finally:
            conn.close()

    while True:
        conn, _ = sock.accept()
        threading.Thread(target=one, args=(conn,), daemon=True).start()


def pump(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve_relay(sock, target):
    while True:
        conn, _ = sock.accept()
        try:
            up = socket.create_connection(target, timeout=5)
            up.settimeout(None)
        except OSError:
            conn.close()
            continue
        threading.Thread(target=pump, args=(conn, up), daemon=True).start()
        threading.Thread(target=pump, args=(up, conn), daemon=True).start()


def main():
    ready = sys.argv[1]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    threads = []
    for spec in sys.argv[2:]:
        kind, ip, port, *rest = spec.split(":")
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((ip, int(port)))
        sock.listen(256)
        if kind == "open":
            threads.append(threading.Thread(target=serve_open, args=(sock,), daemon=True))
        elif kind == "http":
            with open(rest[0], "rb") as f:
                threads.append(threading.Thread(target=serve_http, args=(sock, f.read()), daemon=True))
        elif kind == "relay":
            threads.append(threading.Thread(target=serve_relay, args=(sock, (rest[0], int(rest[1]))), daemon=True))
        else:
            sys.exit("unknown listener kind: " + kind)
    for t in threads:
        t.start()
    with open(ready, "w") as f:
        f.write("ready\n")
    signal.pause()


if __name__ == "__main__":
    main()
