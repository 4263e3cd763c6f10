// Verification of a 1 GiB engine archive in memory (SHA-256 digest and Ed25519 signature over
// the same bytes) against one OpenSSL SHA-512 pass over those bytes, the least any Ed25519
// check of the whole archive must do. `openssl dgst -sha512` and `sha256sum` of the archive
// file are printed for reference. Each measurement runs in a fresh process (this program run
// again with --verify-once or --sha512-once) that reads the file into memory and times only
// the check, so peak memory is measured alike. Target: ours at most 1.1 x one SHA-512 pass.
#include "child.hpp"
#include "crypto/verify.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <random>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string hex(unsigned char const* bytes, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i)
        text += { digits[bytes[i] >> 4], digits[bytes[i] & 0x0F] };
    return text;
}

std::string read_whole(char const* path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes(fs::file_size(path), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

struct Signed {
    std::string key, sha256, signature;
};

// A fresh key pair signs the archive, as the distribution server would.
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
        std::abort();
    return { hex(public_key.data(), public_key_size), crypto::sha256_hex(bytes).value(),
             hex(signature.data(), signature_size) };
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Measured {
    std::vector<double> ms;
    double peak_mb { 0 };
    bool ok { true };
};

}

int main(int argc, char** argv)
{
    if ((argc == 6 && std::strcmp(argv[1], "--verify-once") == 0) || (argc == 3 && std::strcmp(argv[1], "--sha512-once") == 0)) {
        std::string const bytes = read_whole(argv[2]);
        auto start = std::chrono::steady_clock::now();
        bool ok = true;
        if (argc == 6) {
            auto r = crypto::testing::verify_bundle_with_key(bytes, argv[3], argv[4], argv[5]);
            if (!r)
                std::fprintf(stderr, "%s\n", r.error().c_str());
            ok = r.has_value();
        } else {
            std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
            unsigned int length = 0;
            ok = EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha512(), nullptr) == 1;
        }
        std::printf("%.3f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        return ok ? 0 : 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "--generate") == 0) {
        std::string bytes(static_cast<size_t>(std::atol(argv[3])) << 20, '\0');
        std::mt19937_64 rng(20261214);
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            auto w = rng();
            std::memcpy(bytes.data() + i, &w, 8);
        }
        Signed s = sign(bytes);
        std::ofstream(argv[2], std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::printf("%s %s %s\n", s.key.c_str(), s.sha256.c_str(), s.signature.c_str());
        return 0;
    }
    size_t size = size_t { 1 } << 30;
    int reps = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mb") == 0)
            size = static_cast<size_t>(std::atol(argv[i + 1])) << 20;
        else if (std::strcmp(argv[i], "--reps") == 0)
            reps = std::max(1, std::atoi(argv[i + 1]));
    }

    char tmpl[] = "/var/tmp/quenmark-bench-verify-XXXXXX";
    if (!::mkdtemp(tmpl))
        return 1;
    fs::path const dir = tmpl;
    std::string const file = dir / "archive.zip";
    std::string const self = bench::self_path();
    // Made by a child: a child's peak memory counts the memory of the process it was started
    // from, so this one stays small.
    auto made = bench::run_child({ self, "--generate", file, std::to_string(size >> 20) });
    Signed s;
    std::istringstream(made.out) >> s.key >> s.sha256 >> s.signature;
    if (!made.ok || s.signature.empty())
        return 1;
    Measured ours, sha512, dgst, sum;
    auto timed_inside = [](Measured& m, bench::ChildRun const& r) {
        m.ok = m.ok && r.ok;
        m.ms.push_back(std::atof(r.out.c_str()));
        m.peak_mb = std::max(m.peak_mb, r.peak_mb);
    };
    auto timed_outside = [](Measured& m, bench::ChildRun const& r) {
        m.ok = m.ok && r.ok;
        m.ms.push_back(r.wall_ms);
        m.peak_mb = std::max(m.peak_mb, r.peak_mb);
    };
    for (int r = 0; r < reps; ++r) {
        timed_inside(ours, bench::run_child({ self, "--verify-once", file, s.sha256, s.signature, s.key }));
        timed_inside(sha512, bench::run_child({ self, "--sha512-once", file }));
        timed_outside(dgst, bench::run_child({ "openssl", "dgst", "-sha512", file }));
        timed_outside(sum, bench::run_child({ "sha256sum", file }));
    }
    std::error_code ec;
    fs::remove_all(dir, ec);

    std::string const what = "verify " + std::to_string(size >> 20) + " MiB";
    auto row = [&](Measured const& peer, char const* peer_name) {
        if (!ours.ok || !peer.ok) {
            std::printf("%s | %s | %s | failed | - | -\n", what.c_str(), ours.ok ? "ok" : "failed", peer_name);
            return;
        }
        double o = median(ours.ms), p = median(peer.ms);
        std::printf("%s | %.0f ms | %s %.0f ms | %.2f | %.0f MB / %.0f MB\n", what.c_str(), o, peer_name, p, o / p,
                    ours.peak_mb, peer.peak_mb);
    };
    row(sha512, "one SHA-512 pass");
    row(dgst, "openssl dgst -sha512 (file)");
    row(sum, "sha256sum (file)");
    return 0;
}
