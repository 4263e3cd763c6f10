// Installation of an engine archive of a few thousand files (tens of MB) from memory through
// install_zip, and the extraction step alone. Compare with the plain tool on the same archive:
//   unzip -q -o <archive> -d <folder>
// which BM_UnzipTool runs (the benchmark prints the archive's path). install_zip also pushes
// the files to disk once before renaming the folder into place; unzip does not.
#include "bundle_manager/store.hpp"
#include "zip_builder.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
namespace bm = bundle_manager;

namespace {

constexpr int FILES = 3000;

// Source-like text (compresses about 4:1) with some binary files that do not compress,
// spread over nested folders as a bundled Node.js server is.
std::vector<std::uint8_t> make_archive(std::uint64_t& unpacked)
{
    std::mt19937_64 rng(42);
    static char const* const words[] = { "const", "function", "return", "module", "exports", "require", "await",
                                         "async", "this", "value", "=>", "{", "}", "(", ")", ";", "\n", "if",
                                         "else", "for", "let", "null", "undefined", "props", "state", "render" };
    std::vector<test_zip::Entry> entries;
    entries.push_back(test_zip::file("server.js", "require('./.next/server')\n"));
    unpacked = 0;
    for (int i = 0; i < FILES; ++i) {
        std::string path = "node_modules/pkg" + std::to_string(i % 150) + "/lib/" + std::to_string(i % 7) + "/f"
            + std::to_string(i) + (i % 25 == 0 ? ".node" : ".js");
        size_t size = 2000 + rng() % 20000;
        std::string data;
        data.reserve(size);
        if (i % 25 == 0) {
            size = 60000 + rng() % 100000;
            while (data.size() < size)
                data.push_back(static_cast<char>(rng()));
        } else {
            while (data.size() < size) {
                data += words[rng() % std::size(words)];
                data += ' ';
            }
        }
        unpacked += data.size();
        entries.push_back(test_zip::file(path, std::move(data), i % 25 == 0 ? 0100755 : 0100644));
    }
    return test_zip::make_zip(entries);
}

struct Fixture {
    fs::path dir;
    std::vector<std::uint8_t> archive;
    std::uint64_t unpacked { 0 };
    fs::path archive_file;

    Fixture()
    {
        char tmpl[] = "/var/tmp/quenmark-bench-extract-XXXXXX";  // on disk, not in memory
        if (!::mkdtemp(tmpl))
            std::abort();
        dir = tmpl;
        archive = make_archive(unpacked);
        archive_file = dir / "bundle.zip";
        std::ofstream(archive_file, std::ios::binary)
            .write(reinterpret_cast<char const*>(archive.data()), static_cast<std::streamsize>(archive.size()));
        bm::testing::set_app_data_dir(dir / "data");
        std::fprintf(stderr, "archive %s: %d files, %.1f MB packed, %.1f MB unpacked\n", archive_file.c_str(),
                     FILES + 1, archive.size() / 1e6, unpacked / 1e6);
    }
    ~Fixture()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void clear(fs::path const& p)
    {
        std::error_code ec;
        fs::remove_all(p, ec);
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_InstallZip(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        f.clear(f.dir / "data");
        ::sync();
        state.ResumeTiming();
        auto b = bm::install_zip("1.0.0", f.archive, bm::Activate::No, {});
        if (!b)
            state.SkipWithError(b.error().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.unpacked));
}

void BM_ExtractOnly(benchmark::State& state)
{
    auto& f = fixture();
    fs::path staging = f.dir / "staging";
    for (auto _ : state) {
        state.PauseTiming();
        f.clear(staging);
        fs::create_directories(staging);
        ::sync();
        state.ResumeTiming();
        auto r = bm::extract_zip_secure(f.archive, staging);
        if (!r)
            state.SkipWithError(r.error().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.unpacked));
}

void BM_UnzipTool(benchmark::State& state)
{
    auto& f = fixture();
    fs::path out = f.dir / "unzip";
    std::string archive = f.archive_file.string(), target = out.string();
    char* argv[] = { const_cast<char*>("unzip"), const_cast<char*>("-q"), const_cast<char*>("-o"),
                     archive.data(), const_cast<char*>("-d"), target.data(), nullptr };
    for (auto _ : state) {
        state.PauseTiming();
        f.clear(out);
        ::sync();
        state.ResumeTiming();
        pid_t pid;
        if (posix_spawnp(&pid, "unzip", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("unzip could not be started");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("unzip failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.unpacked));
}

}

BENCHMARK(BM_InstallZip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnzipTool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
