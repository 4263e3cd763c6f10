/*
 * Wraps OpenSSL's EVP interface to hash data, sign it and read keys for test fixtures. Each
 * function that needs a key reads it again from the PEM file through read_private_key, which
 * refuses anything that is not Ed25519. Keys, contexts and files are held in unique_ptrs with
 * OpenSSL or stdio deleters, so a throw releases them. Results are rendered as lower-case
 * hexadecimal by hex.
 */
#include "common/signing.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdexcept>

namespace signing {

namespace {

struct PkeyFree { void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); } };
struct FileClose { void operator()(FILE* file) const { std::fclose(file); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Uses the earliest queued OpenSSL error for the message and clears the queue, so stale errors do
// not turn up in a later failure.
[[noreturn]] void fail(std::string const& what)
{
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char const* reason = code ? ERR_reason_error_string(code) : nullptr;
    throw std::runtime_error(what + ": " + (reason ? reason : "unknown OpenSSL error"));
}

std::string hex(unsigned char const* bytes, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        // High nibble first, so byte 0x3A becomes "3a".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

Pkey read_private_key(std::filesystem::path const& pem_path)
{
    std::unique_ptr<FILE, FileClose> file(std::fopen(pem_path.c_str(), "rb"));
    if (!file)
        throw std::runtime_error("cannot open " + pem_path.string());
    Pkey key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    if (!key)
        fail("read " + pem_path.string());
    // Checked so that the later calls only run Ed25519 operations, which fit the fixed 64-byte
    // signature and 32-byte key buffers.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw std::runtime_error(pem_path.string() + " is not an Ed25519 private key");
    return key;
}

}

std::filesystem::path dev_key_pem()
{
    return std::filesystem::path(QUENMARK_SOURCE_DIR) / "tools" / "dev-keys" / "engine-ed25519.pem";
}

std::string sha256_hex(std::string_view bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr))
        fail("SHA-256");
    return hex(digest.data(), length);
}

std::string sign_hex(std::string_view bytes, std::filesystem::path const& pem_path)
{
    Pkey key = read_private_key(pem_path);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 signs in one shot with no separate digest, hence the null digest type and the single
    // EVP_DigestSign call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        fail("Ed25519 sign init");
    std::array<unsigned char, 64> signature {};
    size_t length = signature.size();
    static constexpr unsigned char nothing = 0;
    // An empty string_view may carry a null data pointer. A pointer to a local byte is passed
    // instead, with length 0 so it is not read.
    auto const* data = bytes.empty() ? &nothing : reinterpret_cast<unsigned char const*>(bytes.data());
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, data, bytes.size()) != 1)
        fail("Ed25519 sign");
    return hex(signature.data(), length);
}

std::string public_key_hex(std::filesystem::path const& pem_path)
{
    Pkey key = read_private_key(pem_path);
    std::array<unsigned char, 32> raw {};
    // Passes the buffer size in; on return, length holds the number of bytes written.
    size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1)
        fail("Ed25519 public key");
    return hex(raw.data(), length);
}

void write_new_key_pem(std::filesystem::path const& pem_path)
{
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key)
        fail("Ed25519 key generation");
    std::unique_ptr<FILE, FileClose> file(std::fopen(pem_path.c_str(), "wb"));
    if (!file)
        throw std::runtime_error("cannot create " + pem_path.string());
    // Written without cipher or passphrase, so read_private_key can load it back with no password
    // callback.
    if (PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("write " + pem_path.string());
}

}
