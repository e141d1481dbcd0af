#!/usr/bin/env bash
# Benchmarks how long the service and its requests wait for an archive worker parent that
# never says it is ready. The worker beside the service is a stand-in that never says so (a
# shell script that sleeps), so the release build is measured as it is, with no test seam.
# For each run, a fresh service: the time until it prints its listening line; then three
# downloads of small zips from a loopback HTTP server, each of which asks for its preview
# from the download engine's thread once it has finished, and as soon as they are there a page
# read (GET /ude/archive/read): the times from that read's sending until its reply, and
# until the last preview has given up (the service has had no child for a while). With BEFORE_BIN (a tandrel-core built from an older commit) both
# services run in turn. Prints each run and the medians.
# Run on demand, never in CI:  bench/run_fork_server_ready_bench.sh
# Settings: RUNS (default 3), BUILD_DIR (default build/bench), SERVICE_BIN (the service
# measured instead of this tree's Release build), BEFORE_BIN.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-3}

source "$root/bench/bench_lib.sh"
require_tools zip python3 curl
choose_service_bin

work=$(mktemp -d /tmp/tandrel-ready-bench-XXXXXX)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

python3 - "$work" <<'PY'
import os, sys, zipfile
work = sys.argv[1]
os.makedirs(f"{work}/www", exist_ok=True)
for i in range(1, 4):
    with zipfile.ZipFile(f"{work}/www/dl{i}.zip", "w", zipfile.ZIP_STORED) as z:
        z.writestr("01.jpg", os.urandom(50_000))
with zipfile.ZipFile(f"{work}/book.cbz", "w", zipfile.ZIP_STORED) as z:
    z.writestr("01.jpg", os.urandom(50_000))
PY

# install LABEL BIN: the service in a folder of its own, beside a worker that never says it
# is ready.
install() {
  mkdir -p "$work/$1"
  cp "$2" "$work/$1/tandrel-core"
  printf '#!/bin/sh\nexec sleep 600\n' >"$work/$1/tandrel-archive-worker"
  chmod +x "$work/$1/tandrel-archive-worker"
}
labels=(after)
install after "$service_bin"
if [[ -n "${BEFORE_BIN:-}" ]]; then
  install before "$BEFORE_BIN"
  labels=(before after)
fi

python3 - "$work" "$runs" "${labels[@]}" <<'PY'
import http.client, http.server, json, os, shutil, socket, statistics, subprocess, sys
import threading, time
work, runs, labels = sys.argv[1], int(sys.argv[2]), sys.argv[3:]

# The zips, with ranges as the download engine asks for them.
class Files(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self, body_wanted):
        try:
            with open(f"{work}/www/{os.path.basename(self.path)}", "rb") as f: data = f.read()
        except OSError:
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers()
            return
        start, end = 0, len(data) - 1
        asked = self.headers.get("Range", "")
        if asked.startswith("bytes="):
            first, _, last = asked[6:].partition("-")
            start = int(first or 0)
            end = min(int(last), end) if last else end
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end}/{len(data)}")
        else:
            self.send_response(200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - start + 1))
        self.end_headers()
        if body_wanted:
            try: self.wfile.write(data[start:end + 1])
            except OSError: pass
    def do_HEAD(self): self.answer(False)
    def do_GET(self): self.answer(True)
files = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Files)
files.handle_error = lambda *a: None
threading.Thread(target=files.serve_forever, daemon=True).start()
files_port = files.server_address[1]

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    return port

def children(pid):
    n = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            n += len(f.read().split())
    return n

def request(port, method, target, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request(method, target, body)
    reply = conn.getresponse()
    return reply.status, reply.read().decode()

def one_run(label):
    data = f"{work}/{label}-data"
    shutil.rmtree(data, ignore_errors=True)
    for i in range(1, 4):
        for suffix in ("", ".ude-preview.json"):
            try: os.remove(f"{work}/{label}-dl{i}.zip{suffix}")
            except FileNotFoundError: pass
    port = free_port()
    started = time.perf_counter()
    service = subprocess.Popen([f"{work}/{label}/tandrel-core", "--data-dir", data, "--port",
                                str(port)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
    line = service.stdout.readline()
    listening = time.perf_counter() - started
    assert "listening" in line, line
    try:
        for i in range(1, 4):
            status, body = request(port, "POST", "/ude/tasks/create", json.dumps({
                "url": f"http://127.0.0.1:{files_port}/dl{i}.zip", "filename": f"dl{i}.zip",
                "savePath": f"{work}/{label}-dl{i}.zip"}))
            assert status == 200, body
        # The page read is sent once the downloads are there, their previews on their way.
        give_up = time.perf_counter() + 300
        while not all(os.path.exists(f"{work}/{label}-dl{i}.zip") for i in range(1, 4)):
            assert time.perf_counter() < give_up, "the downloads did not finish"
            time.sleep(0.01)
        sent = time.perf_counter()
        outcome = {}
        def watch():
            # The previews have given up once the service has had no worker (and no sqlite3)
            # child for a second and a half: between two waits the old service has none for
            # well under a millisecond.
            last_child = time.perf_counter()
            while time.perf_counter() - last_child < 1.5:
                if children(service.pid) != 0: last_child = time.perf_counter()
                time.sleep(0.01)
            outcome["previews"] = last_child - sent
        watcher = threading.Thread(target=watch)
        watcher.start()
        status, body = request(port, "GET",
                               f"/ude/archive/read?path={work}/book.cbz&entry=01.jpg")
        read = time.perf_counter() - sent
        assert "did not start" in body, body
        watcher.join()
        previews = outcome["previews"]
    finally:
        service.kill()
        service.wait()
    return listening, read, previews

results = {label: [] for label in labels}
for run in range(runs):
    for label in labels:
        listening, read, previews = one_run(label)
        results[label].append((listening, read, previews))
        print("run %d %-6s listening after %5.2f s; page read answered after %5.2f s; "
              "last preview gave up after %5.2f s" % (run + 1, label, listening, read, previews),
              flush=True)
for label in labels:
    rows = results[label]
    print("median %-6s listening %5.2f s, page read %5.2f s, last preview %5.2f s" % (
        label, statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows),
        statistics.median(r[2] for r in rows)))
PY
