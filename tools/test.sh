#!/usr/bin/env bash
# The one test command: installs what is missing, configures, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# Everything at once, clang for the fuzz targets included: one apt-get run instead of two.
QUENMARK_WITH_FUZZ=1 tools/install-deps.sh
build=${QUENMARK_BUILD_DIR:-build}
jobs=$(nproc)
# configure <folder> <cmake options...>: Ninja for a new folder; one made earlier keeps its
# generator, which CMake cannot change in place, nor its compiler: a folder made with another one
# (CXX) is made again.
configure() {
    local dir=$1
    shift
    local generator=()
    if [[ -n "${CXX:-}" && -f "$dir/CMakeCache.txt" ]] &&
        ! grep -qxF "CMAKE_CXX_COMPILER:FILEPATH=$(command -v "$CXX")" "$dir/CMakeCache.txt"; then
        rm -rf "$dir"
    fi
    [[ -f "$dir/CMakeCache.txt" ]] || generator=(-G Ninja)
    cmake -S . -B "$dir" "${generator[@]}" "$@"
}
# Jobs started in the background die with the command: nothing is left on the engine port.
background=()
stop_background() {
    local pid
    for pid in "${background[@]}"; do
        kill -TERM -- "-$pid" 2>/dev/null || true
    done
}
trap stop_background EXIT
# in_background <log> <command...>: runs it as its own process group, its output in log, so
# that stopping it stops everything it started; its pid ($!) is the group's.
in_background() {
    local log=$1
    shift
    setsid "$@" >"$log" 2>&1 &
    background+=($!)
}
# finish_background <pid> <log>: waits for the job, shows its output, and fails when it failed.
finish_background() {
    local status=0
    wait "$1" || status=$?
    cat "$2"
    return "$status"
}
# The throwaway keys of the shipped configuration below, never the development ones.
keys=$(mktemp -d)
openssl genpkey -algorithm ed25519 -out "$keys/engine.pem"
engine_pubkey=$(openssl pkey -in "$keys/engine.pem" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
minisign -G -W -p "$keys/updater.pub" -s "$keys/updater.key" >/dev/null
updater_pubkey=$(base64 -w0 "$keys/updater.pub")
rm -rf "$keys"

# The test build is the shipped build type (Release: its flags, warnings as errors) with the
# development keys, so that the Release step below recompiles only what reads the keys. The
# test code itself compiles at -O0 with line tables, for backtraces: about a third less compiler
# time than -O2. The keys are named empty, as the Release step leaves its own in this folder's
# cache.
test_build_settings=(-DCMAKE_BUILD_TYPE=Release -DQUENMARK_DEV_KEYS=ON -DQUENMARK_BENCH=ON
    -DQUENMARK_ENGINE_PUBKEY= -DQUENMARK_UPDATER_PUBKEY= "-DQUENMARK_TEST_OPTIONS=-O0;-g1")
configure "$build" "${test_build_settings[@]}"

tsan="$build-tsan"
fuzz_build="$build-fuzz"
# The sanitizer builds: ThreadSanitizer for the launcher core's threads, locks and timers (tests
# labelled tsan), and the fuzz targets. Both with clang-16 and the modules' common headers
# precompiled (QUENMARK_MODULE_PCH, clang only: a third less compiler time); the test build,
# compiled without, checks that every source includes what it uses. ThreadSanitizer optimizes
# a little (-O1, as its documentation suggests); the fuzz targets here only replay their corpora
# and then run a few seconds, so they compile without optimization, at half the compiler time
# (longer fuzzing sessions build as the README shows).
sanitizer_builds() {
    local sanitizer_common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENMARK_DEV_KEYS=ON -DQUENMARK_BENCH=OFF
        -DQUENMARK_MODULE_PCH=ON)
    CC=clang-16 CXX=clang++-16 configure "$tsan" "${sanitizer_common[@]}" -DQUENMARK_SANITIZE=thread \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
    cmake --build "$tsan" -j"$jobs" --target core_unit_test core_schedule_test core_launcher_test core_concurrency_test
    CC=clang-16 CXX=clang++-16 configure "$fuzz_build" "${sanitizer_common[@]}" -DQUENMARK_FUZZ=ON -DQUENMARK_TESTS=OFF \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG"
    cmake --build "$fuzz_build" -j"$jobs" --target fuzz
}
export -f configure sanitizer_builds
export tsan fuzz_build jobs

