#!/usr/bin/env bash
# Installs what is missing, builds the service and its tests with the address and
# undefined-behaviour sanitizers, and runs every test; then runs the unit tests of
# platform, core and ude again under the thread sanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" --test
# The sources keep the project's format (.clang-format); a file that strays fails the run.
cd "$top"
git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' |
  xargs clang-format --dry-run -Werror
build="$top/build/test"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTANDREL_TESTS=ON -DTANDREL_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
# The service as scripts/run.sh builds it: g++ warns differently with optimisation, and a
# warning there is an error too.
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=Release -DTANDREL_TESTS=OFF >/dev/null
cmake --build "$top/build/release" --target tandrel-core -j "$(nproc)"
# The unit suites of the threaded layers (platform, core, the download engine) once more
# under the thread sanitizer, which cannot share a build with the address sanitizer, and
# the reading sessions, whose waiting children many request threads share. Only their
# binaries are built; their tests carry their folder's label.
tsan="$top/build/tsan"
cmake -S "$top" -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DTANDREL_TESTS=ON -DTANDREL_TSAN=ON >/dev/null
cmake --build "$tsan" -j "$(nproc)" --target tests_platform tests_core tests_ude tests_archive
cd "$build"
# Two slots more than cores: the tests that wait for the service's clocks start first
# (tests/long_waits.cmake) and hold slots while using almost no processor time.
ctest --output-on-failure -j "$(( $(nproc) + 2 ))" --timeout 300 "$@"
cd "$tsan"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j "$(( $(nproc) + 2 ))" --timeout 300 -L '^(platform|core|ude)$' "$@"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j "$(( $(nproc) + 2 ))" --timeout 300 -R '^(ArchiveSessions|SessionChild)' "$@"
