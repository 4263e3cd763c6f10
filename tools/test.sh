#!/usr/bin/env bash
# The one test command: installs what is missing, configures, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build=${QUENMARK_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"

# ThreadSanitizer: the launcher core's threads, locks and timers (tests labelled tsan).
tsan="$build-tsan"
cmake -S . -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENMARK_SANITIZE=thread -DQUENMARK_BENCH=OFF
cmake --build "$tsan" -j"$(nproc)" --target core_unit_test core_schedule_test core_launcher_test core_concurrency_test
TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    ctest --test-dir "$tsan" --output-on-failure -j"$(nproc)" -L tsan
