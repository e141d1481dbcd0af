#!/usr/bin/python3
"""A BitTorrent peer of our own on 127.0.0.1 that misbehaves on purpose.

It serves the torrent of --torrent (a .torrent file) from --data. --mode is one mode or a
comma-separated list of them: one listener each, all in this one process, so that one log
orders what every listener saw. The modes:
  good            serves metadata and pieces correctly
  wrong_metadata  metadata of the right size with one byte changed
  huge_metadata   announces a metadata_size above 32 MiB
  no_ut_metadata  an extension handshake with an empty m dictionary
  lying           announces every piece, sends random bytes for each block
  choke_forever   announces every piece, serves metadata, never unchokes
  oversized       answers the first request with a length prefix of 2 MiB
  truncated       answers piece requests with a Piece frame too short for its fields
  silent_mid_piece answers the first piece request with half a block, then goes silent
  silent          accepts connections and never answers the handshake
  first_half / second_half   announces and serves only that half of the pieces
  empty           announces no piece (a bitfield of zeros), unchokes when asked
  late_unchoke    announces every piece, unchokes at the tenth Interested of a connection
  close_in_wait   announces no piece, unchokes at once, closes when sent Interested
  late_handshake  serves as good, but answers its n-th handshake only once the next listener
                  of the list has heard Interested on n connections (at most 30 s later)
  refusing        binds its port but never listens, so every connect is refused at once
  stall           answers the handshake (extension bit set), then says nothing; logs
                  "interested" when it first hears Interested on a connection
  late_seeder     serves as good, but answers its n-th handshake only once every stall
                  listener has heard Interested on n connections (at most 120 s later), and
                  logs "answer" then
  late_pieces     an extension handshake with an empty m dictionary (it never serves the
                  metadata); serves pieces as good, but answers its second and later handshakes
                  only once the last listener of the list has heard Interested on as many
                  connections (at most 30 s later)
  burst_then_lying  right after the handshake sends ten messages (extension handshake,
                  bitfield, unchoke, keep-alives), so a warm-up ends at once, unchoked; serves
                  its first piece only once every burst_after_first listener has sent its ten
                  messages on as many connections (at most 30 s later), its second piece
                  correctly, then random bytes
  burst_after_first  serves as good, but sends the ten messages of burst_then_lying only once
                  the first listener has been asked for a block on as many connections (at
                  most 30 s later)
  mute_metadata   serves as good, but never answers a metadata request
  mute_then_leave  as mute_metadata, but once every late_good listener has answered (at most
                  120 s after its first metadata request) waits half a second, logs "gone" and
                  closes the connection
  late_good       serves as good, but answers its first handshake only once every mute_*
                  listener has been asked for metadata (at most 120 s later), and logs
                  "answer" then
Prints "ready port=N ports=N,M,... info_hash=HEX" once listening (port is the first
listener's), then one line per event, each beginning "peer=K " (K the listener's place in
the list): "connection" when it accepts one, "handshake" when the client's handshake is
read, "metadata N" and "request I B L" for each request, "closed" when the connection ends.
"""
import argparse
import hashlib
import os
import socket
import struct
import sys
import threading
import time

UT_ID_HERE = 3      # our ut_metadata id, which requests to us must carry
UT_ID_THERE = 1     # the client registers ut_metadata under 1


def bdecode_span(data, i=0):
    """Returns (value, end); dictionaries map key bytes to (value, start, end)."""
    c = data[i:i + 1]
    if c == b"i":
        end = data.index(b"e", i)
        return int(data[i + 1:end]), end + 1
    if c == b"l":
        i += 1
        items = []
        while data[i:i + 1] != b"e":
            v, i = bdecode_span(data, i)
            items.append(v)
        return items, i + 1
    if c == b"d":
        i += 1
        d = {}
        while data[i:i + 1] != b"e":
            k, i = bdecode_span(data, i)
            start = i
            v, i = bdecode_span(data, i)
            d[k] = (v, start, i)
        return d, i + 1
    colon = data.index(b":", i)
    n = int(data[i:colon])
    return data[colon + 1:colon + 1 + n], colon + 1 + n


def recv_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def send_msg(conn, msg_id, payload=b""):
    conn.sendall(struct.pack(">IB", len(payload) + 1, msg_id) + payload)


class Shared:
    """What the listeners of one process share: the log, and the late handshakes' wait."""

    def __init__(self):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.peers = []

    def log(self, text):
        with self.lock:
            print(text, flush=True)


