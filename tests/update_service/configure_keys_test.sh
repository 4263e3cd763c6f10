#!/usr/bin/env bash
# Which keys and distribution addresses a configure accepts: without keys and without
# QUENMARK_DEV_KEYS=ON every build type is refused; explicit keys or the switch are accepted; a
# development key named explicitly without the switch is refused, however it is spelled, as long
# as the launcher would read it as that key; a key the launcher cannot read is refused; a plain
# http distribution address is refused unless its host is a loopback one or the switch is on.
# Usage: configure_keys_test.sh <source dir> <scratch dir>
set -uo pipefail
source_dir=$1
scratch=$2
project=$source_dir/tests/update_service/keys_project
dev_engine=16f94285982fdcd15221111ac22d9aef1f36123d0cca224218338c883b6a1a55
engine=$(printf '%064d' 7)
dev_pub=$source_dir/tools/dev-keys/updater-minisign.pub
updater=$(base64 -w0 "$dev_pub")
other_updater=$(printf 'untrusted comment: minisign public key 0123456789ABCDEF\nRWTvzauJZ0UjAe/Nq4lnRSMB782riWdFIwHvzauJZ0UjAe/Nq4lnRSMB\n' | base64 -w0)

# The development update key spelled as the launcher still reads it. Each text keeps to 112 to
# 114 bytes, so its base64 keeps the 152 characters a key must have.
dev_comment=$(sed -n 1p "$dev_pub")    # "untrusted comment: minisign public key 50F4CBCC35EBA6BD"
dev_record=$(sed -n 2p "$dev_pub")     # base64 of "Ed", key id, key
dev_key_bytes() { printf '%s' "$dev_record" | base64 -d | tail -c 32; }
dev_lower_id=$(printf '%s\n%s\n' "${dev_comment,,}" "$dev_record" | base64 -w0)
dev_other_comment=$(printf 'untrusted comment: %-36s\n%s\n' "a release key" "$dev_record" | base64 -w0)
dev_crlf=$(printf '%s\r\n%s\r\n' "${dev_comment%?}" "$dev_record" | base64 -w0)
dev_no_line_end=$(printf '%s\n%s' "$dev_comment" "$dev_record" | base64 -w0)
dev_spaced_comment=$(printf 'untrusted comment:  %s \n%s' "${dev_comment#untrusted comment: }" "$dev_record" | base64 -w0)
# A key id is not signed: whoever holds the private key signs under any id.
dev_other_id=$(printf 'untrusted comment: minisign public key 0807060504030201\n%s\n' \
    "$({ printf 'Ed\x01\x02\x03\x04\x05\x06\x07\x08'; dev_key_bytes; } | base64 -w0)" | base64 -w0)
upper_engine=${dev_engine^^}
dev_updater_as_engine=$(dev_key_bytes | od -An -v -tx1 | tr -d ' \n')

# Update keys the launcher refuses to read.
algorithm_ed=$(printf '%s\n%s\n' "$dev_comment" "$({ printf 'ED'; printf '%s' "$dev_record" | base64 -d | tail -c 40; } | base64 -w0)" | base64 -w0)
other_record=$(printf '%s' "$other_updater" | base64 -d | sed -n 2p)
capital_comment=$(printf '%s\n%s\n' "${dev_comment^}" "$other_record" | base64 -w0)
third_line=$(printf '%s\n%s\n\n' "${dev_comment%?}" "$other_record" | base64 -w0)
lone_cr=$(printf '%s\rD\n%s' "${dev_comment%??}" "$other_record" | base64 -w0)
space_in_record=$(printf '%s\n %s\n' "$dev_comment" "${other_record#?}" | base64 -w0)
trailing_bits=${other_updater%o=}p=
[[ $trailing_bits != "$other_updater" ]] || { echo "FAIL: the trailing-bits fixture did not change the key"; exit 1; }

