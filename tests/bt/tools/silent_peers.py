#!/usr/bin/python3
"""Listeners on 127.0.0.1 that accept connections and never answer, as the dead peers of a
public swarm do (benchmarks list them beside real seeders).

Binds --count listeners at the first free ports from --first-port upward, prints
"ready ports=P1,P2,..." and holds every connection it accepts, reading and dropping what
arrives, until the client closes it. Ends when its standard input closes.
"""
import argparse
import os
import socket
import sys
import threading


def hold(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass
    finally:
        conn.close()


def serve(listener):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=hold, args=(conn,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--first-port", type=int, required=True)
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
        threading.Thread(target=serve, args=(s,), daemon=True).start()
    print("ready ports=%s" % ",".join(str(s.getsockname()[1]) for s in listeners), flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
