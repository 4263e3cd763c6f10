// Minisign keys and signatures made inside the target: an Ed25519 key from fuzzer-chosen
// seed bytes signs a fuzzer-chosen message in the "Ed" or the prehashed "ED" form with a
// fuzzer-chosen trusted comment. The files as the update service receives them (base64 of
// the file text) must read back and verify; the same signature must be refused once one byte
// of the message, the signature, the trusted comment, the global signature or a key id is
// changed, or once the algorithm mark or the key is swapped. Arbitrary text also goes to the
// readers and to the signed-version rule.
#include "update_service/minisign.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <vector>

namespace ms = update_service::minisign;

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Hands out the input's bytes in order, then zeros.
struct Reader {
    uint8_t const* data;
    size_t size;
    uint8_t byte()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    std::string bytes(size_t n)
    {
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += static_cast<char>(byte());
        return out;
    }
};

struct Signer {
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    std::string public_key;  // 32 bytes

    explicit Signer(std::string const& seed)
        : key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<unsigned char const*>(seed.data()),
                                           seed.size()))
    {
        if (!key)
            std::abort();
        public_key.resize(32);
        size_t len = public_key.size();
        if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key.data()), &len) != 1 || len != 32)
            std::abort();
    }

    std::string sign(std::string_view message) const
    {
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        std::string sig(64, '\0');
        size_t len = sig.size();
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1
            || EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                              reinterpret_cast<unsigned char const*>(message.data()), message.size()) != 1
            || len != 64)
            std::abort();
        return sig;
    }
};

std::string blake2b512(std::string_view data)
{
    std::string digest(64, '\0');
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &len, EVP_blake2b512(), nullptr) != 1)
        std::abort();
    return digest;
}

std::string b64(std::string_view bytes)
{
    return ms::encode_base64(std::span(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()));
}

std::span<uint8_t const> as_bytes(std::string_view s) { return { reinterpret_cast<uint8_t const*>(s.data()), s.size() }; }

std::string key_file(std::string_view key_id, std::string_view public_key)
{
    return "untrusted comment: minisign public key\n" + b64(std::string("Ed") += std::string(key_id) += public_key) + "\n";
}

std::string signature_file(std::string_view algorithm, std::string_view key_id, std::string_view sig,
                           std::string_view comment, std::string_view global)
{
    return "untrusted comment: signature from minisign secret key\n"
        + b64(std::string(algorithm) += std::string(key_id) += sig) + "\ntrusted comment: " + std::string(comment) + "\n"
        + b64(global) + "\n";
}

// True when the files, as the update service receives them, read and verify the message.
bool accepted(std::string const& key_text, std::string const& sig_text, std::string_view message)
{
    auto key = ms::read_public_key_base64(b64(key_text));
    auto sig = ms::read_signature_base64(b64(sig_text));
    return key && sig && ms::verify(*key, *sig, as_bytes(message));
}

void must_refuse(bool verified, char const* what)
{
    if (verified) {
        std::fprintf(stderr, "a signature with a changed %s still verifies\n", what);
        std::abort();
    }
}

void round_trip(uint8_t const* data, size_t size)
{
    Reader in { data, size };
    uint8_t const flags = in.byte();
    std::string const algorithm = flags & 1 ? "ED" : "Ed";
    std::string const seed = in.bytes(32);
    std::string const key_id = in.bytes(8);
    size_t const flip = in.byte() | size_t(in.byte()) << 8;
    uint8_t const delta = in.byte() | 1;  // never zero: the byte really changes
    std::string comment;
    for (size_t n = in.byte(); n > 0; --n)
        if (char c = static_cast<char>(in.byte()); c != '\n' && c != '\r')
            comment += c;
    std::string const message(reinterpret_cast<char const*>(in.data), in.size);

    Signer const signer(seed);
    std::string const sig = signer.sign(algorithm == "ED" ? blake2b512(message) : message);
    std::string const global = signer.sign(sig + comment);
    std::string const key_text = key_file(key_id, signer.public_key);
    std::string const sig_text = signature_file(algorithm, key_id, sig, comment, global);

    auto key = ms::read_public_key_base64(b64(key_text));
    auto read = ms::read_signature_base64(b64(sig_text));
    if (!key || !read || read->trusted_comment != comment
        || (read->algorithm == ms::Algorithm::Prehashed) != (algorithm == "ED"))
        std::abort();
    if (auto ok = ms::verify(*key, *read, as_bytes(message)); !ok) {
        std::fprintf(stderr, "a correct signature is refused: %s\n", ok.error().c_str());
        std::abort();
    }

    auto changed = [&](std::string s) {
        if (s.empty())
            return std::string(1, static_cast<char>(delta));
        s[flip % s.size()] = static_cast<char>(s[flip % s.size()] ^ delta);
        return s;
    };
    must_refuse(accepted(key_text, sig_text, changed(message)), "message");
    must_refuse(accepted(key_text, signature_file(algorithm, key_id, changed(sig), comment, global), message), "signature");
    // A comment changed to end in a carriage return is the same comment on a CRLF line: change
    // it some other way.
    std::string other_comment = changed(comment);
    if (other_comment.back() == '\r')
        other_comment = comment + "x";
    must_refuse(accepted(key_text, signature_file(algorithm, key_id, sig, other_comment, global), message), "trusted comment");
    must_refuse(accepted(key_text, signature_file(algorithm, key_id, sig, comment, changed(global)), message), "global signature");
    must_refuse(accepted(key_text, signature_file(algorithm, changed(key_id), sig, comment, global), message), "signature's key id");
    must_refuse(accepted(key_file(changed(key_id), signer.public_key), sig_text, message), "public key's key id");
    must_refuse(accepted(key_text, signature_file(algorithm == "ED" ? "Ed" : "ED", key_id, sig, comment, global), message),
                "algorithm mark");
    Signer const stranger(changed(seed));
    must_refuse(accepted(key_file(key_id, stranger.public_key), sig_text, message), "public key");
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<char const*>(data) + 1, size - 1);
    switch (data[0] % 6) {
    case 0:
        (void)ms::read_public_key(text);
        (void)ms::read_public_key_base64(text);
        break;
    case 1:
        (void)ms::read_signature(text);
        (void)ms::read_signature_base64(text);
        break;
    case 2:
        (void)ms::check_signed_version(text, "1.0.1");
        break;
    default:
        round_trip(data + 1, size - 1);
        break;
    }
    return 0;
}
