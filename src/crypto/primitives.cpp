#include "crypto/primitives.hpp"

#include "crypto/hex.hpp"
#include "crypto/verify.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace crypto {

namespace {

// The reason of the most recent OpenSSL error on this thread; the queue is left empty so that
// nothing stale reaches the next caller.
std::string openssl_error()
{
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0)
        last = code;
    if (last == 0)
        return "unknown OpenSSL error";
    char const* reason = ERR_reason_error_string(last);
    return reason ? reason : "unknown OpenSSL error";
}

// Never null, so that an empty message is still a valid pointer for OpenSSL.
std::uint8_t const* data_of(Bytes bytes)
{
    static constexpr std::uint8_t nothing = 0;
    return bytes.empty() ? &nothing : bytes.data();
}

struct BnCtxFree { void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); } };
struct PkeyFree { void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); } };

// Field arithmetic modulo p = 2^255 - 19 on BIGNUMs from one BN_CTX frame. Each operation
// records a failure instead of returning it, so the formulas below read like the RFC; the
// caller asks ok() once at the end.
class Field {
public:
    explicit Field(BN_CTX* ctx)
        : m_ctx(ctx)
    {
        BN_CTX_start(m_ctx);
        m_p = number();
        // p = 2^255 - 19
        if (m_p && (!BN_set_bit(m_p, 255) || !BN_sub_word(m_p, 19)))
            m_ok = false;
    }
    ~Field() { BN_CTX_end(m_ctx); }
    Field(Field const&) = delete;
    Field& operator=(Field const&) = delete;

    bool ok() const { return m_ok; }
    BIGNUM const* p() const { return m_p; }

    BIGNUM* number()
    {
        BIGNUM* n = BN_CTX_get(m_ctx);
        if (!n)
            m_ok = false;
        return n;
    }
    BIGNUM* word(unsigned long w)
    {
        BIGNUM* n = number();
        if (n && !BN_set_word(n, w))
            m_ok = false;
        return n;
    }
    BIGNUM* mul(BIGNUM const* a, BIGNUM const* b) { return apply(BN_mod_mul, a, b); }
    BIGNUM* add(BIGNUM const* a, BIGNUM const* b) { return apply(BN_mod_add, a, b); }
    BIGNUM* sub(BIGNUM const* a, BIGNUM const* b) { return apply(BN_mod_sub, a, b); }
    BIGNUM* pow(BIGNUM const* a, BIGNUM const* e) { return apply(BN_mod_exp, a, e); }
    BIGNUM* inverse(BIGNUM const* a)
    {
        BIGNUM* r = number();
        if (m_ok && !BN_mod_inverse(r, a, m_p, m_ctx))
            m_ok = false;
        return r;
    }
    // (p + k) / 8 or (p + k) / 4 style exponents: (p + add) >> shift, add may be negative.
    BIGNUM* exponent(long add, int shift)
    {
        BIGNUM* r = number();
        if (m_ok && (!BN_copy(r, m_p) || !(add >= 0 ? BN_add_word(r, add) : BN_sub_word(r, -add))
                     || !BN_rshift(r, r, shift)))
            m_ok = false;
        return r;
    }
    bool equal(BIGNUM const* a, BIGNUM const* b) const { return m_ok && BN_cmp(a, b) == 0; }

private:
    template<typename Op>
    BIGNUM* apply(Op op, BIGNUM const* a, BIGNUM const* b)
    {
        BIGNUM* r = number();
        if (m_ok && !op(r, a, b, m_p, m_ctx))
            m_ok = false;
        return r;
    }

    BN_CTX* m_ctx;
    BIGNUM* m_p { nullptr };
    bool m_ok { true };
};

}

// One EVP pass over the caller's memory: no copy, no chunking.
Result<std::string> sha256_hex(Bytes bytes)
{
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    if (!EVP_Digest(data_of(bytes), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr))
        return fail("SHA-256 failed: " + openssl_error());
    return encode_hex(Bytes(digest.data(), length));
}

// RFC 8032, 5.1.3, steps 1 to 4: y is the low 255 bits and must be below p; x is the square
// root of u / v = (y^2 - 1) / (d y^2 + 1), found as u v^3 (u v^7)^((p-5)/8) and, when that
// gives -u / v instead, multiplied by sqrt(-1) = 2^((p-1)/4); no root means no point, and
// x = 0 with the sign bit set is refused too. The sign of x is then only a choice between
// two points, so it is not computed.
Result<Point> decompress_point(std::span<std::uint8_t const, 32> encoded)
{
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    if (!ctx)
        return fail("Ed25519 public key check failed: " + openssl_error());
    Field f(ctx.get());

    std::array<std::uint8_t, 32> y_bytes {};
    std::ranges::copy(encoded, y_bytes.begin());
    int const x_0 = y_bytes[31] >> 7;
    y_bytes[31] &= 0x7F;
    BIGNUM* y = f.number();
    if (f.ok() && !BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y))
        return fail("Ed25519 public key check failed: " + openssl_error());
    if (f.ok() && BN_cmp(y, f.p()) >= 0)
        return Point::NotDecompressible;

    BIGNUM* one = f.word(1);
    // d = -121665 / 121666
    BIGNUM* d = f.mul(f.sub(f.word(0), f.word(121665)), f.inverse(f.word(121666)));
    BIGNUM* yy = f.mul(y, y);
    BIGNUM* u = f.sub(yy, one);
    BIGNUM* v = f.add(f.mul(d, yy), one);
    BIGNUM* v3 = f.mul(f.mul(v, v), v);
    BIGNUM* v7 = f.mul(f.mul(v3, v3), v);
    BIGNUM* x = f.mul(f.mul(u, v3), f.pow(f.mul(u, v7), f.exponent(-5, 3)));
    BIGNUM* vxx = f.mul(v, f.mul(x, x));
    BIGNUM* minus_u = f.sub(f.word(0), u);
    if (!f.ok())
        return fail("Ed25519 public key check failed: " + openssl_error());

    if (!f.equal(vxx, u)) {
        if (!f.equal(vxx, minus_u))
            return Point::NotDecompressible;
        x = f.mul(x, f.pow(f.word(2), f.exponent(-1, 2)));
        if (!f.ok())
            return fail("Ed25519 public key check failed: " + openssl_error());
    }
    if (BN_is_zero(x) && x_0 == 1)
        return Point::NotDecompressible;
    return Point::Valid;
}

bool scalar_is_canonical(std::span<std::uint8_t const, 32> scalar)
{
    // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
    static constexpr std::array<std::uint8_t, 32> L {
        0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
    };
    for (size_t i = 32; i-- > 0;) {
        if (scalar[i] != L[i])
            return scalar[i] < L[i];
    }
    return false;
}

Result<Signature> ed25519_verify(std::span<std::uint8_t const, 32> public_key,
                                 std::span<std::uint8_t const, 64> signature, Bytes message)
{
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key)
        return fail("Ed25519 verification failed: " + openssl_error());
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail("Ed25519 verification failed: " + openssl_error());
    int const verdict
        = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data_of(message), message.size());
    if (verdict == 1)
        return Signature::Valid;
    // A signature that does not match leaves reasons on the error queue; only a negative
    // verdict is a failure of OpenSSL itself.
    std::string reason = openssl_error();
    if (verdict == 0)
        return Signature::EquationFails;
    return fail("Ed25519 verification failed: " + reason);
}

}
