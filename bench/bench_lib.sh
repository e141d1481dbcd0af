# Shared by the benchmark scripts (sourced, not run): the Release build, a local nginx with a
# configuration of its own on a free loopback port, serving a generated file, and medians.
# The caller sets root, build, work (a fresh temporary directory), size_mib, nginx_workers.

# build_bench TARGET...: builds the targets in Release (-O2, no sanitizers) in $build. A
# build directory configured already (a Release one of the developer's) keeps its settings.
# Four jobs at most: other builds may share the machine.
build_bench() {
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTANDREL_BENCH=ON \
      -DTANDREL_TESTS=OFF -DTANDREL_SANITIZE=OFF >/dev/null
  fi
  grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" ||
    { echo "$build is not a Release build" >&2; exit 1; }
  cmake --build "$build" -j4 --target "$@" >/dev/null
}

# choose_service_bin: sets service_bin to $SERVICE_BIN when given, else to the service built
# in Release in $build.
choose_service_bin() {
  if [[ -n "${SERVICE_BIN:-}" ]]; then
    service_bin=$SERVICE_BIN
  else
    echo "building the service (Release) in $build"
    build_bench tandrel-core
    service_bin="$build/tandrel-core"
  fi
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# start_nginx: creates $work/www/big.bin of $size_mib MiB and serves it; sets nginx_pid and
# url. With one worker a single nginx process serves every connection on one core, which
# caps every client at that core's speed.
start_nginx() {
  local nginx_bin port master
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  mkdir -p "$work/www" "$work/tmp"
  chmod a+rx "$work" "$work/www"  # nginx workers may run as another user
  echo "creating a ${size_mib} MiB file"
  head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
  port=$(free_port)
  if ((nginx_workers > 1)); then master=on; else master=off; fi
  cat >"$work/nginx.conf" <<CONF
daemon off;
master_process $master;
worker_processes $nginx_workers;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
  "$nginx_bin" -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
  nginx_pid=$!
  url="http://127.0.0.1:$port/big.bin"
  for _ in $(seq 100); do
    curl -sfI "$url" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$work/error.log" >&2
  exit 1
}

# stop_nginx: stops the nginx of start_nginx, when one runs.
stop_nginx() {
  if [[ -n "${nginx_pid:-}" ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}

# require_tools TOOL...: stops with a hint when one is missing.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] ||
      { echo "missing $tool: run scripts/deps.sh --test" >&2; exit 1; }
  done
}

# start_service [PREFIX...]: starts tandrel-core (built in $build) with a fresh data directory
# under $work, run through PREFIX (e.g. taskset -c 0,1); sets service_pid and service_port.
start_service() {
  rm -rf "$work/data" && mkdir -p "$work/data"
  service_port=$(free_port)
  "$@" "${service_bin:-$build/tandrel-core}" --data-dir "$work/data" --port "$service_port" \
    >"$work/service.out" 2>"$work/service.err" &
  service_pid=$!
  for _ in $(seq 200); do
    grep -q "listening" "$work/service.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "service did not start:" >&2
  cat "$work/service.err" >&2
  exit 1
}

stop_service() {
  if [[ -n "${service_pid:-}" ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
  fi
}

# proc_cpu_seconds PID: user + system seconds of the process and of its waited-for children
# (the sqlite3 shells) so far.
proc_cpu_seconds() {
  awk -v tck="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13 + $14 + $15) / tck }' \
    "/proc/$1/stat"
}

# proc_children_cpu_seconds PID: user + system seconds of the process's waited-for children
# alone (the sqlite3 shells) so far.
proc_children_cpu_seconds() {
  awk -v tck="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($14 + $15) / tck }' "/proc/$1/stat"
}

# bare_child_cpu_ms DB: the median CPU milliseconds (user + system) of one bare sqlite3 child
# running "SELECT 1;" on DB, over 31 children started one after another.
bare_child_cpu_ms() {
  python3 - "$1" <<'PY'
import resource, statistics, subprocess, sys
def one():
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["sqlite3", "-batch", "-bail", "-cmd", ".timeout 5000", sys.argv[1]],
                   input=b"SELECT 1;", stdout=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000
print("%.1f" % statistics.median(one() for _ in range(31)))
PY
}

# proc_peak_kib PID: the process's peak resident memory so far.
proc_peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# proc_resident_kib PID: the process's resident memory now.
proc_resident_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# choose_cpu_prefix: sets prefix (for start_service) to taskset -c $CPUS when CPUS is given,
# else to nothing.
choose_cpu_prefix() {
  prefix=()
  if [[ -n "${CPUS:-}" ]]; then prefix=(taskset -c "$CPUS"); fi
}

# service_tasks PORT OUT_DIR URL...: subscribes to the event stream, creates one task per url
# (sixteen creates in flight, a busy reply tried again), each saved as OUT_DIR/<last url
# component, or a magnet link's dn>, and waits for every task's "completed" event. Prints the seconds from the first
# create to the last completion. Gives up after SERVICE_TASKS_LIMIT seconds (default 600).
service_tasks() {
  python3 - "$@" <<'PY'
import concurrent.futures, json, os, socket, sys, threading, time, urllib.parse
port, out_dir, urls = int(sys.argv[1]), sys.argv[2], sys.argv[3:]

def request(raw):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(raw)
    reply = b""
    while chunk := s.recv(65536):
        reply += chunk
    s.close()
    head, _, body = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body

def file_name(url):
    if url.startswith("magnet:"):
        return urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["dn"][0]
    return url.rsplit("/", 1)[1]

def create(url):
    name = file_name(url)
    body = json.dumps({"url": url, "savePath": os.path.join(out_dir, name),
                       "filename": name}).encode()
    raw = (b"POST /ude/tasks/create HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
           + str(len(body)).encode() + b"\r\n\r\n" + body)
    for _ in range(2000):
        status, reply = request(raw)
        if status == 200:
            return json.loads(reply)["id"]
        if status != 503:
            sys.exit("create failed: %d %s" % (status, reply[:200]))
        time.sleep(0.005)
    sys.exit("create kept getting 503")

stream = socket.create_connection(("127.0.0.1", port))
stream.sendall(b"GET /ude/tasks/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
buffer = b""
while b"\r\n\r\n" not in buffer:
    buffer += stream.recv(4096)
buffer = buffer.split(b"\r\n\r\n", 1)[1]
time.sleep(0.3)  # the stream subscribes right after its head; not part of the timing
done, failed = set(), []
def read_events():
    global buffer
    while True:
        while b"\n\n" not in buffer:
            chunk = stream.recv(65536)
            if not chunk:
                return
            buffer += chunk
        frame, buffer = buffer.split(b"\n\n", 1)
        if frame.startswith(b"data: "):
            event = json.loads(frame[6:])
            if event["state"] == "completed":
                done.add(event["id"])
            elif event["state"] in ("failed", "cancelled"):
                failed.append(event["id"])
reader = threading.Thread(target=read_events, daemon=True)
reader.start()
started = time.monotonic()
with concurrent.futures.ThreadPoolExecutor(16) as pool:
    ids = set(pool.map(create, urls))
while not ids <= done:
    if failed or not reader.is_alive():
        sys.exit("a task failed or the event stream ended")
    if time.monotonic() - started > float(os.environ.get("SERVICE_TASKS_LIMIT", "600")):
        sys.exit("tasks did not complete")
    time.sleep(0.002)
print("%.3f" % (time.monotonic() - started))
PY
}

# start_named BIN: starts BIN as the service with a data directory of its own under $work
# (on the cores $SERVICE_CPUS names, when set); prints its pid and port once it listens.
start_named() {
  local bin=$1 data port out
  data=$(mktemp -d "$work/data-XXXXXX")
  port=$(free_port)
  out="$data/service.out"
  ${SERVICE_CPUS:+taskset -c "$SERVICE_CPUS"} "$bin" --data-dir "$data" --port "$port" \
    >"$out" 2>"$data/service.err" &
  local pid=$!
  for _ in $(seq 200); do
    if grep -q "listening" "$out" 2>/dev/null; then
      echo "$pid $port"
      return 0
    fi
    sleep 0.05
  done
  echo "service $bin did not start" >&2
  exit 1
}

now() { date +%s.%N; }
seconds() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }

# time_runs NAME COMMAND...: runs the command $runs times after emptying $work/out (and, with
# SYNC_BEFORE_RUNS set, writing back what earlier runs left dirty); prints the median seconds.
time_runs() {
  local name=$1 start end
  shift
  local times=()
  for _ in $(seq "$runs"); do
    rm -rf "$work/out"
    mkdir -p "$work/out"
    [[ -n "${SYNC_BEFORE_RUNS:-}" ]] && sync
    start=$(now)
    "$@" >/dev/null
    end=$(now)
    times+=("$(seconds "$start" "$end")")
  done
  printf '%-40s %s s\n' "$name" "$(printf '%s\n' "${times[@]}" | median)"
}
