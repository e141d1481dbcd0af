# Shared by the benchmark scripts (sourced, not run): the Release build, a local nginx with a
# configuration of its own on a free loopback port, serving a generated file, and medians.
# The caller sets root, build, work (a fresh temporary directory), size_mib, nginx_workers.

# build_bench TARGET...: builds the targets in Release (-O2, no sanitizers) in $build.
build_bench() {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTANDREL_BENCH=ON \
    -DTANDREL_TESTS=OFF -DTANDREL_SANITIZE=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target "$@" >/dev/null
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

# require_tools TOOL...: stops with a hint when one is missing.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] ||
      { echo "missing $tool: run scripts/deps.sh --test" >&2; exit 1; }
  done
}
