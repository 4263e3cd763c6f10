#include "support/fd.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::atomic<int> signals_taken { 0 };

// A handler installed without SA_RESTART, as a library may install one: every blocking read or
// write it lands in returns EINTR, or a short count when some bytes had already moved.
class InterruptingSignal {
public:
    InterruptingSignal()
    {
        struct sigaction action {};
        action.sa_handler = [](int) { signals_taken.fetch_add(1, std::memory_order_relaxed); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &m_old);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &m_old, nullptr); }

private:
    struct sigaction m_old {};
};

std::string pattern(size_t size)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
    return out;
}

// Signals keep landing in a writer and a reader that pass 16 MiB through a 64 KiB pipe: the
// writes come back short or interrupted, the reads interrupted, and every byte still arrives,
// once and in order.
TEST(FdIo, SignalsAndShortCountsLoseNoBytes)
{
    InterruptingSignal handler;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    support::Fd read_end(fds[0]);
    support::Fd write_end(fds[1]);
    std::string const sent = pattern(16u << 20);

    std::atomic<bool> done { false };
    std::optional<Result<void>> wrote;
    std::thread writer([&] {
        wrote = support::write_all(write_end.get(), sent);
        write_end.reset();  // a writer that stopped short ends the reader's wait
    });
    pthread_t reader_id = ::pthread_self();
    std::thread interrupter([&] {
        while (!done.load()) {
            ::pthread_kill(writer.native_handle(), SIGUSR1);
            ::pthread_kill(reader_id, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });

    std::string received(sent.size(), '\0');
    size_t have = 0;
    // Small steps, so that the reader often waits on an empty pipe when a signal comes.
    while (have < received.size()) {
        size_t step = std::min<size_t>(received.size() - have, 1 + (have % 50000));
        auto got = support::read_all(read_end.get(), std::span(received.data() + have, step));
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ(*got, step);
        have += *got;
    }
    done = true;
    interrupter.join();
    writer.join();

    ASSERT_TRUE(wrote && *wrote) << (wrote ? wrote->error() : "no result");
    EXPECT_TRUE(received == sent) << "the bytes arrived changed";
    EXPECT_GT(signals_taken.load(), 0);
    char more;
    EXPECT_EQ(support::read_some(read_end.get(), std::span(&more, 1)), size_t(0)) << "more bytes than were sent";
}

// A file read from an offset: the requested span, shorter only at the end, the descriptor's own
// offset untouched; and the end of the input is 0, not an error.
TEST(FdIo, ReadsAtOffsetsAndAtTheEnd)
{
    auto path = fs::temp_directory_path() / ("quenmark-fd-" + std::to_string(::getpid()));
    support::Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    ::unlink(path.c_str());
    ASSERT_TRUE(support::write_all(file.get(), "0123456789"));
    ASSERT_EQ(::lseek(file.get(), 2, SEEK_SET), 2);

    struct Case {
        off_t at;
        size_t want;
        std::string expected;
    };
    for (auto const& c : { Case { 0, 4, "0123" }, Case { 6, 10, "6789" }, Case { 10, 3, "" }, Case { 20, 3, "" } }) {
        std::string buf(c.want, '\0');
        auto got = support::read_all(file.get(), buf, c.at);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(buf.substr(0, *got), c.expected) << "at " << c.at;
    }
    char buf[16];
    auto rest = support::read_some(file.get(), buf);
    ASSERT_TRUE(rest);
    EXPECT_EQ(std::string(buf, *rest), "23456789");
    EXPECT_EQ(support::read_some(file.get(), buf), size_t(0));
}

// Failures carry the system's text and leave its number in errno, which callers tell apart
// (a timed-out socket read is not a closed one).
TEST(FdIo, FailuresKeepTheSystemsTextAndNumber)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    support::Fd read_end(fds[0]);
    support::Fd write_end(fds[1]);
    ASSERT_EQ(::fcntl(read_end.get(), F_SETFL, O_NONBLOCK), 0);
    char buf[4];
    auto empty = support::read_some(read_end.get(), buf);
    ASSERT_FALSE(empty);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(empty.error(), "Resource temporarily unavailable");

    auto wrong_way = support::write_all(read_end.get(), "x");
    ASSERT_FALSE(wrong_way);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(wrong_way.error(), "Bad file descriptor");
}

// Sending to a peer that has gone is an error, not SIGPIPE (whose default ends the process).
TEST(FdIo, SendToAClosedPeerIsAnError)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    support::Fd ours(pair[0]);
    ::close(pair[1]);
    auto sent = support::send_all(ours.get(), std::string(1 << 20, 'x'));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Broken pipe");
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A descriptor is closed by its last owner only, once; a released one stays open.
TEST(FdIo, OwnerClosesOnce)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        support::Fd first(fds[0]);
        support::Fd second(std::move(first));
        first.reset();
        EXPECT_TRUE(is_open(fds[0])) << "closed by an owner it had moved away from";
        support::Fd third;
        third = std::move(second);
        EXPECT_TRUE(is_open(fds[0]));
        EXPECT_TRUE(third.close());
        EXPECT_FALSE(is_open(fds[0]));
        EXPECT_FALSE(third);
    }
    {
        support::Fd kept(fds[1]);
        EXPECT_EQ(kept.release(), fds[1]);
    }
    EXPECT_TRUE(is_open(fds[1])) << "closed after release";
    ::close(fds[1]);
}

}