failures=0
# expect <want> <what> <cmake arguments…>, want one of:
#   accept       configures and trusts no development key
#   accept-dev   configures, trusts a development key and warns that it must never ship
#   refuse       refused, naming QUENMARK_DEV_KEYS
#   refuse=TEXT  refused, saying TEXT
expect() {
    local want=$1 what=$2
    shift 2
    # Each table configures one folder again and again, which spares the system inspection of a
    # first configure; dropping every QUENMARK_ entry keeps rows from seeing each other's settings.
    if cmake -S "$project" -B "$dir" -U 'QUENMARK_*' -DQUENMARK_CMAKE_DIR="$source_dir/cmake" "$@" >"$dir.log" 2>&1; then
        got=accept
    else
        got=refuse
    fi
    if [[ $got != "${want%%[-=]*}" ]]; then
        echo "FAIL: $what: wanted $want, got $got"
        cat "$dir.log"
        failures=$((failures + 1))
        return
    fi
    local says=QUENMARK_DEV_KEYS
    [[ $want == refuse=* ]] && says=${want#refuse=}
    if [[ $got == refuse ]] && ! tr -s ' \n' ' ' <"$dir.log" | grep -qF -- "$says"; then
        echo "FAIL: $what: the refusal does not say \"$says\""
        cat "$dir.log"
        failures=$((failures + 1))
    fi
    if [[ $got == accept ]]; then
        local trusts=false
        [[ $want == accept-dev ]] && trusts=true
        grep -q "TRUSTS_DEV_KEYS = $trusts;" "$dir/generated/quenmark_build_settings.hpp" ||
            { echo "FAIL: $what: TRUSTS_DEV_KEYS is not $trusts"; failures=$((failures + 1)); }
        if [[ $trusts == true ]] && ! grep -q "never ship it" "$dir.log"; then
            echo "FAIL: $what: no warning that the build trusts the development keys"
            failures=$((failures + 1))
        fi
    fi
}

# Each guard once for every build type; the build types run side by side.
build_type_table() {
    local type=$1 t="build type '$1'"
    local keys=(-DCMAKE_BUILD_TYPE="$type" -DQUENMARK_ENGINE_PUBKEY="$engine" -DQUENMARK_UPDATER_PUBKEY="$other_updater")
    expect refuse "no keys, $t" -DCMAKE_BUILD_TYPE="$type"
    expect refuse "only the engine key, $t" -DCMAKE_BUILD_TYPE="$type" -DQUENMARK_ENGINE_PUBKEY="$engine"
    expect accept "explicit keys, $t" "${keys[@]}"
    expect accept-dev "the development switch, $t" -DCMAKE_BUILD_TYPE="$type" -DQUENMARK_DEV_KEYS=ON
    expect refuse "the development engine key named, $t" "${keys[@]}" -DQUENMARK_ENGINE_PUBKEY="$dev_engine"
    expect refuse "the development engine key in upper case, $t" "${keys[@]}" -DQUENMARK_ENGINE_PUBKEY="$upper_engine"
    expect refuse "the development update key with another comment, $t" "${keys[@]}" \
        -DQUENMARK_UPDATER_PUBKEY="$dev_other_comment"
    expect refuse "a plain http distribution address, $t" "${keys[@]}" -DQUENMARK_DIST_BASE_URL=http://dist.example.com
    expect accept "a loopback http distribution address, $t" "${keys[@]}" -DQUENMARK_DIST_BASE_URL=http://127.0.0.1:8080
    expect accept-dev "a plain http distribution address with the switch, $t" -DCMAKE_BUILD_TYPE="$type" \
        -DQUENMARK_DEV_KEYS=ON -DQUENMARK_DIST_BASE_URL=http://dist.example.com
    exit $((failures > 0))
}

# Every spelling, once: none depends on the build type.
details_table() {
    local keys=(-DQUENMARK_ENGINE_PUBKEY="$engine" -DQUENMARK_UPDATER_PUBKEY="$other_updater")
    local name value
    while read -r name value; do
        expect refuse "the development engine key $name" "${keys[@]}" -DQUENMARK_ENGINE_PUBKEY="$value"
        expect accept-dev "the development engine key $name with the switch" "${keys[@]}" \
            -DQUENMARK_ENGINE_PUBKEY="$value" -DQUENMARK_DEV_KEYS=ON
    done <<EOF
in-upper-case $upper_engine
in-mixed-case ${dev_engine:0:32}${upper_engine:32}
as-the-update-key's-bytes $dev_updater_as_engine
EOF
    while read -r name value; do
        expect refuse "the development update key $name" "${keys[@]}" -DQUENMARK_UPDATER_PUBKEY="$value"
        expect accept-dev "the development update key $name with the switch" "${keys[@]}" \
            -DQUENMARK_UPDATER_PUBKEY="$value" -DQUENMARK_DEV_KEYS=ON
    done <<EOF
named $updater
with-a-lower-case-key-id-comment $dev_lower_id
with-another-comment $dev_other_comment
with-CRLF-line-ends $dev_crlf
without-its-last-line-end $dev_no_line_end
with-white-space-around-its-comment $dev_spaced_comment
under-another-key-id $dev_other_id
EOF
    exit $((failures > 0))
}

# Update keys the launcher cannot read and distribution addresses, once.
reading_table() {
    local keys=(-DQUENMARK_ENGINE_PUBKEY="$engine" -DQUENMARK_UPDATER_PUBKEY="$other_updater")
    local unreadable="QUENMARK_UPDATER_PUBKEY is no key the launcher can read: invalid minisign public key:"
    expect "refuse=$unreadable unsupported key algorithm" "an update key of algorithm ED" "${keys[@]}" \
        -DQUENMARK_UPDATER_PUBKEY="$algorithm_ed"
    expect "refuse=$unreadable the first line does not begin" "an update key whose comment begins \"Untrusted\"" \
        "${keys[@]}" -DQUENMARK_UPDATER_PUBKEY="$capital_comment"
    expect "refuse=$unreadable unexpected text after line 2" "an update key with a third line" "${keys[@]}" \
        -DQUENMARK_UPDATER_PUBKEY="$third_line"
    expect "refuse=$unreadable unexpected carriage return" "an update key with a lone carriage return" \
        "${keys[@]}" -DQUENMARK_UPDATER_PUBKEY="$lone_cr"
    expect "refuse=$unreadable invalid base64" "an update key with a space in its key line" "${keys[@]}" \
        -DQUENMARK_UPDATER_PUBKEY="$space_in_record"
    expect "refuse=$unreadable invalid base64: non-zero trailing bits" "an update key with unused bits set" \
        "${keys[@]}" -DQUENMARK_UPDATER_PUBKEY="$trailing_bits"
    expect "refuse=QUENMARK_ENGINE_PUBKEY must be hexadecimal" "an engine key after a space" "${keys[@]}" \
        -DQUENMARK_ENGINE_PUBKEY=" ${engine:1}"

    local https="QUENMARK_DIST_BASE_URL must be an https:// address"
    local address
    for address in HTTPS://Dist.Example.com http://localhost http://LOCALHOST:9000 HTTP://127.0.0.1 \
        http://127.255.1.2:80 "http://[::1]:8080" http://localhost/dist; do
        expect accept "the distribution address $address" "${keys[@]}" -DQUENMARK_DIST_BASE_URL="$address"
    done
    for address in HTTP://dist.example.com Http://dist.example.com:80 http://127.0.0.1@dist.example.com \
        http://localhost.dist.example.com http://127.0.0.1.dist.example.com http://127.0.0.256 \
        http://127.0.0.01 "http://[::2]" http:/localhost ftp://dist.example.com dist.example.com "https://?"; do
        expect "refuse=$https" "the distribution address $address" "${keys[@]}" -DQUENMARK_DIST_BASE_URL="$address"
    done
    expect "refuse=must not end with a slash" "an https distribution address ending in a slash" "${keys[@]}" \
        -DQUENMARK_DIST_BASE_URL=https://dist.example.com/
    exit $((failures > 0))
}

mkdir -p "$scratch"
tables=("build_type_table Release" "build_type_table RelWithDebInfo" "build_type_table MinSizeRel"
        "build_type_table Debug" "build_type_table ''" details_table reading_table)
pids=()
for i in "${!tables[@]}"; do
    dir=$scratch/table-$i
    rm -rf "$dir"
    eval "${tables[i]}" >"$dir.out" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!tables[@]}"; do
    wait "${pids[i]}" || status=1
    cat "$scratch/table-$i.out"
done
exit $status
