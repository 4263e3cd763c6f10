#include "support/state_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace support {

std::string os_error(int errnum)
{
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    char const* text = strerror_r(errnum, buf, sizeof buf);
    return text;
}

std::string os_error(std::error_code const& ec)
{
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error(ec.value());
    return ec.message();
}

namespace {

Result<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_error(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}

Result<void> write_file_atomic(std::filesystem::path const& target, std::string_view bytes)
{
    static std::atomic<unsigned> counter { 0 };
    auto dir = target.parent_path();
    auto tmp = dir / fmt::format(".{}.tmp-{}-{}", target.filename().string(), getpid(), counter++);

    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        // Left by a killed process that had our process number: nobody alive writes it.
        ::unlink(tmp.c_str());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    if (fd < 0)
        return fail(os_error(errno));
    auto result = write_all(fd, bytes);
    if (result && ::fsync(fd) != 0)
        result = fail(os_error(errno));
    if (::close(fd) != 0 && result)
        result = fail(os_error(errno));
    if (result && ::rename(tmp.c_str(), target.c_str()) != 0)
        result = fail(os_error(errno));
    if (!result) {
        ::unlink(tmp.c_str());
        return result;
    }
    // Make the rename itself durable; a failure here loses nothing already written.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<std::string> read_file(std::filesystem::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(os_error(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            ::close(fd);
            return fail(os_error(e));
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}