class Peer:
    def __init__(self, shared, place, mode, info, data, piece_length, piece_count):
        self.shared = shared
        self.place = place
        self.mode = mode
        self.info = info
        self.data = data
        self.piece_length = piece_length
        self.piece_count = piece_count
        self.connections = 0
        self.interested_connections = 0
        self.requested_connections = 0
        self.burst_connections = 0
        self.metadata_asked = 0
        self.answered = 0

    def has_piece(self, i):
        if self.mode in ("empty", "close_in_wait"):
            return False
        half = (self.piece_count + 1) // 2
        if self.mode == "first_half":
            return i < half
        if self.mode == "second_half":
            return i >= half
        return True

    def bitfield(self):
        bits = bytearray((self.piece_count + 7) // 8)
        for i in range(self.piece_count):
            if self.has_piece(i):
                bits[i // 8] |= 0x80 >> (i % 8)
        return bytes(bits)

    def serve(self, conn):
        try:
            self.session(conn)
        except (EOFError, OSError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass
            self.log("closed")

    def log(self, text):
        self.shared.log("peer=%d %s" % (self.place, text))

    def wait_for(self, done, limit=30):
        """Until done() holds (called under the shared lock), or limit seconds."""
        deadline = time.time() + limit
        with self.shared.changed:
            while not done() and time.time() < deadline:
                self.shared.changed.wait(deadline - time.time())

    def wait_for_next_listener(self, n):
        """Until the next listener has heard Interested on n connections, or 30 s."""
        later = self.shared.peers[self.place + 1]
        self.wait_for(lambda: later.interested_connections >= n)

    def count(self, name):
        with self.shared.changed:
            setattr(self, name, getattr(self, name) + 1)
            self.shared.changed.notify_all()

    def heard_interested(self):
        self.count("interested_connections")

    def send_burst(self, conn, ext_handshake):
        conn.sendall(ext_handshake + struct.pack(">IB", 1 + len(self.bitfield()), 5) +
                     self.bitfield() + struct.pack(">IB", 1, 1) + b"\x00\x00\x00\x00" * 7)
        self.count("burst_connections")

    def session(self, conn):
        with self.shared.lock:
            self.connections += 1
            n = self.connections
        self.log("connection")
        hs = recv_exact(conn, 68)
        self.log("handshake")
        if self.mode == "silent":
            while conn.recv(4096):
                pass
            return
        if self.mode == "late_handshake":
            self.wait_for_next_listener(n)
        if self.mode == "late_pieces" and n >= 2:
            last = self.shared.peers[-1]
            self.wait_for(lambda: last.interested_connections >= n)
        if self.mode == "late_seeder":
            stalls = [p for p in self.shared.peers if p.mode == "stall"]
            self.wait_for(lambda: all(p.interested_connections >= n for p in stalls), 120)
            self.log("answer")
        if self.mode == "late_good" and n == 1:
            mutes = [p for p in self.shared.peers if p.mode.startswith("mute")]
            self.wait_for(lambda: all(p.metadata_asked >= 1 for p in mutes), 120)
            self.log("answer")
            self.count("answered")
        reserved = b"\x00\x00\x00\x00\x00\x10\x00\x00"
        conn.sendall(b"\x13BitTorrent protocol" + reserved + hs[28:48] + b"-SP0001-" + b"x" * 12)
        if self.mode == "stall":
            heard = False
            while True:
                body = recv_exact(conn, struct.unpack(">I", recv_exact(conn, 4))[0])
                if body and body[0] == 2 and not heard:
                    heard = True
                    self.log("interested")
                    self.heard_interested()
        metadata = self.info
        if self.mode == "wrong_metadata":
            metadata = metadata[:-2] + bytes([metadata[-2] ^ 0xFF]) + metadata[-1:]
        size = len(metadata)
        if self.mode == "huge_metadata":
            size = 32 * 1024 * 1024 + 1
        m = b"d11:ut_metadatai%dee" % UT_ID_HERE
        if self.mode in ("no_ut_metadata", "late_pieces"):
            m = b"de"
        ext_payload = b"\x00" + b"d1:m" + m + b"13:metadata_sizei%de" % size + b"e"
        ext_handshake = struct.pack(">IB", 1 + len(ext_payload), 20) + ext_payload
        if self.mode == "burst_then_lying":
            self.send_burst(conn, ext_handshake)
        elif self.mode == "burst_after_first":
            first = self.shared.peers[0]
            self.wait_for(lambda: first.requested_connections >= n)
            self.send_burst(conn, ext_handshake)
        else:
            conn.sendall(ext_handshake)
            send_msg(conn, 5, self.bitfield())
        if self.mode == "close_in_wait":
            send_msg(conn, 1)
        interested = 0
        pieces_asked = []
        while True:
            length = struct.unpack(">I", recv_exact(conn, 4))[0]
            if length == 0:
                continue
            body = recv_exact(conn, length)
            msg_id = body[0]
            if msg_id == 2:
                interested += 1
                # The Unchoke goes out before the other listeners learn of the Interested.
                if self.mode == "close_in_wait":
                    self.heard_interested()
                    return
                if self.mode != "choke_forever" and not (self.mode == "late_unchoke" and
                                                         interested < 10):
                    send_msg(conn, 1)
                if interested == 1:
                    self.heard_interested()
            elif msg_id == 20 and body[1] == UT_ID_HERE:
                if self.mode == "oversized":
                    conn.sendall(struct.pack(">I", 2 * 1024 * 1024) + b"\x14")
                    continue
                req, _ = bdecode_span(body, 2)
                n = req[b"piece"][0]
                self.log("metadata %d" % n)
                if self.mode.startswith("mute"):
                    self.count("metadata_asked")
                    if self.mode == "mute_then_leave":
                        late = [p for p in self.shared.peers if p.mode == "late_good"]
                        self.wait_for(lambda: all(p.answered >= 1 for p in late), 120)
                        # A moment for the client to read the late peer's extension handshake.
                        time.sleep(0.5)
                        self.log("gone")
                        return
                    continue
                chunk = metadata[n * 16384:(n + 1) * 16384]
                head = b"d8:msg_typei1e5:piecei%de10:total_sizei%dee" % (n, len(metadata))
                send_msg(conn, 20, bytes([UT_ID_THERE]) + head + chunk)
            elif msg_id == 6:
                index, begin, blen = struct.unpack(">III", body[1:13])
                self.log("request %d %d %d" % (index, begin, blen))
                if not pieces_asked:
                    self.count("requested_connections")
                if index not in pieces_asked:
                    pieces_asked.append(index)
                if not self.has_piece(index):
                    continue
                if self.mode == "burst_then_lying" and pieces_asked.index(index) == 0:
                    later = [p for p in self.shared.peers if p.mode == "burst_after_first"]
                    self.wait_for(lambda: all(p.burst_connections >= n for p in later))
                offset = index * self.piece_length + begin
                block = self.data[offset:offset + blen]
                if self.mode == "lying" or (self.mode == "burst_then_lying" and
                                            pieces_asked.index(index) >= 2):
                    block = os.urandom(len(block))
                if self.mode == "truncated":
                    send_msg(conn, 7, b"\x00\x00\x00")
                    continue
                if self.mode == "silent_mid_piece":
                    frame = struct.pack(">IBII", 9 + len(block), 7, index, begin) + block
                    conn.sendall(frame[:len(frame) // 2])
                    while conn.recv(4096):
                        pass
                    return
                send_msg(conn, 7, struct.pack(">II", index, begin) + block)


def accept_loop(listener, peer):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=peer.serve, args=(conn,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", required=True)
    parser.add_argument("--torrent", required=True)
    parser.add_argument("--data", required=True)
    args = parser.parse_args()
    with open(args.torrent, "rb") as f:
        torrent = f.read()
    top, _ = bdecode_span(torrent)
    _, start, end = top[b"info"]
    info_bytes = torrent[start:end]
    info, _ = bdecode_span(info_bytes)
    # A crafted info dictionary may lack these members or hold them mistyped: its metadata
    # is still served, and the pieces of a piece length that is no length are never asked for.
    piece_length = info.get(b"piece length", (0,))[0]
    if not isinstance(piece_length, int) or piece_length <= 0:
        piece_length = 16384
    pieces = info.get(b"pieces", (b"",))[0]
    piece_count = len(pieces) // 20 if isinstance(pieces, bytes) else 0
    with open(args.data, "rb") as f:
        data = f.read()
    shared = Shared()
    listeners = []
    for place, mode in enumerate(args.mode.split(",")):
        shared.peers.append(Peer(shared, place, mode, info_bytes, data, piece_length, piece_count))
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        if mode != "refusing":
            listener.listen(16)
        listeners.append(listener)
    ports = [str(listener.getsockname()[1]) for listener in listeners]
    print("ready port=%s ports=%s info_hash=%s" % (ports[0], ",".join(ports),
                                                  hashlib.sha1(info_bytes).hexdigest()), flush=True)
    for listener, peer in zip(listeners, shared.peers):
        if peer.mode != "refusing":
            threading.Thread(target=accept_loop, args=(listener, peer), daemon=True).start()
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
