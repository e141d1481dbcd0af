#!/usr/bin/python3
"""Listeners on 127.0.0.1 that accept connections and never answer, as the dead peers of a
public swarm do (benchmarks list them beside real seeders). With --stall they answer the
BitTorrent handshake (extension bit set) and then say nothing, as overloaded hosts do.

Binds --count listeners at the first free ports from --first-port upward, prints
"ready ports=P1,P2,..." and holds every connection it accepts, reading and dropping what
arrives, until the client closes it. Ends when its standard input closes.
"""
import argparse
import os
import socket
import sys
import threading

from scripted_peer import recv_exact


def hold(conn, stall):
    try:
        if stall:
            hs = recv_exact(conn, 68)
            conn.sendall(b"\x13BitTorrent protocol" + b"\x00\x00\x00\x00\x00\x10\x00\x00" +
                         hs[28:48] + b"-ST0001-" + b"x" * 12)
        while conn.recv(65536):
            pass
    except (EOFError, OSError):
        pass
    finally:
        conn.close()


def serve(listener, stall):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=hold, args=(conn, stall), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--first-port", type=int, required=True)
    parser.add_argument("--stall", action="store_true")
    args = parser.parse_args()
    listeners = []
    port = args.first_port
    while len(listeners) < args.count:
        if port > 65535:
            sys.exit("no free ports from %d" % args.first_port)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            port += 1
            continue
        s.listen(64)
        listeners.append(s)
        port += 1
    for s in listeners:
        threading.Thread(target=serve, args=(s, args.stall), daemon=True).start()
    print("ready ports=%s" % ",".join(str(s.getsockname()[1]) for s in listeners), flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
