# Build settings that decide whom the launcher trusts and where it asks for updates.
#
# Keys are chosen by intent, never by build type: a configure names the two public keys
# explicitly, or asks for the development keys with -DQUENMARK_DEV_KEYS=ON. Anything else
# refuses to configure, whatever CMAKE_BUILD_TYPE says, so that no packager ships a launcher
# that trusts keys whose private halves are in tools/dev-keys.

option(QUENMARK_DEV_KEYS
       "Trust the development keys of tools/dev-keys (tests and the demo only; never ship such a build)" OFF)

# Development key pair: the private halves are in tools/dev-keys for tests and the demo.
set(QUENMARK_DEV_ENGINE_PUBKEY "16f94285982fdcd15221111ac22d9aef1f36123d0cca224218338c883b6a1a55")
# Launcher update packages are signed with minisign; the value is the base64 text of
# tools/dev-keys/updater-minisign.pub.
set(QUENMARK_DEV_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTBGNENCQ0MzNUVCQTZCRApSV1M5cHVzMXpNdjBVRUFQdHRIZmlYb002eHhWck8wdGpCQkRoTjNLaDBCd0djc2o0VmZ0TldMSgo=")

# quenmark_key(<variable> <development value> <what it is> <how to give it>): the key from the
# cache when the configure names one, else the development key when QUENMARK_DEV_KEYS is on.
function(quenmark_key var dev_value what how)
  if(DEFINED CACHE{${var}} AND NOT "$CACHE{${var}}" STREQUAL "")
    set(value "$CACHE{${var}}")
  elseif(QUENMARK_DEV_KEYS)
    set(value "${dev_value}")
  else()
    message(FATAL_ERROR
      "No ${what}: configure with -D${var}=${how}, or with -DQUENMARK_DEV_KEYS=ON for a "
      "development build that trusts the public development keys of tools/dev-keys. "
      "This holds for every build type.")
  endif()
  set(${var} "${value}" PARENT_SCOPE)
endfunction()

# quenmark_base64_hex(<text> <hex out> <error out>): the text read as the launcher's minisign
# reader reads base64 (length a multiple of 4, at most two "=" and only at the end, no white
# space, unused bits zero), as lower-case hex; on failure <error out> says why.
function(quenmark_base64_hex text hex_out error_out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(${hex_out} "" PARENT_SCOPE)
  set(${error_out} "" PARENT_SCOPE)
  string(LENGTH "${text}" len)
  math(EXPR rest "${len} % 4")
  if(NOT rest EQUAL 0)
    set(${error_out} "invalid base64: length is not a multiple of 4" PARENT_SCOPE)
    return()
  endif()
  if(NOT text MATCHES "^[A-Za-z0-9+/]*(==|=)?$")
    set(${error_out} "invalid base64: unexpected character" PARENT_SCOPE)
    return()
  endif()
  set(hex "")
  set(i 0)
  while(i LESS len)
    string(SUBSTRING "${text}" ${i} 4 group)
    set(n 0)
    set(pad 0)
    foreach(j RANGE 3)
      string(SUBSTRING "${group}" ${j} 1 c)
      if(c STREQUAL "=")
        math(EXPR pad "${pad} + 1")
        set(v 0)
      else()
        string(FIND "${alphabet}" "${c}" v)
      endif()
      math(EXPR n "(${n} << 6) | ${v}")
    endforeach()
    math(EXPR unused "${n} & ((1 << (8 * ${pad})) - 1)")
    if(NOT unused EQUAL 0)
      set(${error_out} "invalid base64: non-zero trailing bits" PARENT_SCOPE)
      return()
    endif()
    math(EXPR digits "0x1000000 + ${n}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR keep "6 - 2 * ${pad}")
    string(SUBSTRING "${digits}" 3 ${keep} digits)
    string(APPEND hex "${digits}")
    math(EXPR i "${i} + 4")
  endwhile()
  set(${hex_out} "${hex}" PARENT_SCOPE)
endfunction()

# quenmark_minisign_key(<text> <key id out> <key out> <error out>): the update key read as the
# launcher reads it: base64 of a minisign public-key file, whose first line begins "untrusted
# comment: " (the rest is not used) and whose second line is base64 of "Ed", the 8-byte key id
# and the 32-byte Ed25519 key; lines end in "\n" or "\r\n", the last line end is optional.
# The key id and the key come out as lower-case hex; on failure <error out> says why.
function(quenmark_minisign_key text id_out key_out error_out)
  set(what "invalid minisign public key")
  set(${id_out} "" PARENT_SCOPE)
  set(${key_out} "" PARENT_SCOPE)
  set(${error_out} "" PARENT_SCOPE)
  quenmark_base64_hex("${text}" file error)
  if(error)
    set(${error_out} "${what}: ${error}" PARENT_SCOPE)
    return()
  endif()

  # Lines as hex, one byte at a time, so that no match can straddle two bytes.
  string(REGEX MATCHALL ".." bytes "${file}")
  list(APPEND bytes "end")
  set(count 0)
  set(line "")
  set(open FALSE)
  foreach(byte IN LISTS bytes)
    if(byte STREQUAL "0a" OR (byte STREQUAL "end" AND open))
      string(REGEX REPLACE "0d$" "" line "${line}")
      string(REGEX MATCHALL ".." line_bytes "${line}")
      if("0d" IN_LIST line_bytes)
        set(${error_out} "${what}: unexpected carriage return" PARENT_SCOPE)
        return()
      endif()
      if(count EQUAL 2)
        set(${error_out} "${what}: unexpected text after line 2" PARENT_SCOPE)
        return()
      endif()
      set(line${count} "${line}")
      math(EXPR count "${count} + 1")
      set(line "")
      set(open FALSE)
    elseif(NOT byte STREQUAL "end")
      string(APPEND line "${byte}")
      set(open TRUE)
    endif()
  endforeach()
  if(count LESS 2)
    set(${error_out} "${what}: expected 2 lines, found ${count}" PARENT_SCOPE)
    return()
  endif()

  string(HEX "untrusted comment: " prefix)
  string(FIND "${line0}" "${prefix}" at)
  if(NOT at EQUAL 0)
    set(${error_out} "${what}: the first line does not begin \"untrusted comment: \"" PARENT_SCOPE)
    return()
  endif()

  # The second line back to text; a byte outside base64 cannot decode anyway.
  set(characters "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")
  string(HEX "${characters}" characters_hex)
  string(REGEX MATCHALL ".." characters_hex "${characters_hex}")
  string(REGEX MATCHALL ".." line_bytes "${line1}")
  set(record_text "")
  foreach(byte IN LISTS line_bytes)
    list(FIND characters_hex "${byte}" index)
    if(index LESS 0)
      set(${error_out} "${what}: invalid base64: unexpected character" PARENT_SCOPE)
      return()
    endif()
    string(SUBSTRING "${characters}" ${index} 1 c)
    string(APPEND record_text "${c}")
  endforeach()
  quenmark_base64_hex("${record_text}" record error)
  if(error)
    set(${error_out} "${what}: ${error}" PARENT_SCOPE)
    return()
  endif()
  string(LENGTH "${record}" digits)
  if(NOT digits EQUAL 84)
    math(EXPR size "${digits} / 2")
    set(${error_out} "${what}: expected 42 bytes, found ${size}" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${record}" 0 4 algorithm)
  if(NOT algorithm STREQUAL "4564")  # "Ed"
    set(${error_out} "${what}: unsupported key algorithm" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${record}" 4 16 id)
  string(SUBSTRING "${record}" 20 64 key)
  set(${id_out} "${id}" PARENT_SCOPE)
  set(${key_out} "${key}" PARENT_SCOPE)
endfunction()

# Keys are compared as the 32 Ed25519 key bytes the launcher decodes, never as texts: upper-case
# hex or another comment line is still the development key. A minisign key id is not signed, so
# the development key bytes under any key id count as the development key; and either
# development key counts in either place, as both private halves are public.
quenmark_minisign_key("${QUENMARK_DEV_UPDATER_PUBKEY}" _dev_id _dev_updater_key _error)
if(_error)
  message(FATAL_ERROR "QUENMARK_DEV_UPDATER_PUBKEY: ${_error}")
endif()
string(TOLOWER "${QUENMARK_DEV_ENGINE_PUBKEY}" _dev_engine_key)
set(QUENMARK_DEV_ED25519_KEYS ${_dev_engine_key} ${_dev_updater_key})

function(quenmark_refuse_dev_key var key)
  if(key IN_LIST QUENMARK_DEV_ED25519_KEYS AND NOT QUENMARK_DEV_KEYS)
    message(FATAL_ERROR
      "${var} is the development key, whose private half is public in tools/dev-keys. "
      "Configure with -DQUENMARK_DEV_KEYS=ON if a development build is what you want.")
  endif()
endfunction()

quenmark_key(QUENMARK_ENGINE_PUBKEY "${QUENMARK_DEV_ENGINE_PUBKEY}"
             "engine signing key (QUENMARK_ENGINE_PUBKEY)" "<64 hex digits of the Ed25519 public key>")
if(NOT QUENMARK_ENGINE_PUBKEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "QUENMARK_ENGINE_PUBKEY must be hexadecimal")
endif()
string(LENGTH "${QUENMARK_ENGINE_PUBKEY}" _len)
if(NOT _len EQUAL 64)
  message(FATAL_ERROR "QUENMARK_ENGINE_PUBKEY must be 64 hex digits, got ${_len}")
endif()
# The launcher reads either letter case; one spelling is compiled in.
string(TOLOWER "${QUENMARK_ENGINE_PUBKEY}" QUENMARK_ENGINE_PUBKEY)
quenmark_refuse_dev_key(QUENMARK_ENGINE_PUBKEY "${QUENMARK_ENGINE_PUBKEY}")

quenmark_key(QUENMARK_UPDATER_PUBKEY "${QUENMARK_DEV_UPDATER_PUBKEY}"
             "launcher update key (QUENMARK_UPDATER_PUBKEY)"
             "<base64 of the minisign public key file> (`base64 -w0 minisign.pub`)")
if(NOT QUENMARK_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "QUENMARK_UPDATER_PUBKEY must be base64 text")
endif()
string(LENGTH "${QUENMARK_UPDATER_PUBKEY}" _len)
if(NOT _len EQUAL 152)
  message(FATAL_ERROR "QUENMARK_UPDATER_PUBKEY must be 152 base64 characters, got ${_len}")
endif()
# A key the launcher cannot read would make it refuse every update, silently.
quenmark_minisign_key("${QUENMARK_UPDATER_PUBKEY}" _updater_id _updater_key _error)
if(_error)
  message(FATAL_ERROR "QUENMARK_UPDATER_PUBKEY is no key the launcher can read: ${_error}")
endif()
quenmark_refuse_dev_key(QUENMARK_UPDATER_PUBKEY "${_updater_key}")

# Whether the compiled-in keys include a development one; the launcher then says so in its log.
if(QUENMARK_ENGINE_PUBKEY IN_LIST QUENMARK_DEV_ED25519_KEYS OR _updater_key IN_LIST QUENMARK_DEV_ED25519_KEYS)
  set(QUENMARK_TRUSTS_DEV_KEYS true)
  message(WARNING "QUENMARK_DEV_KEYS=ON: this build trusts the public development keys of tools/dev-keys; never ship it")
else()
  set(QUENMARK_TRUSTS_DEV_KEYS false)
endif()

set(QUENMARK_DIST_BASE_URL "https://dist.quenmark.tovek.co" CACHE STRING
    "Bundle distribution server: scheme and host, no trailing slash")
if(QUENMARK_DIST_BASE_URL MATCHES "/$")
  message(FATAL_ERROR "QUENMARK_DIST_BASE_URL must not end with a slash")
endif()
# The engine manifest, the update feed and every package come from this address, the updater
# endpoint being the address plus a path, so it keeps this scheme and host. The manifest is not
# signed and may name any older signed engine: in clear text anyone on the way could steer
# users to it. Plain http is left to a server on this machine and to development builds.
string(TOLOWER "${QUENMARK_DIST_BASE_URL}" _url)
set(_loopback FALSE)
if(_url MATCHES "^http://([^/?#]*)")
  set(_authority "${CMAKE_MATCH_1}")
  if(_authority MATCHES "^(localhost|\\[::1\\])(:[0-9]*)?$")
    set(_loopback TRUE)
  elseif(_authority MATCHES "^127\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(:[0-9]*)?$")
    if(CMAKE_MATCH_1 LESS 256 AND CMAKE_MATCH_2 LESS 256 AND CMAKE_MATCH_3 LESS 256)
      set(_loopback TRUE)
    endif()
  endif()
endif()
if(NOT _url MATCHES "^https://[^/?#]" AND NOT _loopback AND NOT QUENMARK_DEV_KEYS)
  message(FATAL_ERROR
    "QUENMARK_DIST_BASE_URL must be an https:// address, got \"${QUENMARK_DIST_BASE_URL}\": "
    "engine manifests, the update feed and packages must not travel in clear text. Plain "
    "http:// is accepted for a loopback host (localhost, 127.0.0.0/8, [::1]) or with "
    "-DQUENMARK_DEV_KEYS=ON.")
endif()

set(QUENMARK_SETTINGS_HEADER ${CMAKE_BINARY_DIR}/generated/quenmark_build_settings.hpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quenmark_build_settings.hpp.in ${QUENMARK_SETTINGS_HEADER} @ONLY)
