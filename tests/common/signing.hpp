// Digests and signatures for test fixtures, made independently of the launcher's own code.
// Every function throws std::runtime_error with OpenSSL's reason when it cannot do its work,
// which fails the calling test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace signing {

// The development signing key (tools/dev-keys/engine-ed25519.pem) whose public half the
// launcher trusts in development builds.
std::filesystem::path dev_key_pem();

// SHA-256 of the bytes, 64 lower-case hexadecimal digits: the manifest's `sha256`.
std::string sha256_hex(std::string_view bytes);

// Ed25519 signature of the bytes with the private key in the PEM file, 128 lower-case
// hexadecimal digits: the manifest's `signature`.
std::string sign_hex(std::string_view bytes, std::filesystem::path const& pem_path = dev_key_pem());

// The raw 32-byte public key of the PEM file's private key, 64 lower-case hexadecimal digits.
std::string public_key_hex(std::filesystem::path const& pem_path = dev_key_pem());

// Writes a freshly generated Ed25519 private key to a PEM file (another signer than the
// launcher trusts).
void write_new_key_pem(std::filesystem::path const& pem_path);

}
