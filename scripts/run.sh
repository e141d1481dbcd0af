#!/usr/bin/env bash
# Installs what is missing, builds the service in release mode and runs it.
# Every argument is passed to the service, e.g. scripts/run.sh --data-dir /var/lib/tandrel --port 47829
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# Standard output belongs to the service (its listening line comes first): everything the
# preparation prints goes to standard error.
"$top/scripts/deps.sh" >&2
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=Release -DTANDREL_TESTS=OFF >/dev/null
cmake --build "$top/build/release" --target tandrel-core -j "$(nproc)" >&2
exec "$top/build/release/tandrel-core" "$@"
