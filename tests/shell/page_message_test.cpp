// Messages from a page's bridge, as text: what is taken is what the JSON parser would take, and
// whatever a page sends is refused in one pass with no more memory than the message itself,
// while the main thread goes on answering.
#include "shell_fixtures.hpp"

#include "common/child_output.hpp"
#include "shell/core.hpp"
#include "support/log.hpp"

#include <fstream>
#include <sys/resource.h>

using namespace shell;
namespace hl = shell::headless;

namespace {

constexpr size_t MB = 1024 * 1024;
std::string const TOO_LARGE = "invalid page call: larger than 16777216 bytes";
std::string const NOT_A_CALL = "invalid page call";

// `{"id":<id>,"cmd":"echo","args":` + args + `}`.
std::string echo(std::string const& id, std::string const& args)
{
    return R"({"id":)" + id + R"(,"cmd":"echo","args":)" + args + "}";
}

// A message whose arguments are one string, padded to exactly `size` bytes.
std::string echo_of_size(size_t size)
{
    std::string head = echo("7", "\"");
    head.pop_back();
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

std::string repeat(std::string_view piece, size_t times)
{
    std::string out(piece);
    out.reserve(piece.size() * times);
    while (out.size() * 2 <= piece.size() * times)
        out.append(out);
    out.append(out, 0, piece.size() * times - out.size());
    return out;
}

struct Refusal {
    std::string what;
    std::string text;
    std::string error;
    std::optional<Json> id;  // none: nothing answers it
};

// Every kind of refusal, far past its bound and just past it.
std::vector<Refusal> refusals()
{
    std::vector<Refusal> cases;
    auto deep = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    cases.push_back({ "one byte too large", echo_of_size(MAX_PAGE_MESSAGE + 1), TOO_LARGE, 7 });
    cases.push_back({ "100 MB of [", std::string(100 * MB, '['), TOO_LARGE, std::nullopt });
    cases.push_back({ "a call of 100 MB of [", echo("\"big\"", std::string(100 * MB, '[')), TOO_LARGE, "big" });
    cases.push_back({ "a string of 20 MB", echo("8", "\"" + std::string(20 * MB, 's') + "\""), TOO_LARGE, 8 });
    cases.push_back({ "16 MB of [ inside the bound", std::string(MAX_PAGE_MESSAGE, '['), too_deep_text(), std::nullopt });
    cases.push_back({ "arguments one level too deep", echo("9", deep(MAX_PAGE_DEPTH + 1)), too_deep_text(), 9 });
    cases.push_back({ "objects far too deep", echo("true", repeat(R"({"k":)", 1'000'000) + "1" + std::string(1'000'000, '}')), too_deep_text(), true });
    cases.push_back({ "a deep id", R"({"id":)" + deep(100'000) + R"(,"cmd":"echo","args":{}})", too_deep_text(), std::nullopt });
    cases.push_back({ "an array of 7 million numbers", "[" + repeat("1,", 7 * MB) + "1]", NOT_A_CALL, std::nullopt });
    cases.push_back({ "a command that is not text", R"({"id":"n","cmd":5,"args":{}})", NOT_A_CALL, "n" });
    cases.push_back({ "no command, large arguments", R"({"id":10,"args":[)" + repeat("1,", 7 * MB) + "1]}", NOT_A_CALL, 10 });
    cases.push_back({ "the last command given is not text", R"({"id":11,"cmd":"echo","cmd":null})", NOT_A_CALL, 11 });
    cases.push_back({ "cut off", echo("12", "{}").substr(0, 30), NOT_A_CALL, 12 });
    cases.push_back({ "text after the call", echo("13", "{}") + " x", NOT_A_CALL, 13 });
    cases.push_back({ "a raw control character in 15 MB", echo("14", "\"" + std::string(15 * MB, 's') + "\x01\""), NOT_A_CALL, 14 });
    cases.push_back({ "a number too large for a double", echo("15", "[1.7976931348623159e308]"), NOT_A_CALL, 15 });
    cases.push_back({ "a lone surrogate", echo("16", R"("\udc00")"), NOT_A_CALL, 16 });
    cases.push_back({ "an overlong UTF-8 form", echo("17", "\"\xc0\xaf\""), NOT_A_CALL, 17 });
    cases.push_back({ "an id that is an array", R"({"id":[1],"cmd":5})", NOT_A_CALL, std::nullopt });
    cases.push_back({ "an id past the first bytes", R"({"cmd":5,"args":")" + std::string(PAGE_ID_PREFIX, 'a') + R"(","id":18})", NOT_A_CALL, std::nullopt });
    // The first bytes of an oversized message end inside its id: a part of a number is no id.
    std::string cut = R"({"pad":")";
    cut += std::string(PAGE_ID_PREFIX - cut.size() - std::string_view(R"(","id":123)").size(), 'p') + R"(","id":123456,"cmd":"echo","args":")";
    cases.push_back({ "an id cut off by the first bytes", cut + std::string(MAX_PAGE_MESSAGE, 'x') + "\"}", TOO_LARGE, std::nullopt });
    return cases;
}

}

TEST(PageMessage, TakesWhatTheParserTakes)
{
    struct Case {
        std::string text;
        Json id;
        std::string command;
        Json args;
    };
    std::vector<Case> cases = {
        { R"({"id":1,"cmd":"echo","args":{"list":[1,"two",null]}})", 1, "echo", { { "list", { 1, "two", nullptr } } } },
        { R"({"cmd":"launcher_status"})", nullptr, "launcher_status", Json::object() },
        { R"({"id":{"a":[1]},"cmd":"x","args":5})", { { "a", { 1 } } }, "x", 5 },
        // A member given twice counts the last time, escaped names are the names, and members
        // the bridge does not send are skipped, whatever they hold.
        { R"({"cmd":"a","id":1,"cmd":"b","id":2})", 2, "b", Json::object() },
        { R"({"c\u006dd":"x","\u0069d":"\ud83d\ude00","ar\u0067s":[]})", "\U0001F600", "x", Json::array() },
        { R"({"cmd ":"no","cmd":"yes","other":[[{"cmd":1}]],"deep":"]]]}}}"})", nullptr, "yes", Json::object() },
        { "\xEF\xBB\xBF \t\r\n{ \"cmd\" : \"x\" , \"args\" : [ -0 , 1E+2 , 0.5e-400 , 1.7976931348623157e308 , 18446744073709551616 ] } \n", nullptr, "x",
            Json::parse("[-0,1E+2,0.5e-400,1.7976931348623157e308,18446744073709551616]") },
        { R"({"cmd":"caf\u00e9 \u2026","args":"caf)" "\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80" R"("})", nullptr, "caf\u00e9 \u2026", "caf\u00e9 \u2026 \U0001F600" },
    };
    // Arguments at the depth bound, and a message of exactly the size bound.
    std::string at_bound = std::string(MAX_PAGE_DEPTH, '[') + std::string(MAX_PAGE_DEPTH, ']');
    cases.push_back({ echo("3", at_bound), 3, "echo", Json::parse(at_bound) });
    std::string full = echo_of_size(MAX_PAGE_MESSAGE);
    cases.push_back({ full, 7, "echo", std::string(MAX_PAGE_MESSAGE - echo("7", "\"\"").size(), 'x') });
    for (auto const& c : cases) {
        auto what = c.text.substr(0, 80);
        auto message = read_page_message(c.text);
        ASSERT_TRUE(message.call) << what << ": " << message.call.error();
        EXPECT_EQ(message.call->command, c.command) << what;
        EXPECT_EQ(message.call->args, c.args) << what;
        EXPECT_EQ(message.id, c.id) << what;
    }
}

