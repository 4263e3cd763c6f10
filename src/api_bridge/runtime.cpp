// Finding the Node.js runtime that runs the engine.
//
// The runtime ships as the file "node" beside the launcher's executable (on Linux the install
// layout is <prefix>/bin/Quenmark, <prefix>/bin/node, <prefix>/resources/). Inside a macOS
// application bundle it is not run in place but from a private copy in the data folder.

#include "api_bridge/api_bridge.hpp"

#include "identity/identity.hpp"
#include "support/fd.hpp"
#include "support/folders.hpp"
#include "support/log.hpp"
#include "support/platform.hpp"
#include "support/state_file.hpp"
#include "support/utf8.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace api_bridge {

namespace fs = std::filesystem;

namespace {

constexpr char NODE_NAME[] = "node";  // the platform's executable suffix is empty
constexpr char RUNTIME_DIR[] = "runtime";
constexpr char PARTIAL_NAME[] = "node.partial";

std::mutex exe_override_mutex;
std::optional<fs::path> exe_override;

std::optional<fs::path> running_executable()
{
    {
        std::lock_guard lock(exe_override_mutex);
        if (exe_override)
            return exe_override;
    }
    if (auto exe = platform::current_exe())
        return fs::path(*exe);
    return std::nullopt;
}

bool regular_file_at(fs::path const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<off_t> size_of(fs::path const& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return st.st_size;
}

// Copies the file's bytes to a new file at `to` (any file of that name is replaced) and flushes
// them to disk. Error: the system's text.
Result<void> copy_contents(fs::path const& from, fs::path const& to)
{
    auto in = process::open_file(from, O_RDONLY);
    if (!in)
        return fail(in.error());
    if (::unlink(to.c_str()) < 0 && errno != ENOENT)
        return fail(support::os_error(errno));
    // O_EXCL with O_NOFOLLOW: a link planted under the staging name is never written through.
    auto out = process::open_file(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0700);
    if (!out)
        return fail(out.error());
    std::vector<char> buf(1 << 20);
    while (true) {
        auto got = support::read_some(in->get(), buf);
        if (!got)
            return fail(got.error());
        if (*got == 0)
            break;
        if (auto put = support::write_all(out->get(), std::string_view(buf.data(), *got)); !put)
            return put;
    }
    if (::fsync(out->get()) < 0)
        return fail(support::os_error(errno));
    return {};
}

// Copies the shipped runtime into the data folder's "runtime" folder unless an equally sized
// copy is already there. The bytes go to "node.partial" and are renamed over "node" only when
// complete, so a crash or kill at any moment leaves either the old copy or the new one.
Result<std::string> private_copy(fs::path const& shipped)
{
    auto data = identity::app_data_dir();
    if (!data)
        return fail(data.error());
    fs::path dir = *data / RUNTIME_DIR;
    if (auto ok = support::make_dirs(dir); !ok)
        return fail("create runtime dir: " + ok.error());
    fs::path target = dir / NODE_NAME;
    auto shipped_size = size_of(shipped);
    auto target_size = size_of(target);
    if (shipped_size && target_size && *shipped_size == *target_size)
        return target.string();

    fs::path partial = dir / PARTIAL_NAME;
    if (auto ok = copy_contents(shipped, partial); !ok)
        return fail("copy Node runtime: " + ok.error());
    if (::chmod(partial.c_str(), 0755) < 0)
        return fail("chmod Node runtime: " + support::os_error(errno));
    if (::rename(partial.c_str(), target.c_str()) < 0)
        return fail("install Node runtime: " + support::os_error(errno));
    // Make the rename itself durable; a failure here leaves a working copy, so it is ignored.
    support::sync_dir(dir);
    QLOG(support::log::Level::Info, LOG_TARGET, "copied bundled Node out of the app bundle \u2192 {}", target.string());
    return target.string();
}

}

bool inside_app_bundle(fs::path const& program)
{
    fs::path macos = program.parent_path();
    fs::path contents = macos.parent_path();
    fs::path app = contents.parent_path();
    if (macos.empty() || macos == contents || contents == app)
        return false;
    if (macos.filename() != "MacOS" || contents.filename() != "Contents")
        return false;
    std::string name = app.filename().string();
    return name.size() >= 4 && name.ends_with(".app") && support::utf8::valid(name);
}

Result<std::string> node_for_spawn()
{
    std::optional<fs::path> shipped;
    if (auto exe = running_executable(); exe && exe->has_parent_path()) {
        fs::path candidate = exe->parent_path() / NODE_NAME;
        if (regular_file_at(candidate))
            shipped = candidate;
    }
    if (!shipped) {
        QLOG(support::log::Level::Warn, LOG_TARGET, "bundled Node.js runtime not found; falling back to `node` on PATH");
        return std::string(NODE_NAME);
    }
    if (!inside_app_bundle(*shipped))
        return shipped->string();
    return private_copy(*shipped);
}

namespace testing {
void set_current_exe(std::optional<fs::path> path)
{
    std::lock_guard lock(exe_override_mutex);
    exe_override = std::move(path);
}
}

}
