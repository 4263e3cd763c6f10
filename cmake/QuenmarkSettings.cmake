# Build settings that decide whom the launcher trusts and where it asks for updates.

# Development key pair: the private half is in tools/dev-keys for tests and the demo.
set(QUENMARK_DEV_ENGINE_PUBKEY "16f94285982fdcd15221111ac22d9aef1f36123d0cca224218338c883b6a1a55")

if(NOT DEFINED CACHE{QUENMARK_ENGINE_PUBKEY})
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    message(FATAL_ERROR
      "A Release build needs the engine signing key: configure with "
      "-DQUENMARK_ENGINE_PUBKEY=<64 hex digits>. The development key is public and "
      "must never be trusted by a shipped launcher.")
  endif()
  set(QUENMARK_ENGINE_PUBKEY "${QUENMARK_DEV_ENGINE_PUBKEY}" CACHE STRING
      "Ed25519 public key (64 hex digits) that engine bundles must be signed with")
endif()
if(NOT QUENMARK_ENGINE_PUBKEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "QUENMARK_ENGINE_PUBKEY must be hexadecimal")
endif()
string(LENGTH "${QUENMARK_ENGINE_PUBKEY}" _len)
if(NOT _len EQUAL 64)
  message(FATAL_ERROR "QUENMARK_ENGINE_PUBKEY must be 64 hex digits, got ${_len}")
endif()

# Launcher update packages are signed with minisign. The development key pair is
# tools/dev-keys/updater-minisign.{pub,key}; the value is the base64 text of the .pub file.
set(QUENMARK_DEV_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTBGNENCQ0MzNUVCQTZCRApSV1M5cHVzMXpNdjBVRUFQdHRIZmlYb002eHhWck8wdGpCQkRoTjNLaDBCd0djc2o0VmZ0TldMSgo=")

if(NOT DEFINED CACHE{QUENMARK_UPDATER_PUBKEY})
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    message(FATAL_ERROR
      "A Release build needs the launcher update key: configure with "
      "-DQUENMARK_UPDATER_PUBKEY=<base64 of the minisign public key file> "
      "(`base64 -w0 minisign.pub`). The development key is public and "
      "must never be trusted by a shipped launcher.")
  endif()
  set(QUENMARK_UPDATER_PUBKEY "${QUENMARK_DEV_UPDATER_PUBKEY}" CACHE STRING
      "Base64 text of the minisign public key file that launcher update packages must be signed with")
endif()
if(NOT QUENMARK_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "QUENMARK_UPDATER_PUBKEY must be base64 text")
endif()
string(LENGTH "${QUENMARK_UPDATER_PUBKEY}" _len)
if(NOT _len EQUAL 152)
  message(FATAL_ERROR "QUENMARK_UPDATER_PUBKEY must be 152 base64 characters, got ${_len}")
endif()

set(QUENMARK_DIST_BASE_URL "https://dist.quenmark.tovek.co" CACHE STRING
    "Bundle distribution server: scheme and host, no trailing slash")
if(QUENMARK_DIST_BASE_URL MATCHES "/$")
  message(FATAL_ERROR "QUENMARK_DIST_BASE_URL must not end with a slash")
endif()

set(QUENMARK_SETTINGS_HEADER ${CMAKE_BINARY_DIR}/generated/quenmark_build_settings.hpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quenmark_build_settings.hpp.in ${QUENMARK_SETTINGS_HEADER} @ONLY)
