#include "support/fd.hpp"

#include "support/state_file.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace support {

namespace {

// The failure of the call that just set errno; errno keeps its value for the caller.
template<typename T>
Result<T> failed_call()
{
    int err = errno;
    std::string text = os_error(err);
    errno = err;
    return fail(std::move(text));
}

// The loop of write_all and send_all around one call that writes at most n bytes.
template<typename Put>
Result<void> put_all(std::string_view bytes, Put&& put)
{
    while (!bytes.empty()) {
        ssize_t n = put(bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed_call<void>();
        if (n == 0) {
            // Nothing taken and no error: waiting would not help.
            errno = EIO;
            return failed_call<void>();
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // macOS: the socket carries SO_NOSIGPIPE instead
#endif

}

void Fd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

Result<void> Fd::close()
{
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return failed_call<void>();
    return {};
}

Result<void> write_all(int fd, std::string_view bytes)
{
    return put_all(bytes, [fd](char const* data, size_t n) { return ::write(fd, data, n); });
}

Result<void> send_all(int fd, std::string_view bytes)
{
    return put_all(bytes, [fd](char const* data, size_t n) { return ::send(fd, data, n, SEND_FLAGS); });
}

Result<size_t> read_some(int fd, std::span<char> buf)
{
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            return failed_call<size_t>();
    }
}

Result<size_t> read_all(int fd, std::span<char> buf, std::optional<off_t> at)
{
    size_t done = 0;
    while (done < buf.size()) {
        char* into = buf.data() + done;
        size_t want = buf.size() - done;
        ssize_t n = at ? ::pread(fd, into, want, *at + static_cast<off_t>(done)) : ::read(fd, into, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed_call<size_t>();
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

}
