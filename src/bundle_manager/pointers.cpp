#include "bundle_manager/store.hpp"
#include "bundle_manager/store_detail.hpp"
#include "bundle_manager/trial.hpp"

#include "support/folders.hpp"
#include "support/log.hpp"
#include "support/json_record.hpp"
#include "support/state_file.hpp"
#include "support/utf8.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bundle_manager {

std::mutex BUNDLE_OP;

namespace {

// Never destroyed: a detached thread may change a state file while the process exits.
struct ChangeHook {
    std::mutex mutex;
    std::function<void(std::string_view)> hook;
};
ChangeHook& change_hook()
{
    static ChangeHook* h = new ChangeHook;
    return *h;
}

void after_change(std::string_view change)
{
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(change_hook().mutex);
        hook = change_hook().hook;
    }
    if (hook)
        hook(change);
}

Result<std::filesystem::path> data_file(char const* name)
{
    auto data = app_data_dir();
    if (!data)
        return fail(data.error());
    return *data / name;
}

// Resolves the data folder, creates it, and replaces the file in it atomically.
Result<void> write_state_file(char const* name, std::string_view bytes)
{
    auto data = app_data_dir();
    if (!data)
        return fail(data.error());
    if (auto made = support::make_dirs(*data); !made)
        return fail("create data dir: " + made.error());
    data = app_data_dir();
    if (!data)
        return fail(data.error());
    // Temporary file, flush, rename: a crash or a full disk never leaves a truncated file.
    if (auto written = support::write_file_atomic(*data / name, bytes); !written)
        return written;
    after_change(fmt::format("{} written", name));
    return {};
}

}

namespace detail {

bool is_regular_file(std::filesystem::path const& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(std::filesystem::path const& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}

Result<std::filesystem::path> bundles_root()
{
    auto data = app_data_dir();
    if (!data)
        return fail(data.error());
    auto root = *data / BUNDLES_DIR;
    if (auto made = support::make_dirs(root); !made)
        return fail("create bundles dir: " + made.error());
    return root;
}

Result<std::filesystem::path> active_pointer_file()
{
    return data_file(ACTIVE_FILE);
}

Result<std::filesystem::path> pending_pointer_file()
{
    return data_file(PENDING_FILE);
}

Result<std::filesystem::path> trial_record_file()
{
    return data_file(TRIAL_FILE);
}

namespace {

// A JSON string: quotation mark and reverse solidus escaped, controls below U+0020 escaped
// (short forms where JSON has them), everything else, "/" and non-ASCII included, unchanged.
void append_json_string(std::string& out, std::string_view text)
{
    out += '"';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20)
                out += fmt::format("\\u{:04x}", c);
            else
                out += ch;
        }
    }
    out += '"';
}

Result<void> write_pointer(char const* name, std::string_view version, std::filesystem::path const& path)
{
    ActivePointer pointer { std::string(version), support::utf8::lossy(path.native()) };
    return write_state_file(name, serialise_pointer(pointer));
}

namespace jr = support::json_record;

constexpr jr::Field POINTER_FIELDS[] = {
    { "version", jr::Type::String },
    { "path", jr::Type::String },
};
constexpr jr::Record POINTER_RECORD { "ActivePointer", POINTER_FIELDS, 2 };

constexpr jr::Field TRIAL_FIELDS[] = {
    { "previous", jr::Type::Any },  // each a pointer record, object or array
    { "trial", jr::Type::Any },
    { "switched", jr::Type::Bool, jr::Presence::Optional },
};
constexpr jr::Record TRIAL_RECORD { "Trial", TRIAL_FIELDS, 2 };

ActivePointer pointer_from(jr::Values const& values)
{
    return ActivePointer { values[0].get<std::string>(), values[1].get<std::string>() };
}

nlohmann::json pointer_json(Bundle const& bundle)
{
    return { { "version", bundle.version }, { "path", support::utf8::lossy(bundle.path.native()) } };
}

// A missing file is fine; another failure is logged, since a record left behind changes what
// the next start does.
void remove_state_file(char const* name)
{
    auto file = data_file(name);
    if (!file)
        return;
    if (::unlink(file->c_str()) != 0) {
        if (errno != ENOENT)
            QLOG(support::log::Level::Warn, LOG_TARGET, "remove {}: {}", name, support::os_error(errno));
        return;
    }
    after_change(fmt::format("{} removed", name));
}

}

std::string serialise_pointer(ActivePointer const& pointer)
{
    std::string out = "{\n  \"version\": ";
    append_json_string(out, support::utf8::lossy(pointer.version));
    out += ",\n  \"path\": ";
    append_json_string(out, support::utf8::lossy(pointer.path));
    out += "\n}\n";
    return out;
}

// Pointer file rules:
// - the whole file is UTF-8 text holding one JSON value and nothing but white space after it;
// - an object whose members `version` and `path` are strings (other members ignored), or an
//   array of exactly those two strings in that order;
// - a member given twice, a missing member or one of another type makes the file unreadable.
Result<ActivePointer> parse_pointer(std::string_view bytes)
{
    if (!support::utf8::valid(bytes))
        return fail("stream did not contain valid UTF-8");
    auto values = jr::read(bytes, POINTER_RECORD);
    if (!values)
        return fail(values.error());
    return pointer_from(*values);
}

Result<void> write_active(BundleLock const&, std::string_view version, std::filesystem::path const& path)
{
    return write_pointer(ACTIVE_FILE, version, path);
}