TEST(PageMessage, RefusesWithTheIdItFindsInTheFirstBytes)
{
    for (auto const& c : refusals()) {
        auto message = read_page_message(c.text);
        ASSERT_FALSE(message.call) << c.what;
        EXPECT_EQ(message.call.error(), c.error) << c.what;
        EXPECT_EQ(message.id, c.id) << c.what;
    }
    // A bridge that sends only the first bytes of an oversized text gets the same refusal.
    for (auto const& [head, id] : std::vector<std::pair<std::string, std::optional<Json>>> {
             { R"({"id":5,"cmd":"echo","args":[[[)", 5 },
             { R"({"id":5)", std::nullopt },
             { R"({"cmd":"echo","args":")" + std::string(PAGE_ID_PREFIX, 'x') + R"(","id":6})", std::nullopt },
         }) {
        auto message = read_oversized_message(head);
        ASSERT_FALSE(message.call);
        EXPECT_EQ(message.call.error(), TOO_LARGE);
        EXPECT_EQ(message.id, id) << head;
    }
}

// Refusing needs no memory beyond the message and a little more: the process may not grow by
// more than 16 MiB while it refuses 100 MB of nesting, 16 MB of nesting inside the size bound,
// or 7 million numbers of the wrong shape.
TEST(PageMessage, RefusingFitsInTheMessageAndASmallConstant)
{
    auto seen = test_child::output_of([] { return true; }, [] {
        std::vector<std::string> texts = { std::string(100 * MB, '['), std::string(MAX_PAGE_MESSAGE, '['), "[" + repeat("1,", 7 * MB) + "1]" };
        std::ifstream statm("/proc/self/statm");
        size_t pages = 0;
        statm >> pages;
        rlimit limit {};
        limit.rlim_cur = limit.rlim_max = pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + 16 * MB;
        if (::setrlimit(RLIMIT_AS, &limit) != 0)
            return std::string("setrlimit failed\n");
        std::string out;
        for (auto const& text : texts) {
            try {
                auto message = read_page_message(text);
                out += (message.call ? std::string("taken") : message.call.error()) + "\n";
            } catch (std::bad_alloc const&) {
                out += "out of memory\n";
            }
        }
        return out;
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, TOO_LARGE + "\n" + too_deep_text() + "\n" + NOT_A_CALL + "\n");
}

namespace {

struct PageMessages : testing::Test {
    void SetUp() override { hl::reset(); }
    void TearDown() override { hl::reset(); }
};

std::optional<hl::MessageAnswer> send(std::string text)
{
    return hl::send_message("main", Origin::local(), std::move(text)).get();
}

}

// Every refusal is answered (or dropped) on the main thread, the command never runs, and the
// next call from the page is answered; a dropped call is logged the first time only.
TEST_F(PageMessages, RefusedMessagesLeaveTheShellAnswering)
{
    std::atomic<int> ran { 0 };
    shell_test::Running running(Builder {}.on_page_command([&](App const&, PageCall const& call) -> std::optional<Reply> {
        ++ran;
        return Json { { "args", call.args }, { "window", call.window } };
    }),
        shell_test::context());
    ASSERT_TRUE(running.app->build_window({ .label = "main", .title = "Quenmark", .page = PageAddress::app("index.html") }));
    support::log::Capture capture;

    size_t dropped = 0;
    int sent = 0;
    for (auto& c : refusals()) {
        ++sent;
        auto answer = send(std::move(c.text));
        if (c.id) {
            ASSERT_TRUE(answer) << c.what;
            EXPECT_EQ(answer->id, *c.id) << c.what;
            EXPECT_EQ(answer->reply, Reply(fail(c.error))) << c.what;
        } else {
            EXPECT_FALSE(answer) << c.what;
            ++dropped;
        }
        auto next = send(echo("\"next\"", R"({"still":"here"})"));
        ASSERT_TRUE(next) << c.what;
        EXPECT_EQ(next->id, "next");
        EXPECT_EQ(next->reply, Reply(Json { { "args", { { "still", "here" } } }, { "window", "main" } })) << c.what;
    }
    EXPECT_EQ(ran, sent) << "only the calls after each refusal ran";
    ASSERT_GT(dropped, 1u);
    size_t logged = 0;
    for (auto const& record : capture.records()) {
        if (record.target == "shell" && record.message.starts_with("dropped a call from the page in window main")) {
            EXPECT_EQ(record.level, support::log::Level::Warn);
            ++logged;
        }
    }
    EXPECT_EQ(logged, 1u);

    // A taken call goes through the admission check and the handler, its id and key order kept.
    auto taken = send(R"({"id":{"b":1,"a":2},"cmd":"echo","args":{"z":1,"a":2}})");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id.dump(), R"({"b":1,"a":2})");
    ASSERT_TRUE(taken->reply);
    EXPECT_EQ(taken->reply->dump(), R"({"args":{"z":1,"a":2},"window":"main"})");
}
