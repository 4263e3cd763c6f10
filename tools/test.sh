#!/usr/bin/env bash
# The one test command: installs what is missing, configures, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build=${QUENMARK_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENMARK_DEV_KEYS=ON
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"

# ThreadSanitizer: the launcher core's threads, locks and timers (tests labelled tsan).
tsan="$build-tsan"
cmake -S . -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENMARK_DEV_KEYS=ON -DQUENMARK_SANITIZE=thread -DQUENMARK_BENCH=OFF
cmake --build "$tsan" -j"$(nproc)" --target core_unit_test core_schedule_test core_launcher_test core_concurrency_test
TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    ctest --test-dir "$tsan" --output-on-failure -j"$(nproc)" -L tsan

# Release: the shipped configuration compiles with its warnings as errors and trusts only the
# keys it is given. The keys are throwaway ones made here, never the development ones; only the
# launcher, its install and the test of the compiled-in keys are built.
release="$build-release"
keys=$(mktemp -d)
openssl genpkey -algorithm ed25519 -out "$keys/engine.pem"
engine_pubkey=$(openssl pkey -in "$keys/engine.pem" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
minisign -G -W -p "$keys/updater.pub" -s "$keys/updater.key" >/dev/null
updater_pubkey=$(base64 -w0 "$keys/updater.pub")
rm -rf "$keys"
cmake -S . -B "$release" -DCMAKE_BUILD_TYPE=Release -DQUENMARK_BENCH=OFF \
    -DQUENMARK_ENGINE_PUBKEY="$engine_pubkey" -DQUENMARK_UPDATER_PUBKEY="$updater_pubkey"
cmake --build "$release" -j"$(nproc)" --target Quenmark quenmark_seed_bundle build_settings_test
rm -rf "$release/install"
cmake --install "$release" --prefix "$release/install"
QUENMARK_EXPECT_ENGINE_PUBKEY="$engine_pubkey" QUENMARK_EXPECT_UPDATER_PUBKEY="$updater_pubkey" \
    "$release/tests/update_service/build_settings_test"

# Fuzz targets: built alone with clang-16, each run over its regression corpus and then for a
# few seconds of fresh inputs. New finds go to a scratch folder, never into the repository.
QUENMARK_WITH_FUZZ=1 tools/install-deps.sh
fuzz_build="$build-fuzz"
CC=clang-16 CXX=clang++-16 cmake -S . -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENMARK_FUZZ=ON \
    -DQUENMARK_TESTS=OFF -DQUENMARK_BENCH=OFF -DQUENMARK_DEV_KEYS=ON
cmake --build "$fuzz_build" -j"$(nproc)" --target fuzz
fuzz_scratch=$(mktemp -d)
fuzz_bin=$(realpath "$fuzz_build/fuzz")
fuzz_failed=0
fuzz_passed=0
for corpus in "$PWD"/fuzz/corpus/*/; do
    name=$(basename "$corpus")
    mkdir -p "$fuzz_scratch/$name"
    # Crash reports land in the scratch folder; the log shows the input.
    if (cd "$fuzz_scratch" && "$fuzz_bin/fuzz_$name" -max_total_time=5 -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=0 "$fuzz_scratch/$name" "$corpus") >"$fuzz_scratch/$name.log" 2>&1; then
        fuzz_passed=$((fuzz_passed + 1))
    else
        fuzz_failed=$((fuzz_failed + 1))
        echo "fuzz_$name failed:"
        tail -n 40 "$fuzz_scratch/$name.log"
    fi
done
rm -rf "$fuzz_scratch"
echo "fuzz: $fuzz_passed passed, $fuzz_failed failed"
((fuzz_failed == 0))