Result<void> write_pending(BundleLock const&, std::string_view version, std::filesystem::path const& path)
{
    return write_pointer(PENDING_FILE, version, path);
}

void clear_pending(BundleLock const&)
{
    if (auto file = pending_pointer_file(); file && ::unlink(file->c_str()) == 0)
        after_change(fmt::format("{} removed", PENDING_FILE));
}

std::optional<Bundle> pointer_bundle(Result<std::filesystem::path> const& file, std::string_view label)
{
    if (!file)
        return std::nullopt;
    auto bytes = support::read_file(*file);
    if (!bytes)
        return std::nullopt;
    auto pointer = parse_pointer(*bytes);
    if (!pointer)
        return std::nullopt;
    std::filesystem::path folder(pointer->path);
    if (detail::is_regular_file(folder / SERVER_JS))
        return Bundle { std::move(pointer->version), std::move(folder) };
    support::log::write(support::log::Level::Warn, LOG_TARGET,
                      fmt::format("{} bundle has no {} ({}); ignoring pointer", label, SERVER_JS, pointer->path));
    return std::nullopt;
}

std::optional<Bundle> installed_bundle()
{
    return pointer_bundle(active_pointer_file(), "cached");
}

std::optional<Bundle> pending_bundle()
{
    return pointer_bundle(pending_pointer_file(), "pending");
}

std::optional<std::string> pending_other_than(std::string_view version)
{
    auto pending = pending_bundle();
    if (pending && pending->version != version)
        return std::move(pending->version);
    return std::nullopt;
}

std::optional<std::string> pending_update()
{
    auto active = installed_bundle();
    if (!active)
        return std::nullopt;
    auto result = pending_other_than(active->version);
    if (support::log::enabled(support::log::Level::Debug))
        support::log::write(support::log::Level::Debug, LOG_TARGET,
                          "pending_update requested: " + (result ? "Some(" + debug_quoted(*result) + ")" : "None"));
    return result;
}

Result<void> set_active(Bundle const& bundle)
{
    BundleLock held;
    return write_active(held, bundle.version, bundle.path);
}

Result<void> set_pending(Bundle const& bundle)
{
    BundleLock held;
    return write_pending(held, bundle.version, bundle.path);
}

// ---- trial record

std::string serialise_trial(Trial const& trial)
{
    nlohmann::json record = { { "previous", pointer_json(trial.previous) }, { "trial", pointer_json(trial.trial) } };
    if (trial.switched)
        record["switched"] = true;
    return support::json_record::write_pretty(record);
}

// Trial record rules: the pointer files' rules, one level down. The text is one JSON value, an
// object with the members `previous`, `trial` and optionally `switched` (others ignored) or an
// array of them in that order; `previous` and `trial` are each a pointer record (an object
// with `version` and `path`, or their array), `switched` a boolean (null or absent: false).
// Any other shape makes the record unreadable.
Result<Trial> parse_trial(std::string_view bytes)
{
    if (!support::utf8::valid(bytes))
        return fail("stream did not contain valid UTF-8");
    auto values = jr::read(bytes, TRIAL_RECORD);
    if (!values)
        return fail(values.error());
    auto previous = jr::read_value((*values)[0], POINTER_RECORD);
    if (!previous)
        return fail(previous.error());
    auto trial = jr::read_value((*values)[1], POINTER_RECORD);
    if (!trial)
        return fail(trial.error());
    auto p = pointer_from(*previous);
    auto t = pointer_from(*trial);
    return Trial { { std::move(p.version), std::filesystem::path(p.path) },
                   { std::move(t.version), std::filesystem::path(t.path) },
                   (*values)[2].is_boolean() && (*values)[2].get<bool>() };
}

Result<void> write_trial(BundleLock const&, Trial const& trial)
{
    return write_state_file(TRIAL_FILE, serialise_trial(trial));
}

void remove_trial(BundleLock const&)
{
    remove_state_file(TRIAL_FILE);
}

std::optional<Trial> read_trial()
{
    auto file = trial_record_file();
    if (!file)
        return std::nullopt;
    auto bytes = support::read_file(*file);
    if (!bytes)
        return std::nullopt;
    auto trial = parse_trial(*bytes);
    if (!trial)
        return std::nullopt;
    return std::move(*trial);
}

void end_trial()
{
    BundleLock held;
    remove_trial(held);
}

Result<void> mark_trial_switched(BundleLock const& held)
{
    auto trial = read_trial();
    if (!trial || trial->switched)
        return {};
    trial->switched = true;
    return write_trial(held, *trial);
}

namespace {

// Whether the pointer file names exactly this bundle, as its writer put it; the folder is not
// looked at.
bool pointer_names(Result<std::filesystem::path> const& file, Bundle const& bundle)
{
    if (!file)
        return false;
    auto bytes = support::read_file(*file);
    if (!bytes)
        return false;
    auto pointer = parse_pointer(*bytes);
    return pointer && pointer->version == bundle.version && pointer->path == bundle.path.native();
}

}

std::optional<Trial> withdraw_unswitched_trial()
{
    BundleLock held;
    auto trial = read_trial();
    if (!trial || trial->switched || !pointer_names(active_pointer_file(), trial->previous)
        || !pointer_names(pending_pointer_file(), trial->trial))
        return std::nullopt;
    remove_trial(held);
    return trial;
}

namespace testing {

void set_after_change(std::function<void(std::string_view change)> hook)
{
    std::lock_guard lock(change_hook().mutex);
    change_hook().hook = std::move(hook);
}

}

}
