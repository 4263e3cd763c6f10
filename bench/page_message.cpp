// Reading a page's message on the main thread: refusing 100 MB of '[' (too large), 16 MiB of
// '[' (too deep) and 14 MB of numbers that are no call (wrong shape), and taking a call of
// 14 MB, against one pass of nlohmann's parser over the same wrong-shape text with a handler
// that keeps nothing, the least a parse-based check of it must do. Target: every refusal below
// that pass; the two of size and depth in well under a millisecond, whatever the size.
#include "shell/core.hpp"

#include <benchmark/benchmark.h>

namespace {

constexpr size_t MB = 1024 * 1024;

std::string numbers(bool call)
{
    std::string text = call ? R"({"id":1,"cmd":"echo","args":[)" : R"({"id":1,"args":[)";
    for (size_t i = 0; i < 7 * MB; ++i)
        text += "1,";
    return text + "1]}";
}

void refuse(benchmark::State& state, std::string const& text)
{
    for (auto _ : state) {
        auto message = shell::read_page_message(text);
        benchmark::DoNotOptimize(message);
        if (message.call)
            state.SkipWithError("taken");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_RefuseTooLarge(benchmark::State& state)
{
    refuse(state, std::string(100 * MB, '['));
}
BENCHMARK(BM_RefuseTooLarge)->Unit(benchmark::kMillisecond);

void BM_RefuseTooDeep(benchmark::State& state)
{
    refuse(state, std::string(shell::MAX_PAGE_MESSAGE, '['));
}
BENCHMARK(BM_RefuseTooDeep)->Unit(benchmark::kMillisecond);

void BM_RefuseWrongShape(benchmark::State& state)
{
    refuse(state, numbers(false));
}
BENCHMARK(BM_RefuseWrongShape)->Unit(benchmark::kMillisecond);

void BM_TakeCall(benchmark::State& state)
{
    std::string text = numbers(true);
    for (auto _ : state) {
        auto message = shell::read_page_message(text);
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TakeCall)->Unit(benchmark::kMillisecond);

// The parser's own pass, building nothing.
struct Nothing : nlohmann::json_sax<shell::Json> {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, string_t const&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }
};

void BM_ParserPassWrongShape(benchmark::State& state)
{
    std::string text = numbers(false);
    for (auto _ : state) {
        Nothing handler;
        benchmark::DoNotOptimize(shell::Json::sax_parse(text, &handler));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParserPassWrongShape)->Unit(benchmark::kMillisecond);

}

BENCHMARK_MAIN();
