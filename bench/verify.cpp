// Verification of engine archives in memory: the SHA-256 pass and the whole check (SHA-256,
// then Ed25519 over the same bytes), against OpenSSL's bare digest. Compare the SHA-256 rate
// with the plain tool on the same machine:
//   head -c 100M /dev/urandom > /tmp/archive && time sha256sum /tmp/archive
// The launcher's pass should match OpenSSL's bare digest (one EVP pass, no copy) and be at
// least as fast as sha256sum.
#include "crypto/verify.hpp"

#include <array>
#include <benchmark/benchmark.h>
#include <memory>
#include <openssl/evp.h>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

namespace {

constexpr size_t MB = 1000 * 1000;

std::string const& archive(size_t size)
{
    static std::string bytes;
    if (bytes.size() < size) {
        std::mt19937_64 engine(42);
        bytes.resize(size);
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            auto word = engine();
            std::memcpy(bytes.data() + i, &word, 8);
        }
    }
    return bytes;
}

std::string hex(unsigned char const* bytes, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i)
        text += { digits[bytes[i] >> 4], digits[bytes[i] & 0x0F] };
    return text;
}

struct Signed {
    std::string key;
    std::string sha256;
    std::string signature;
};

// A fresh key pair signs the first `size` bytes, as the distribution server would.
Signed sign(std::string_view bytes)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                             EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<unsigned char, 64> signature {};
    size_t signature_size = signature.size();
    std::array<unsigned char, 32> public_key {};
    size_t public_key_size = public_key.size();
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(ctx.get(), signature.data(), &signature_size,
                          reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size())
            != 1
        || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &public_key_size) != 1)
        throw std::runtime_error("cannot sign the benchmark archive");
    return { hex(public_key.data(), public_key_size), crypto::sha256_hex(bytes).value(),
             hex(signature.data(), signature_size) };
}

void BM_Sha256(benchmark::State& state)
{
    std::string_view const bytes = std::string_view(archive(state.range(0))).substr(0, state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(crypto::sha256_hex(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSslSha256(benchmark::State& state)
{
    std::string_view const bytes = std::string_view(archive(state.range(0))).substr(0, state.range(0));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_VerifyBundle(benchmark::State& state)
{
    std::string_view const bytes = std::string_view(archive(state.range(0))).substr(0, state.range(0));
    Signed const s = sign(bytes);
    for (auto _ : state) {
        auto result = crypto::testing::verify_bundle_with_key(bytes, s.sha256, s.signature, s.key);
        if (!result)
            state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}

BENCHMARK(BM_Sha256)->Arg(10 * MB)->Arg(100 * MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslSha256)->Arg(10 * MB)->Arg(100 * MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyBundle)->Arg(10 * MB)->Arg(100 * MB)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
