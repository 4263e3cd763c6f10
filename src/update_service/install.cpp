#include "update_service/install.hpp"
#include "update_service/install_layout.hpp"

#include "support/folders.hpp"
#include "support/json_record.hpp"
#include "support/log.hpp"
#include "support/platform.hpp"
#include "support/state_file.hpp"
#include "update_service/log_target.hpp"
#include "update_service/package.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace update_service::install {

namespace fs = std::filesystem;
namespace jr = support::json_record;

namespace {

std::atomic<bool> exchange_unsupported { false };
// Called before every step that changes the file system (tests kill the process there).
std::function<void()> before_step;

void step()
{
    if (before_step)
        before_step();
}

constexpr size_t MAX_MARKER_BYTES = 1 << 20;

bool exists_no_follow(fs::path const& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_real_dir(fs::path const& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> rename_path(fs::path const& from, fs::path const& to)
{
    step();
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail(fmt::format("move {} to {}: {}", from.string(), to.string(), support::os_error(errno)));
    return {};
}

using support::Exchanged;

Result<Exchanged> exchange(fs::path const& a, fs::path const& b)
{
    step();
    if (exchange_unsupported.load())
        return Exchanged::Unsupported;
    auto swapped = support::exchange_paths(a, b);
    if (!swapped)
        return fail(fmt::format("swap {} with {}: {}", a.string(), b.string(), swapped.error()));
    return *swapped;
}

Result<void> remove_tree(fs::path const& path)
{
    step();
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
        return fail(fmt::format("remove {}: {}", path.string(), support::os_error(ec)));
    return {};
}

bool runnable_file(fs::path const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

bool holds_launcher(fs::path const& dir)
{
    return layout::install_name(dir) && is_real_dir(dir) && runnable_file(dir / layout::EXECUTABLE);
}

// A hidden name beside install_dir: ".<install name><suffix>".
fs::path beside(fs::path const& install_dir, std::string_view suffix)
{
    return install_dir.parent_path() / fmt::format(".{}{}", install_dir.filename().string(), suffix);
}

Result<std::vector<std::string>> names_in(fs::path const& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(dir, ec))
        out.push_back(entry.path().filename().string());
    if (ec)
        return fail(fmt::format("read {}: {}", dir.string(), support::os_error(ec)));
    std::ranges::sort(out);
    return out;
}

// ---- The launcher's own install folder ------------------------------------------------------

// A relative path of the marker's list: no empty, "." or ".." part, no leading "/".
bool plain_relative(std::string_view path)
{
    if (path.empty() || path.starts_with('/') || path.ends_with('/') || path.find("//") != std::string_view::npos)
        return false;
    for (auto const& part : fs::path(path))
        if (part.empty() || part == "." || part == "..")
            return false;
    return true;
}

constexpr jr::Field MARKER_FIELDS[] = {
    { "identifier", jr::Type::String },
    { "files", jr::Type::Array },
};
constexpr jr::Record MARKER { "InstallMarker", MARKER_FIELDS, 2 };

// Why a folder's marker does not prove it the launcher's own; each caller words it for its
// reader (the install folder's log, a refused package).
enum class MarkerFault { Absent, TooLarge, Unreadable, Malformed, NotOurs, Outside };

struct MarkerProblem {
    MarkerFault fault;
    std::string detail;  // the reader's words, or the path listed outside
};

// The paths root's marker lists, read as strictly as every record the launcher reads.
std::expected<std::vector<std::string>, MarkerProblem> read_marker(fs::path const& root)
{
    auto problem = [](MarkerFault fault, std::string detail = {}) {
        return std::unexpected(MarkerProblem { fault, std::move(detail) });
    };
    fs::path marker = root / MARKER_PATH;
    struct stat st {};
    if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return problem(MarkerFault::Absent);
    if (static_cast<size_t>(st.st_size) > MAX_MARKER_BYTES)
        return problem(MarkerFault::TooLarge);
    auto text = support::read_file(marker);
    if (!text)
        return problem(MarkerFault::Unreadable, text.error());
    auto json = jr::parse_strict(*text);
    if (!json)
        return problem(MarkerFault::Malformed, json.error());
    if (!json->is_object())
        return problem(MarkerFault::Malformed, "not a JSON object");
    auto values = jr::read_value(*json, MARKER);
    if (!values)
        return problem(MarkerFault::Malformed, values.error());
    if ((*values)[0] != MARKER_IDENTIFIER)
        return problem(MarkerFault::NotOurs);
    std::vector<std::string> files;
    for (auto const& item : (*values)[1]) {
        if (!item.is_string())
            return problem(MarkerFault::Malformed, "`files` holds a value that is not a path");
        auto path = item.get<std::string>();
        if (!plain_relative(path))
            return problem(MarkerFault::Outside, path);
        files.push_back(std::move(path));
    }
    return files;
}

// The listed paths with the folders that lead to them and the marker itself: everything the
// folder may hold.
std::set<std::string> with_folders(std::vector<std::string> const& files)
{
    std::set<std::string> out;
    auto add = [&](fs::path p) {
        for (; !p.empty(); p = p.parent_path())
            out.insert(p.string());
    };
    add(MARKER_PATH);
    for (auto const& file : files)
        add(file);
    return out;
}

// Everything below root, relative to it, links not followed; true for a folder.
Result<std::map<std::string, bool>> entries_below(fs::path const& root)
{
    std::map<std::string, bool> out;
    std::error_code ec;
    auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        bool folder = it->symlink_status(ec).type() == fs::file_type::directory;
        out.emplace(it->path().lexically_relative(root).string(), folder);
    }
    if (ec)
        return fail(fmt::format("read {}: {}", root.string(), support::os_error(ec)));
    return out;
}

}

// Shared with the install layout (install_layout.hpp).

// The paths the marker lists, with the folders that lead to them and the marker itself.
Result<std::set<std::string>> marker_paths(fs::path const& prefix)
{
    fs::path marker = prefix / MARKER_PATH;
    auto files = read_marker(prefix);
    if (files)
        return with_folders(*files);
    switch (files.error().fault) {
    case MarkerFault::Absent:
        return fail(fmt::format("{} has no launcher install marker ({})", prefix.string(), MARKER_PATH));
    case MarkerFault::TooLarge:
        return fail(fmt::format("the install marker {} is too large", marker.string()));
    case MarkerFault::Unreadable:
        return fail(fmt::format("read {}: {}", marker.string(), files.error().detail));
    case MarkerFault::Outside:
        return fail(fmt::format("the install marker {} lists a path outside its folder", marker.string()));
    case MarkerFault::Malformed:
    case MarkerFault::NotOurs:
        break;
    }
    return fail(fmt::format("the install marker {} does not name this launcher", marker.string()));
}

// The prefix holds exactly what the marker lists: any other file or folder belongs to
// someone else and would be lost with the folder.
Result<void> check_only_listed(fs::path const& prefix, std::set<std::string> const& listed)
{
    auto entries = entries_below(prefix);
    if (!entries)
        return fail(entries.error());
    for (auto const& [rel, folder] : *entries)
        if (!listed.contains(rel))
            return fail(fmt::format("{} holds {}, which the launcher did not install", prefix.string(), rel));
    return {};
}

bool launcher_program(std::string_view name)
{
    return std::ranges::find(INSTALL_PROGRAMS, name) != std::end(INSTALL_PROGRAMS);
}

namespace {

// ---- The rename path ------------------------------------------------------------------------
//
// Where the two folders cannot be exchanged in one step, the new install's parts move into the
// install folder one by one, the old parts going aside into old_dir(). The folder itself and
// "bin/Quenmark" never disappear: files of bin are renamed over their old selves and the
// executable comes last, so a kill at any point leaves a launcher that starts. The journal,
// written before the first move, names the new install and its parts; every step depends only
// on what is still where, so running the whole sequence again from any point (the next start
// does, first of all) finishes the installation.

struct Journal {
    fs::path from;                  // the new install's folder
    std::vector<std::string> top;   // its top-level names
    std::vector<std::string> bin;   // the names in its bin folder
};

Result<void> write_journal(fs::path const& install_dir, Journal const& j)
{
    nlohmann::json json { { "from", j.from.string() }, { "top", j.top }, { "bin", j.bin } };
    step();
    if (auto ok = support::write_file_atomic(journal_path(install_dir), json.dump(2) + "\n"); !ok)
        return fail(fmt::format("write {}: {}", journal_path(install_dir).string(), ok.error()));
    return {};
}

constexpr jr::Field JOURNAL_FIELDS[] = {
    { "from", jr::Type::String },
    { "top", jr::Type::Array },
    { "bin", jr::Type::Array },
};
constexpr jr::Record JOURNAL { "Journal", JOURNAL_FIELDS, 3 };

// Read as strictly as every record the launcher reads (no key twice, nothing after the value),
// and only in the object form write_journal gives it.
Result<Journal> read_journal(fs::path const& install_dir)
{
    fs::path path = journal_path(install_dir);
    auto text = support::read_file(path);
    if (!text)
        return fail(fmt::format("read {}: {}", path.string(), text.error()));
    auto not_a_journal = [&] { return fail(fmt::format("{} is not an installation journal", path.string())); };
    auto json = jr::parse_strict(*text);
    if (!json || !json->is_object())
        return not_a_journal();
    auto values = jr::read_value(*json, JOURNAL);
    if (!values)
        return not_a_journal();
    auto names = [](nlohmann::json const& list) -> std::optional<std::vector<std::string>> {
        if (!list.is_array())
            return std::nullopt;
        std::vector<std::string> out;
        for (auto const& item : list) {
            if (!item.is_string())
                return std::nullopt;
            auto name = item.get<std::string>();
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
                return std::nullopt;
            out.push_back(std::move(name));
        }
        return out;
    };
    fs::path from = (*values)[0].get<std::string>();
    auto top = names((*values)[1]);
    auto bin = names((*values)[2]);
    if (!top || !bin || !from.is_absolute())
        return not_a_journal();
    return Journal { from, *top, *bin };
}

bool listed(std::vector<std::string> const& names, std::string const& name)
{
    return std::ranges::find(names, name) != names.end();
}

// Moves `from` to `aside`, replacing whatever an earlier attempt left there.
Result<void> move_aside(fs::path const& from, fs::path const& aside)
{
    if (exists_no_follow(aside))
        if (auto ok = remove_tree(aside); !ok)
            return ok;
    if (!is_real_dir(aside.parent_path()) && (step(), ::mkdir(aside.parent_path().c_str(), 0700) != 0))
        return fail(fmt::format("create folder {}: {}", aside.parent_path().string(), support::os_error(errno)));
    return rename_path(from, aside);
}

// Puts `incoming` at `place`: a file is renamed over a file in one step; anything else goes
// aside first.
Result<void> move_in(fs::path const& incoming, fs::path const& place, fs::path const& aside)
{
    struct stat in {};
    struct stat at {};
    if (::lstat(incoming.c_str(), &in) != 0)
        return {};  // moved already
    if (::lstat(place.c_str(), &at) == 0 && (S_ISDIR(in.st_mode) || S_ISDIR(at.st_mode)))
        if (auto ok = move_aside(place, aside); !ok)
            return ok;
    return rename_path(incoming, place);
}

Result<void> roll_forward(fs::path const& install_dir, Journal const& j)
{
    fs::path const& from = j.from;
    fs::path old = old_dir(install_dir);
    if (!is_real_dir(old) && (step(), ::mkdir(old.c_str(), 0700) != 0))
        return fail(fmt::format("create folder {}: {}", old.string(), support::os_error(errno)));

    // What the new install does not have goes aside first, so nothing old stays behind.
    auto present = names_in(install_dir);
    if (!present)
        return fail(present.error());
    for (auto const& name : *present)
        if (!listed(j.top, name))
            if (auto ok = move_aside(install_dir / name, old / name); !ok)
                return ok;
    fs::path bin = install_dir / "bin";
    if (is_real_dir(bin)) {
        auto programs = names_in(bin);
        if (!programs)
            return fail(programs.error());
        for (auto const& name : *programs)
            if (name != EXECUTABLE_NAME && !listed(j.bin, name))
                if (auto ok = move_aside(bin / name, old / "bin" / name); !ok)
                    return ok;
    }

    for (auto const& name : j.top)
        if (name != "bin")
            if (auto ok = move_in(from / name, install_dir / name, old / name); !ok)
                return ok;
    if (!is_real_dir(bin)) {
        if (auto ok = move_in(from / "bin", bin, old / "bin"); !ok)
            return ok;
    } else {
        for (auto const& name : j.bin)
            if (name != EXECUTABLE_NAME)
                if (auto ok = move_in(from / "bin" / name, bin / name, old / "bin" / name); !ok)
                    return ok;
        support::sync_dir(bin);
        // The one step that makes the new launcher the one that starts.
        if (auto ok = move_in(from / "bin" / EXECUTABLE_NAME, bin / EXECUTABLE_NAME, old / "bin" / EXECUTABLE_NAME); !ok)
            return ok;
    }
    support::sync_dir(bin);
    support::sync_dir(install_dir);
    step();
    if (::unlink(journal_path(install_dir).c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("remove {}: {}", journal_path(install_dir).string(), support::os_error(errno)));
    support::sync_dir(install_dir.parent_path());
    return {};
}

Result<void> swap_by_renames(fs::path const& new_install, fs::path const& install_dir)
{
    fs::path old = old_dir(install_dir);
    if (exists_no_follow(old))
        if (auto ok = remove_tree(old); !ok)
            return ok;
    Journal j { new_install, {}, {} };
    auto top = names_in(new_install);
    if (!top)
        return fail(top.error());
    auto bin = names_in(new_install / "bin");
    if (!bin)
        return fail(bin.error());
    j.top = std::move(*top);
    j.bin = std::move(*bin);
    if (auto ok = write_journal(install_dir, j); !ok)
        return ok;
    return roll_forward(install_dir, j);
}

// Temporary files of an interrupted journal write.
void remove_journal_temporaries(fs::path const& install_dir)
{
    std::string prefix = fmt::format(".{}.tmp-", journal_path(install_dir).filename().string());
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(install_dir.parent_path(), ec))
        if (entry.path().filename().string().starts_with(prefix))
            ::unlink(entry.path().c_str());
}

Result<void> install_unpacked(fs::path const& unpacked, fs::path const& install_dir, SwapMethod method)
{
    auto new_install = find_new_install(unpacked);
    if (!new_install)
        return fail(new_install.error());
    if (auto ok = layout::check_before_swap(*new_install); !ok)
        return ok;
    // The new folder takes the old one's permissions: its owner chose who may run it.
    struct stat st {};
    if (::stat(install_dir.c_str(), &st) != 0 || ::chmod(new_install->c_str(), st.st_mode & 07777) != 0)
        return fail(fmt::format("set permissions of {}: {}", new_install->string(), support::os_error(errno)));
    return swap_into_place(*new_install, install_dir, method);
}

}

Result<void> check_new_install(fs::path const& new_install)
{
    auto files = read_marker(new_install);
    if (!files) {
        std::string const& detail = files.error().detail;
        switch (files.error().fault) {
        case MarkerFault::Absent:
            return fail(fmt::format("updater: the package has no install marker ({})", MARKER_PATH));
        case MarkerFault::TooLarge:
            return fail(fmt::format("updater: the package's install marker ({}) is larger than {} bytes", MARKER_PATH,
                                    MAX_MARKER_BYTES));
        case MarkerFault::Unreadable:
            return fail(fmt::format("updater: the package's install marker ({}) cannot be read: {}", MARKER_PATH, detail));
        case MarkerFault::Malformed:
            return fail(fmt::format("updater: the package's install marker ({}) is malformed: {}", MARKER_PATH, detail));
        case MarkerFault::NotOurs:
            return fail(fmt::format("updater: the package's install marker does not name this launcher ({})",
                                    MARKER_IDENTIFIER));
        case MarkerFault::Outside:
            return fail(fmt::format("updater: the package's install marker lists {}, a path outside the package", detail));
        }
    }
    auto entries = entries_below(new_install);
    if (!entries)
        return fail(entries.error());
    auto listed = with_folders(*files);
    for (auto const& [rel, folder] : *entries)
        if (!listed.contains(rel))
            return fail(fmt::format("updater: the package holds {}, which its install marker does not list", rel));
    // A listed folder, or a path reached through a link, is not a file of the tree.
    for (auto const& file : *files) {
        auto found = entries->find(file);
        if (file != MARKER_PATH && (found == entries->end() || found->second))
            return fail(fmt::format("updater: the package lacks {}, which its install marker lists", file));
    }
    // The folder must pass install_dir_for at the next check too.
    for (auto const& [rel, folder] : *entries) {
        fs::path path = rel;
        if (path.parent_path() == "bin" && !launcher_program(path.filename().string()))
            return fail(fmt::format("updater: the package's bin folder holds {}, which is not one of the launcher's programs",
                                    path.filename().string()));
    }
    return {};
}

fs::path staging_dir(fs::path const& install_dir)
{
    return beside(install_dir, ".update-new");
}

fs::path old_dir(fs::path const& install_dir)
{
    return beside(install_dir, ".update-old");
}

fs::path journal_path(fs::path const& install_dir)
{
    return beside(install_dir, ".update-journal");
}

Result<fs::path> find_new_install(fs::path const& unpacked)
{
    if (layout::PACKAGE_ROOT_MAY_BE_INSTALL && holds_launcher(unpacked))
        return unpacked;
    std::error_code ec;
    std::optional<fs::path> found;
    size_t entries = 0;
    for (auto const& entry : fs::directory_iterator(unpacked, ec)) {
        ++entries;
        if (holds_launcher(entry.path()))
            found = entry.path();
    }
    if (ec)
        return fail(fmt::format("read {}: {}", unpacked.string(), support::os_error(ec)));
    if (!found || entries != 1)
        return fail(fmt::format("the update package holds no launcher ({})", layout::EXECUTABLE));
    return *found;
}

Result<void> swap_into_place(fs::path const& new_install, fs::path const& install_dir, SwapMethod method)
{
    if (method == SwapMethod::Exchange) {
        auto swapped = exchange(new_install, install_dir);
        if (!swapped)
            return fail(swapped.error());
        if (*swapped == Exchanged::Yes) {
            support::sync_dir(install_dir.parent_path());
            if (new_install.parent_path() != install_dir.parent_path())
                support::sync_dir(new_install.parent_path());
            return {};
        }
    }
    return swap_by_renames(new_install, install_dir);
}

Result<void> recover(fs::path const& install_dir)
{
    fs::path old = old_dir(install_dir);
    if (exists_no_follow(journal_path(install_dir))) {
        auto j = read_journal(install_dir);
        if (!j)
            return fail(j.error());
        if (auto ok = roll_forward(install_dir, *j); !ok)
            return ok;
    } else if (!exists_no_follow(install_dir) && is_real_dir(old)) {
        if (auto ok = rename_path(old, install_dir); !ok)
            return ok;
        support::sync_dir(install_dir.parent_path());
    }
    remove_journal_temporaries(install_dir);
    for (fs::path const& leftover : { staging_dir(install_dir), old })
        if (exists_no_follow(leftover))
            if (auto ok = remove_tree(leftover); !ok)
                return ok;
    return {};
}

Result<bool> finish_interrupted(fs::path const& exe)
{
    fs::path install_dir = layout::install_dir_of(exe);
    if (install_dir.empty() || !exists_no_follow(journal_path(install_dir)))
        return false;
    if (auto ok = recover(install_dir); !ok)
        return fail(ok.error());
    return true;
}

Result<void> install_package(std::span<uint8_t const> package, fs::path const& install_dir, SwapMethod method)
{
    if (!is_real_dir(install_dir))
        return fail(fmt::format("the launcher's install folder {} is missing", install_dir.string()));
    if (auto ok = recover(install_dir); !ok)
        return ok;

    fs::path staging = staging_dir(install_dir);
    auto installed = [&]() -> Result<void> {
        if (auto ok = package::unpack(package, staging); !ok)
            return ok;
        return install_unpacked(staging, install_dir, method);
    }();
    // After a swap the old launcher sits in staging or in the old folder; either way it goes.
    // A rename path that failed midway is finished here.
    if (auto ok = recover(install_dir); !ok)
        QLOG(support::log::Level::Warn, LOG_TARGET, "{}", ok.error());
    return installed;
}

Result<void> install_folder(fs::path const& unpacked, fs::path const& install_dir, SwapMethod method)
{
    if (!is_real_dir(install_dir))
        return fail(fmt::format("the launcher's install folder {} is missing", install_dir.string()));
    if (auto ok = recover(install_dir); !ok)
        return ok;
    // Taken into staging, so that whatever the swap leaves behind is tidied like a package's.
    fs::path staging = staging_dir(install_dir);
    if (auto ok = rename_path(unpacked, staging); !ok)
        return ok;
    auto installed = install_unpacked(staging, install_dir, method);
    if (auto ok = recover(install_dir); !ok)
        QLOG(support::log::Level::Warn, LOG_TARGET, "{}", ok.error());
    return installed;
}

namespace testing {
void set_exchange_unsupported(bool unsupported)
{
    exchange_unsupported.store(unsupported);
}

void set_before_step(std::function<void()> hook)
{
    before_step = std::move(hook);
}
}

}
