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
# The development key is never taken silently, not even when named explicitly.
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
  if(value STREQUAL dev_value AND NOT QUENMARK_DEV_KEYS)
    message(FATAL_ERROR
      "${var} is the development key, whose private half is public in tools/dev-keys. "
      "Configure with -DQUENMARK_DEV_KEYS=ON if a development build is what you want.")
  endif()
  set(${var} "${value}" PARENT_SCOPE)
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

# Whether the compiled-in keys include a development one; the launcher then says so in its log.
if(QUENMARK_ENGINE_PUBKEY STREQUAL QUENMARK_DEV_ENGINE_PUBKEY
   OR QUENMARK_UPDATER_PUBKEY STREQUAL QUENMARK_DEV_UPDATER_PUBKEY)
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

set(QUENMARK_SETTINGS_HEADER ${CMAKE_BINARY_DIR}/generated/quenmark_build_settings.hpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quenmark_build_settings.hpp.in ${QUENMARK_SETTINGS_HEADER} @ONLY)
