// File descriptors: the one owner that closes each exactly once, and the read and write loops
// every module uses on them.
//
// Every loop here retries a call that a signal interrupted (EINTR) and carries on after a
// short count, so a signal handler installed anywhere in the process (GTK, libcurl, a test)
// never shows up as a failed or partial read or write. A failure's text is the system's own;
// errno still holds its number when the call returns, for callers that tell causes apart.
#pragma once

#include "support/result.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace support {

// An owned file descriptor, closed exactly once: when its owner goes away, is reset or is given
// another one. A close is never retried: on Linux the descriptor is gone even after EINTR, and a
// retry could close a descriptor another thread has just been given.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Closes the one held (if any) and holds fd instead.
    void reset(int fd = -1);
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(m_fd, -1); }
    // Closes it now, for a writer that must see an error the file system reports only at the
    // close. An interrupted close counts as done (the descriptor is gone). Error: the system's
    // text.
    Result<void> close();

private:
    int m_fd { -1 };
};

// Writes all the bytes, in as many write() calls as it takes.
Result<void> write_all(int fd, std::string_view bytes);

// write_all for a socket: a peer that has gone away is an error (EPIPE), never SIGPIPE.
Result<void> send_all(int fd, std::string_view bytes);

// One read() into buf. Value: how many bytes came, 0 at the end of the input.
Result<size_t> read_some(int fd, std::span<char> buf);

// Fills buf, in as many reads as it takes; fewer bytes only when the input ends first. With
// `at`, reads the file from that offset (pread) and leaves the descriptor's own offset alone.
Result<size_t> read_all(int fd, std::span<char> buf, std::optional<off_t> at = std::nullopt);

}
