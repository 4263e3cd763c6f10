#include "support/state_file.hpp"

#include "support/fd.hpp"
#include "support/folders.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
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

Result<void> write_file_atomic(std::filesystem::path const& target, std::string_view bytes)
{
    static std::atomic<unsigned> counter { 0 };
    auto dir = target.parent_path();
    auto tmp = dir / fmt::format(".{}.tmp-{}-{}", target.filename().string(), getpid(), counter++);

    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd && errno == EEXIST) {
        // Left by a killed process that had our process number: nobody alive writes it.
        ::unlink(tmp.c_str());
        fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    }
    if (!fd)
        return fail(os_error(errno));
    auto result = write_all(fd.get(), bytes);
    if (result && ::fsync(fd.get()) != 0)
        result = fail(os_error(errno));
    if (auto closed = fd.close(); !closed && result)
        result = closed;
    if (result && ::rename(tmp.c_str(), target.c_str()) != 0)
        result = fail(os_error(errno));
    if (!result) {
        ::unlink(tmp.c_str());
        return result;
    }
    // Make the rename itself durable; a failure here loses nothing already written.
    sync_dir(dir);
    return {};
}

Result<std::string> read_file(std::filesystem::path const& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return fail(os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(os_error(errno));
    // Room for the size the system gives (none for most files below /proc), and the bytes read
    // beyond it appended. A file too large to hold is an error, not the end of the process.
    auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    std::string out;
    try {
        out.resize(static_cast<size_t>(size));
    } catch (std::bad_alloc const&) {
        return fail(fmt::format("memory allocation of {} bytes failed", size));
    } catch (std::length_error const&) {
        return fail(fmt::format("memory allocation of {} bytes failed", size));
    }
    auto have = read_all(fd.get(), out);
    if (!have)
        return fail(have.error());
    out.resize(*have);
    if (*have < size)
        return out;
    // At the size the system gave: usually the end, unless the file is longer than it said.
    char more[65536];
    for (;;) {
        auto n = read_some(fd.get(), more);
        if (!n)
            return fail(n.error());
        if (*n == 0)
            return out;
        try {
            out.append(more, *n);
        } catch (std::bad_alloc const&) {
            return fail(fmt::format("memory allocation of {} bytes failed", out.size() + *n));
        } catch (std::length_error const&) {
            return fail(fmt::format("memory allocation of {} bytes failed", out.size() + *n));
        }
    }
}

}
