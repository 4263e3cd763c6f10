#!/usr/bin/env bash
# Which keys a configure accepts: without keys and without QUENMARK_DEV_KEYS=ON every build type
# is refused; explicit keys or the switch are accepted; the development key named explicitly
# without the switch is refused. Usage: configure_keys_test.sh <source dir> <scratch dir>
set -uo pipefail
source_dir=$1
scratch=$2
project=$source_dir/tests/update_service/keys_project
dev_engine=16f94285982fdcd15221111ac22d9aef1f36123d0cca224218338c883b6a1a55
engine=$(printf '%064d' 7)
updater=$(base64 -w0 "$source_dir/tools/dev-keys/updater-minisign.pub")
other_updater=$(printf 'untrusted comment: minisign public key 0123456789ABCDEF\nRWTvzauJZ0UjAe/Nq4lnRSMB782riWdFIwHvzauJZ0UjAe/Nq4lnRSMB\n' | base64 -w0)
failures=0

# expect <accept|refuse> <what> <cmake arguments…>
expect() {
    local want=$1 what=$2
    shift 2
    local dir
    dir=$(mktemp -d "$scratch/keys.XXXXXX")
    if cmake -S "$project" -B "$dir" -DQUENMARK_CMAKE_DIR="$source_dir/cmake" "$@" >"$dir.log" 2>&1; then
        got=accept
    else
        got=refuse
    fi
    if [[ $got != "$want" ]]; then
        echo "FAIL: $what: wanted $want, got $got"
        cat "$dir.log"
        failures=$((failures + 1))
    fi
    if [[ $want == refuse && $got == refuse ]] && ! grep -q "QUENMARK_DEV_KEYS" "$dir.log"; then
        echo "FAIL: $what: the refusal does not name QUENMARK_DEV_KEYS"
        failures=$((failures + 1))
    fi
    if [[ $want == accept && $got == accept ]]; then
        header=$dir/generated/quenmark_build_settings.hpp
        if grep -q "$dev_engine\|$updater" "$header"; then trusts=true; else trusts=false; fi
        grep -q "TRUSTS_DEV_KEYS = $trusts;" "$header" || { echo "FAIL: $what: TRUSTS_DEV_KEYS is not $trusts"; failures=$((failures + 1)); }
        if [[ $trusts == true ]] && ! grep -q "never ship it" "$dir.log"; then
            echo "FAIL: $what: no warning that the build trusts the development keys"
            failures=$((failures + 1))
        fi
    fi
}

mkdir -p "$scratch"
for type in Release RelWithDebInfo MinSizeRel Debug ""; do
    expect refuse "no keys, build type '$type'" -DCMAKE_BUILD_TYPE="$type"
    expect refuse "only the engine key, build type '$type'" -DCMAKE_BUILD_TYPE="$type" -DQUENMARK_ENGINE_PUBKEY="$engine"
    expect refuse "the development engine key named, build type '$type'" -DCMAKE_BUILD_TYPE="$type" \
        -DQUENMARK_ENGINE_PUBKEY="$dev_engine" -DQUENMARK_UPDATER_PUBKEY="$other_updater"
    expect accept "explicit keys, build type '$type'" -DCMAKE_BUILD_TYPE="$type" \
        -DQUENMARK_ENGINE_PUBKEY="$engine" -DQUENMARK_UPDATER_PUBKEY="$other_updater"
    expect accept "the development switch, build type '$type'" -DCMAKE_BUILD_TYPE="$type" -DQUENMARK_DEV_KEYS=ON
done
exit $((failures > 0))
