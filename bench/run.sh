#!/bin/sh
# Builds the benchmarks in Release (own build folder) and prints one table: case, ours, peer,
# ours / peer, limit, ours / limit, goal, met?, note (bench/table.py judges the goals). Inputs
# are generated from fixed seeds. The servers use loopback ports and the engine port 47241, so
# the whole run happens in a private network namespace (re-executed under `unshare -n` when run
# as root).
#   bench/run.sh [--no-build] [--quick] [--busy] [--only GROUP[,GROUP...]]
# --busy runs the install and verify rows again with every core kept busy by a load this script
# starts and stops. Groups: install, memory, verify, engine, page, first-run, download.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" = 0 ] && [ -z "${QUENMARK_BENCH_NETNS:-}" ]; then
    export QUENMARK_BENCH_NETNS=1
    exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
build=${QUENMARK_BENCH_BUILD:-$here/build-bench}
do_build=1
quick=0
busy=0
only=install,memory,verify,engine,page,first-run,download
usage="usage: $0 [--no-build] [--quick] [--busy] [--only GROUP[,GROUP...]]"
while [ $# -gt 0 ]; do
    case $1 in
    --no-build) do_build=0 ;;
    --quick) quick=1 ;;
    --busy) busy=1 ;;
    --only) [ $# -gt 1 ] || { echo "$usage" >&2; exit 2; }; only=$2; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
    shift
done
for group in $(echo "$only" | tr , ' '); do
    case $group in
    install | memory | verify | engine | page | first-run | download) ;;
    *) echo "$0: no group $group" >&2; echo "$usage" >&2; exit 2 ;;
    esac
done
wanted() { case ",$only," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
if [ $do_build = 1 ]; then
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENMARK_DEV_KEYS=ON -DQUENMARK_TESTS=OFF \
        -DQUENMARK_BENCH=ON >/dev/null
    cmake --build "$build" -j4 --target bench_extract bench_verify bench_download bench_engine_start \
        bench_first_run bench_page_message >/dev/null
fi
b=$build/bench
table="python3 $here/bench/table.py"
if [ $quick = 1 ]; then
    # zip64 still shows: the tiny archive has more than 65,535 entries.
    small_sizes="--files 2000,5000 --reps 3"; large_sizes=""; tiny_args="--tiny 70000 --reps 1"
    verify_args="--mb 256 --reps 3"; first_run_args="--reps 3"
else
    small_sizes="--files 2000,20000 --reps 5"; large_sizes="--files 70000,200000 --reps 3"
    tiny_args="--tiny 1000000 --reps 1"; verify_args="--mb 1024 --reps 3"; first_run_args="--reps 5"
fi

# The load of --busy: a busy loop on every core, at the same priority as the benchmarks. Each
# loop also ends by itself once this script is gone, even when it was killed.
load_pids=""
start_load() {
    i=0
    while [ $i -lt "$(nproc)" ]; do
        sh -c 'while kill -0 "$1" 2>/dev/null; do :; done' sh $$ &
        load_pids="$load_pids $!"
        i=$((i + 1))
    done
}
stop_load() {
    for pid in $load_pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $load_pids; do wait "$pid" 2>/dev/null || true; done
    load_pids=""
}
json=$(mktemp)
trap 'stop_load; rm -f "$json"' EXIT
trap 'exit 130' INT TERM

# The rows the busy run repeats; $1 is "" or --busy.
install_rows() {
    "$b/bench_extract" $small_sizes | $table $1
    [ -z "$large_sizes" ] || "$b/bench_extract" $large_sizes | $table $1
}
verify_rows() {
    "$b/bench_verify" $verify_args | $table $1
}

echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo
$table --header
if wanted install; then install_rows ""; fi
# Many tiny entries: the memory an installation needs per entry, against the archive + 256 MiB.
if wanted memory; then "$b/bench_extract" $tiny_args | $table; fi
if wanted verify; then verify_rows ""; fi

# Engine start: api_bridge::start until the health check answers, against plain node. Google
# Benchmark figures go to a file: the programs log to standard output as well.
if wanted engine; then
    "$b/bench_engine_start" --benchmark_out="$json" --benchmark_out_format=json >/dev/null 2>&1 || true
    row=$(python3 -c '
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(sys.stdin)["benchmarks"]}
ours, peer = runs["BM_ApiBridgeStart"], runs["BM_PlainNodeUntilItAnswers"]
print("engine start | %.0f ms | plain node %.0f ms | %.2f | -" % (ours["real_time"], peer["real_time"], ours["real_time"] / peer["real_time"]))
' < "$json" 2>/dev/null) || row="engine start | failed | plain node | - | -"
    echo "$row" | $table
fi

# Page messages: refusals on the launcher's main thread, against one pass of the JSON parser
# over the 14 MB text of the wrong shape.
if wanted page; then
    "$b/bench_page_message" --benchmark_out="$json" --benchmark_out_format=json >/dev/null 2>&1 || true
    rows=$(python3 -c '
import json, sys
runs = {b["name"]: b for b in json.load(sys.stdin)["benchmarks"]}
peer = runs.get("BM_ParserPassWrongShape")
for name, what in (("BM_RefuseTooLarge", "100 MB too large"), ("BM_RefuseTooDeep", "16 MiB too deep"), ("BM_RefuseWrongShape", "14 MB wrong shape")):
    ours = runs.get(name)
    if ours and peer:
        print("page call refused, %s | %.3f ms | parser pass %.0f ms | %.4f | -" % (what, ours["real_time"], peer["real_time"], ours["real_time"] / peer["real_time"]))
    else:
        print("page call refused, %s | failed | parser pass | - | -" % what)
' < "$json" 2>/dev/null) || rows="page call refused | failed | parser pass | - | -"
    echo "$rows" | $table
fi

# First run: the real launcher with an empty data folder, from its start until the engine of
# its seed bundle answers, and its window as a person sees it. It opens its window, so without
# a display it gets a private one (Xvfb listens on a unix socket, which the private network
# namespace does not hide).
if wanted first-run; then
    first_run_failed="first run to engine answering | failed | plain node | - | -"
    if [ -n "${DISPLAY:-}" ]; then
        { "$b/bench_first_run" $first_run_args || echo "$first_run_failed"; } | $table
    elif command -v xvfb-run >/dev/null; then
        { xvfb-run -a -s "-screen 0 1920x1080x24" "$b/bench_first_run" $first_run_args || echo "$first_run_failed"; } | $table
    else
        echo "first run: no display and no xvfb-run" >&2
        echo "$first_run_failed" | $table
    fi
fi

# Download: CPU time, wall time and peak memory a case, against curl and a loopback receive.
if wanted download; then "$b/bench_download" --only 1GiB --table | $table; fi

# The same install and verify rows with every core busy.
if [ $busy = 1 ] && { wanted install || wanted verify; }; then
    start_load
    if wanted install; then install_rows --busy; fi
    if wanted verify; then verify_rows --busy; fi
    stop_load
fi