if (($#)); then
    # ctest options given: every test program, then the tests they choose.
    cmake --build "$build" -j"$jobs"
    ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"
else
    # The crash harness's runs wait on real engines most of their time: it is built first, and
    # they run beside the rest of the build, whose compilers yield the processor to them (nice).
    cmake --build "$build" -j"$jobs" --target crash_harness
    crash_log="$build/crash-tests.log"
    in_background "$crash_log" ctest --test-dir "$build" --output-on-failure -j"$jobs" -L '^crash$'
    crash_pid=$!
    nice -n 19 cmake --build "$build" -j"$jobs"
    # Everything off the engine port, at once. The crash harness's engine starts hold the port
    # meanwhile, so the port's own tests wait for them.
    ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE '^(crash|engine)$'
    finish_background "$crash_pid" "$crash_log"
    # The engine port's tests run one at a time and mostly wait: the sanitizer builds compile
    # beside them, yielding the processor to them.
    sanitizer_log="$build/sanitizer-builds.log"
    in_background "$sanitizer_log" nice -n 19 bash -c 'set -euo pipefail; sanitizer_builds'
    sanitizer_pid=$!
    ctest --test-dir "$build" --output-on-failure -j"$jobs" -L '^engine$'
    finish_background "$sanitizer_pid" "$sanitizer_log"
fi

# Release: the shipped configuration trusts only the keys it is given. The test build is
# configured again with the throwaway keys and without the benchmarks, as a packager would
# configure it; only the sources that read the build settings recompile. Only the launcher, its
# install and the test of the compiled-in keys are built.
release_install="$build/release-install"
configure "$build" -DCMAKE_BUILD_TYPE=Release -DQUENMARK_DEV_KEYS=OFF -DQUENMARK_BENCH=OFF \
    -DQUENMARK_ENGINE_PUBKEY="$engine_pubkey" -DQUENMARK_UPDATER_PUBKEY="$updater_pubkey"
cmake --build "$build" -j"$jobs" --target Quenmark quenmark_seed_bundle build_settings_test
rm -rf "$release_install"
cmake --install "$build" --prefix "$release_install"
QUENMARK_EXPECT_ENGINE_PUBKEY="$engine_pubkey" QUENMARK_EXPECT_UPDATER_PUBKEY="$updater_pubkey" \
    "$build/tests/update_service/build_settings_test"
# The folder goes back to the test settings, so that a later build there is a test build again.
configure "$build" "${test_build_settings[@]}" >/dev/null

if (($#)); then
    sanitizer_builds
fi
TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    ctest --test-dir "$tsan" --output-on-failure -j"$jobs" -L tsan

# Fuzz targets: each run over its regression corpus and then for a few seconds of fresh inputs,
# as many at once as there are processors. New finds go to a scratch folder, never into the
# repository.
fuzz_scratch=$(mktemp -d)
fuzz_bin=$(realpath "$fuzz_build/fuzz")
fuzz_one() {
    local corpus=$1 name
    name=$(basename "$corpus")
    mkdir -p "$fuzz_scratch/$name"
    # Crash reports land in the scratch folder; the log shows the input.
    if (cd "$fuzz_scratch" && "$fuzz_bin/fuzz_$name" -max_total_time=5 -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=0 "$fuzz_scratch/$name" "$corpus") >"$fuzz_scratch/$name.log" 2>&1; then
        touch "$fuzz_scratch/$name.passed"
    else
        touch "$fuzz_scratch/$name.failed"
    fi
}
export -f fuzz_one
export fuzz_scratch fuzz_bin
printf '%s\0' "$PWD"/fuzz/corpus/*/ | xargs -0 -n1 -P"$jobs" bash -c 'fuzz_one "$1"' _
fuzz_passed=$(find "$fuzz_scratch" -maxdepth 1 -name '*.passed' | wc -l)
fuzz_failed=0
for failed in "$fuzz_scratch"/*.failed; do
    [[ -e "$failed" ]] || continue
    name=$(basename "$failed" .failed)
    fuzz_failed=$((fuzz_failed + 1))
    echo "fuzz_$name failed:"
    tail -n 40 "$fuzz_scratch/$name.log"
done
rm -rf "$fuzz_scratch"
echo "fuzz: $fuzz_passed passed, $fuzz_failed failed"
((fuzz_failed == 0))
