#!/usr/bin/python3
"""A libtorrent seeder on 127.0.0.1 for BitTorrent tests and benchmarks.

Makes a v1-only torrent of one data file, seeds it with DHT, LSD, UPnP and NAT-PMP off,
announces to the tracker when one is given, prints "ready port=N info_hash=HEX" once the
torrent accepts peers and seeds until it is killed or its standard input closes.
"""
import argparse
import os
import sys
import threading
import time

import libtorrent as lt


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", required=True)
    parser.add_argument("--piece-length", type=int, default=32768)
    parser.add_argument("--tracker", default="")
    parser.add_argument("--torrent-out", default="")
    args = parser.parse_args()

    data = os.path.abspath(args.data)
    fs = lt.file_storage()
    lt.add_files(fs, data)
    t = lt.create_torrent(fs, args.piece_length, flags=lt.create_torrent.v1_only)
    if args.tracker:
        t.add_tracker(args.tracker)
    lt.set_piece_hashes(t, os.path.dirname(data))
    encoded = lt.bencode(t.generate())
    if args.torrent_out:
        with open(args.torrent_out, "wb") as f:
            f.write(encoded)
    info = lt.torrent_info(encoded)

    session = lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "allow_multiple_connections_per_ip": True,
        "announce_to_all_trackers": True,
        "alert_mask": 0,
    })
    params = lt.add_torrent_params()
    params.ti = info
    params.save_path = os.path.dirname(data)
    params.flags = lt.torrent_flags.seed_mode
    handle = session.add_torrent(params)

    # Seed mode reports is_seeding at once, but until its resume data is checked the torrent
    # refuses every incoming peer ("torrent is not ready to accept peers"); only the seeding
    # state attaches them. The caller bounds the wait: no ready line, no seeder.
    while session.listen_port() == 0:
        time.sleep(0.05)
    while True:
        status = handle.status()
        if status.errc.value() != 0:
            sys.exit("seeder: torrent error: %s" % status.errc.message())
        if status.state == lt.torrent_status.seeding:
            break
        time.sleep(0.05)
    if args.tracker:
        handle.force_reannounce()
    print("ready port=%d info_hash=%s" % (session.listen_port(), str(info.info_hashes().v1)),
          flush=True)

    done = threading.Event()

    def watch_stdin():
        sys.stdin.read()
        done.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    done.wait()


if __name__ == "__main__":
    main()
