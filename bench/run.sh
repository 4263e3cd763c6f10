#!/bin/sh
# Builds the benchmarks in Release (own build folder) and prints one table: case, ours, peer,
# ratio (ours / peer), peak memory (ours / peer). Inputs are generated from fixed seeds.
# The servers use loopback ports and the engine port 47241, so the whole run happens in a
# private network namespace (re-executed under `unshare -n` when run as root).
#   bench/run.sh [--no-build] [--quick]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" = 0 ] && [ -z "${QUENMARK_BENCH_NETNS:-}" ]; then
    export QUENMARK_BENCH_NETNS=1
    exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
build=${QUENMARK_BENCH_BUILD:-$here/build-bench}
do_build=1
quick=0
for arg in "$@"; do
    case $arg in
    --no-build) do_build=0 ;;
    --quick) quick=1 ;;
    *) echo "usage: $0 [--no-build] [--quick]" >&2; exit 2 ;;
    esac
done
if [ $do_build = 1 ]; then
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENMARK_DEV_KEYS=ON -DQUENMARK_TESTS=OFF \
        -DQUENMARK_BENCH=ON >/dev/null
    cmake --build "$build" -j4 --target bench_extract bench_verify bench_download bench_engine_start \
        bench_first_run bench_page_message >/dev/null
fi
b=$build/bench
if [ $quick = 1 ]; then
    extract_args="--files 5000 --reps 3"; verify_args="--mb 256 --reps 3"; first_run_args="--reps 3"
else
    extract_args="--files 20000 --reps 5"; verify_args="--mb 1024 --reps 3"; first_run_args="--reps 5"
fi

echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo
echo "case | ours | peer | ratio | peak memory (ours / peer)"
echo "---- | ---- | ---- | ----- | -------------------------"
"$b/bench_extract" $extract_args
"$b/bench_verify" $verify_args

# Google Benchmark figures go to a file: the programs log to standard output as well.
json=$(mktemp)
trap 'rm -f "$json"' EXIT

# Engine start: api_bridge::start until the health check answers, against plain node.
"$b/bench_engine_start" --benchmark_out="$json" --benchmark_out_format=json >/dev/null 2>&1 || true
python3 -c '
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(sys.stdin)["benchmarks"]}
ours, peer = runs.get("BM_ApiBridgeStart"), runs.get("BM_PlainNodeUntilItAnswers")
if ours and peer:
    print("engine start | %.0f ms | plain node %.0f ms | %.2f | -" % (ours["real_time"], peer["real_time"], ours["real_time"] / peer["real_time"]))
else:
    print("engine start | failed | plain node | - | -")
' < "$json" || echo "engine start | failed | plain node | - | -"

# Page messages: refusals on the launcher's main thread, against one pass of the JSON parser
# over the 14 MB text of the wrong shape.
"$b/bench_page_message" --benchmark_out="$json" --benchmark_out_format=json >/dev/null 2>&1 || true
python3 -c '
import json, sys
runs = {b["name"]: b for b in json.load(sys.stdin)["benchmarks"]}
peer = runs.get("BM_ParserPassWrongShape")
for name, what in (("BM_RefuseTooLarge", "100 MB too large"), ("BM_RefuseTooDeep", "16 MiB too deep"), ("BM_RefuseWrongShape", "14 MB wrong shape")):
    ours = runs.get(name)
    if ours and peer:
        print("page call refused, %s | %.3f ms | parser pass %.0f ms | %.4f | -" % (what, ours["real_time"], peer["real_time"], ours["real_time"] / peer["real_time"]))
    else:
        print("page call refused, %s | failed | parser pass | - | -" % what)
' < "$json" || echo "page call refused | failed | parser pass | - | -"

# First run: the real launcher with an empty data folder, from its start until the engine of
# its seed bundle answers. It opens its window, so without a display it gets a private one
# (Xvfb listens on a unix socket, which the private network namespace does not hide).
first_run_failed="first run to engine answering | failed | plain node | - | -"
if [ -n "${DISPLAY:-}" ]; then
    "$b/bench_first_run" $first_run_args || echo "$first_run_failed"
elif command -v xvfb-run >/dev/null; then
    xvfb-run -a -s "-screen 0 1920x1080x24" "$b/bench_first_run" $first_run_args || echo "$first_run_failed"
else
    echo "first run: no display and no xvfb-run" >&2
    echo "$first_run_failed"
fi

# Download: bench_download prints one line a case (ours and curl -s -o /dev/null: wall and CPU
# time, peak memory); each becomes two rows here, CPU and wall time.
"$b/bench_download" --only 1GiB | awk '
    /^#/ || NF < 9 { next }
    $2 == "error" || $5 == "error" { printf "download %s | failed | curl | - | -\n", $1; next }
    {
        printf "download %s, CPU | %d ms | curl %d ms | %.2f | %d MiB / %d MiB\n", $1, $3, $6, $8, $4, $7
        printf "download %s, wall | %d ms | curl %d ms | %.2f | -\n", $1, $2, $5, $9
    }'
