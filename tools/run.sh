#!/usr/bin/env bash
# The README's run command: installs what is missing, builds the launcher, lays out a runnable
# install in ./install (bin/Quenmark, bin/node, resources/seed-bundle/ with the demo engine) and
# starts it. On a machine without a display it starts it on a virtual X server (xvfb-run).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build=${QUENMARK_BUILD_DIR:-build}
prefix=${QUENMARK_INSTALL_DIR:-$PWD/install}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENMARK_DEV_KEYS=ON
cmake --build "$build" -j"$(nproc)" --target Quenmark quenmark_seed_bundle
cmake --install "$build" --prefix "$prefix"

program=$prefix/bin/Quenmark
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
    cat >&2 <<MESSAGE
run: no display here (DISPLAY and WAYLAND_DISPLAY are unset): Quenmark starts on a virtual X
run: server (Xvfb), where nothing appears on a screen; its log goes to standard output and
run: Ctrl-C ends it. By hand the same is:
run:     xvfb-run -a -s "-screen 0 1920x1080x24" $program
MESSAGE
    # The X server runs in a session of its own, so that Ctrl-C reaches only the launcher, which
    # then exits cleanly (window size saved, engine stopped) before the server goes.
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
    xvfb=$!
    trap 'kill "$xvfb" 2>/dev/null; rm -f "$fifo"' EXIT
    read -r number <"$fifo"
    export DISPLAY=":$number"
fi
"$program"
