#!/usr/bin/env python3
"""A back end on 127.0.0.1:8080 that refuses every upload as Tomcat refuses one
over its limit: it answers 413 after the header block without reading the body,
then closes, and its kernel resets the connection since body bytes are left
unread. Other requests get a short 200. Each request line is appended to the
file named by the first argument."""
import socket
import struct
import sys
import threading

ANSWER = (b"HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\n"
          b"Content-Length: 10\r\nConnection: close\r\n\r\ntoo large\n")
OK = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nok\n"


def serve(conn, record):
    with conn:
        head = b""
        while b"\r\n\r\n" not in head:
            piece = conn.recv(65536)
            if not piece:
                return
            head += piece
        line = head.split(b"\r\n", 1)[0]
        with open(record, "ab") as f:
            f.write(line + b"\n")
        if line.startswith(b"POST "):
            conn.sendall(ANSWER)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            conn.sendall(OK)


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 8080))
    listener.listen(64)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, sys.argv[1]), daemon=True).start()


if __name__ == "__main__":
    main()
