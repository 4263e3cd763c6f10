// Verification of an engine archive in memory (SHA-256 digest and Ed25519 signature over the
// same bytes, checked side by side) against one OpenSSL SHA-512 pass over those bytes, the least
// any Ed25519 check of the whole archive must do; `openssl dgst -sha512` and `sha256sum` of the
// archive file for reference. The limit comes from `openssl speed` (its figures are per second of
// processor time): wall time, the slower of the SHA-256 pass and the SHA-512 pass plus one
// Ed25519 verification, as the two run side by side; processor time, all three. Each
// measurement runs in a fresh process (this program run again with --verify-once or
// --sha512-once) that reads the file into memory and times only the check, so peak memory is
// measured alike.
//
//   bench_verify [--mb N] [--reps N]
//
// Prints rows  case | ours | peer | ours / peer | limit | ours / limit [| note]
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
#include <optional>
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

double cpu_now_ms()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage); // every thread's, ended ones included
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

struct Measured {
    std::vector<double> ms, cpu_ms;
    double peak_mb { 0 };
    bool ok { true };
};

// The last figure of `openssl speed -mr` result line `tag` (bytes or verifications per second
// of processor time); none when openssl gives none.
std::optional<double> speed(std::vector<std::string> args, std::string const& tag, size_t field)
{
    args.insert(args.begin(), { "openssl", "speed", "-mr", "-seconds", "1" });
    auto run = bench::run_child(args, true);
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(tag))
            continue;
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string f; std::getline(parts, f, ':');)
            fields.push_back(f);
        double const v = field < fields.size() ? std::atof(fields[field].c_str()) : 0;
        if (run.ok && v > 0)
            return v;
    }
    return std::nullopt;
}

}

int main(int argc, char** argv)
{
    if ((argc == 6 && std::strcmp(argv[1], "--verify-once") == 0) || (argc == 3 && std::strcmp(argv[1], "--sha512-once") == 0)) {
        std::string const bytes = read_whole(argv[2]);
        auto start = std::chrono::steady_clock::now();
        double const cpu_start = cpu_now_ms();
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
        std::printf("%.3f %.3f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
                    cpu_now_ms() - cpu_start);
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
        double wall = 0, cpu = 0;
        std::istringstream(r.out) >> wall >> cpu;
        m.ok = m.ok && r.ok;
        m.ms.push_back(wall);
        m.cpu_ms.push_back(cpu);
        m.peak_mb = std::max(m.peak_mb, r.peak_mb);
    };
    auto timed_outside = [](Measured& m, bench::ChildRun const& r) {
        m.ok = m.ok && r.ok;
        m.ms.push_back(r.wall_ms);
        m.cpu_ms.push_back(r.cpu_ms);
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

    // Bytes per second over 16 KiB blocks, verifications per second.
    auto const sha256_speed = speed({ "-bytes", "16384", "-evp", "sha256" }, "+F:", 3);
    auto const sha512_speed = speed({ "-bytes", "16384", "-evp", "sha512" }, "+F:", 3);
    auto const ed25519_speed = speed({ "ed25519" }, "+F6:", 5);
    std::optional<double> wall_limit, cpu_limit;
    std::string note = "openssl speed failed";
    if (sha256_speed && sha512_speed && ed25519_speed) {
        double const sha256_ms = static_cast<double>(size) / *sha256_speed * 1e3;
        double const signature_ms = static_cast<double>(size) / *sha512_speed * 1e3 + 1e3 / *ed25519_speed;
        wall_limit = std::max(sha256_ms, signature_ms);
        cpu_limit = sha256_ms + signature_ms;
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "openssl speed: sha256 %.0f MB/s (%.0f ms for these bytes), sha512 %.0f MB/s (%.0f ms), ed25519 %.0f "
                      "verifications/s",
                      *sha256_speed / 1e6, sha256_ms, *sha512_speed / 1e6, static_cast<double>(size) / *sha512_speed * 1e3,
                      *ed25519_speed);
        note = buf;
    }

    std::string const what = "verify " + std::to_string(size >> 20) + " MiB";
    auto row = [&](char const* kind, Measured const& peer, char const* peer_name, char const* limit_name,
                   std::optional<double> limit, std::string const& row_note) {
        bool const cpu = std::strcmp(kind, "processor") == 0;
        auto value = [&](Measured const& m) { return median(cpu ? m.cpu_ms : m.ms); };
        auto figure = [&](Measured const& m) {
            return m.ok ? std::to_string(static_cast<long long>(value(m) + 0.5)) + " ms" : std::string("failed");
        };
        auto ratio = [&](bool ok, double of) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.2f", value(ours) / of);
            return ours.ok && ok && of > 0 ? std::string(buf) : std::string("-");
        };
        std::printf("%s, %s | %s | %s %s | %s | %s %s | %s%s%s\n", what.c_str(), kind, figure(ours).c_str(), peer_name,
                    figure(peer).c_str(), ratio(peer.ok, value(peer)).c_str(), limit_name,
                    limit ? (std::to_string(static_cast<long long>(*limit + 0.5)) + " ms").c_str() : "failed",
                    ratio(limit.has_value(), limit.value_or(0)).c_str(), row_note.empty() ? "" : " | ", row_note.c_str());
    };
    char const* const side_by_side = "openssl speed, max(sha256, sha512 + ed25519)";
    char const* const all = "openssl speed, sha256 + sha512 + ed25519";
    row("wall", sha512, "one SHA-512 pass", side_by_side, wall_limit, note);
    row("processor", sha512, "one SHA-512 pass", all, cpu_limit, {});
    row("wall", dgst, "openssl dgst -sha512 (file)", side_by_side, wall_limit, {});
    row("wall", sum, "sha256sum (file)", side_by_side, wall_limit, {});
    return ours.ok && sha512.ok ? 0 : 1;
}
