// The engine bundle store on disk: the "bundles" folder with one folder per engine version,
// the pointer files "active.json" and "pending.json", version texts, installation from a zip
// archive held in memory, and the seed bundle shipped in the application's resources.
#pragma once

#include "bundle_manager/data_dir.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace bundle_manager {

inline constexpr char LOG_TARGET[] = "quenmark_lib::bundle_manager";

// An installed engine bundle: its version and the folder "v<version>" that holds "server.js".
struct Bundle {
    std::string version;
    std::filesystem::path path;
    bool operator==(Bundle const&) const = default;
};

// How far bundle work has got, in the order the cases can occur.
namespace progress {
struct Checking {
    bool operator==(Checking const&) const = default;
};
struct Downloading {
    std::uint64_t received { 0 };
    std::optional<std::uint64_t> total;
    bool operator==(Downloading const&) const = default;
};
struct Preparing {
    std::string version; // the seed bundle's version
    bool operator==(Preparing const&) const = default;
};
struct Installing {
    bool operator==(Installing const&) const = default;
};
}
using Progress = std::variant<progress::Checking, progress::Downloading, progress::Preparing, progress::Installing>;

// Called on the caller's thread, possibly while BUNDLE_OP is held (BundleLock).
using OnProgress = std::function<void(Progress)>;

// ---- Data folder and pointer files -----------------------------------------------------------

// Orders every change to bundle folders and pointer files. Not reentrant: nothing that runs
// while it is held takes it again. A holder that throws releases it (lock_guard), and later
// callers proceed normally.
extern std::mutex BUNDLE_OP;

// BUNDLE_OP held for the lifetime of the object; the only way to make one is to take the lock.
// A function that changes bundle folders or pointer files without taking the lock itself asks
// for one, so that calling it without the lock does not compile.
class BundleLock {
public:
    BundleLock() : m_held(BUNDLE_OP) { }
    BundleLock(BundleLock const&) = delete;
    BundleLock& operator=(BundleLock const&) = delete;

private:
    std::lock_guard<std::mutex> m_held;
};

// The record stored in "active.json" and "pending.json", fields in this order.
struct ActivePointer {
    std::string version;
    std::string path; // display form of the folder (invalid UTF-8 replaced by U+FFFD)
    bool operator==(ActivePointer const&) const = default;
};

inline constexpr char ACTIVE_FILE[] = "active.json";
inline constexpr char PENDING_FILE[] = "pending.json";
inline constexpr char BUNDLES_DIR[] = "bundles";
inline constexpr char STAGING_DIR[] = "staging";
inline constexpr char SERVER_JS[] = "server.js";

// "bundles" in the data folder, created (with parents) when absent.
// Errors: the text of app_data_dir, or "create bundles dir: <system text>".
Result<std::filesystem::path> bundles_root();

// The pointer files' locations: "active.json" / "pending.json" in the data folder.
Result<std::filesystem::path> active_pointer_file();
Result<std::filesystem::path> pending_pointer_file();

// The exact bytes of a pointer file: "{", the version line, the path line, "}", each ended
// by a line feed.
std::string serialise_pointer(ActivePointer const& pointer);

// Reads the bytes of a pointer file. See the rules above its definition.
Result<ActivePointer> parse_pointer(std::string_view bytes);

// Write "active.json" / "pending.json" naming the bundle (creating the data folder first).
// Errors: "create data dir: <system text>", or the write's own text.
Result<void> write_active(BundleLock const& held, std::string_view version, std::filesystem::path const& path);
Result<void> write_pending(BundleLock const& held, std::string_view version, std::filesystem::path const& path);

// Removes "pending.json"; every failure is ignored.
void clear_pending(BundleLock const& held);

// Reads one pointer file. `file` is its location or the error that prevented locating it.
// `label` ("cached" or "pending") names the pointer in the warning about a folder without
// "server.js". Missing or unreadable files give none silently.
std::optional<Bundle> pointer_bundle(Result<std::filesystem::path> const& file, std::string_view label);

// The bundle named by "active.json" (label "cached"). Takes no lock.
std::optional<Bundle> installed_bundle();

// The bundle named by "pending.json" (label "pending"). Takes no lock.
std::optional<Bundle> pending_bundle();

// The pending version when it differs (byte-exact) from `version`. Takes no lock.
std::optional<std::string> pending_other_than(std::string_view version);

// The answer of the page command `pending_update`: none without a usable active bundle.
std::optional<std::string> pending_update();

// Take BUNDLE_OP for the write alone.
Result<void> set_active(Bundle const& bundle);
Result<void> set_pending(Bundle const& bundle);

// ---- Version text ----------------------------------------------------------------------------

// 1 to 64 characters, each an ASCII letter, digit, '+', '-', '.' or '_'.
// Error: "invalid bundle version " followed by the text in debug form.
Result<void> validate_version(std::string_view version);

// Numeric comparison: the suffix from the first '-' or '+' is ignored, the rest split at '.',
// each part an unsigned 64-bit number (0 when it does not read), missing parts 0.
bool version_lt(std::string_view a, std::string_view b);

// The text in double quotes with quote, backslash, \n, \r, \t, \0 and other non-printable
// characters escaped (\u{hex}); invalid UTF-8 shows as U+FFFD.
std::string debug_quoted(std::string_view text);

// ---- Installation ----------------------------------------------------------------------------

enum class Activate { No, Yes };

// Installs an engine archive held in memory as "bundles/v<version>" and records it in
// "active.json" (Activate::Yes) or "pending.json" (Activate::No). When the active bundle
// already is that version (with "server.js"), returns it unchanged without reporting progress.
// Reports progress::Installing once otherwise.
Result<Bundle> install_zip(BundleLock const& held, std::string_view version, std::span<std::uint8_t const> bytes,
                           Activate activate, OnProgress const& on_progress);

// Extracts the archive into the existing, empty staging folder, refusing any entry that would
// land outside it. See the rules above its definition.
Result<void> extract_zip_secure(std::span<std::uint8_t const> bytes, std::filesystem::path const& staging);

namespace testing {
// Off: every entry is read through libzip, the reference the direct reading must agree with,
// from one reader of the whole archive.
void set_direct_reading(bool on);
// Entries per slice of the directory that libzip reads at a time (50,000 unless set).
void set_slice_entries(size_t entries);
}

// ---- Seed bundle -----------------------------------------------------------------------------

// The folder "seed-bundle" holding regular files "version" and "bundle.zip": first under
// <resources>/resources, then directly under <resources>.
std::optional<std::filesystem::path> find_seed_dir(std::filesystem::path const& resource_dir);

// The seed's trimmed version text, or none (no seed, unreadable, not UTF-8, invalid version).
std::optional<std::string> seed_version(std::filesystem::path const& resource_dir);

// Whether the seed is newer than the higher of the running version and a pending version
// above it. Reads "pending.json" without a lock.
bool seed_is_newer(std::string_view running, std::string_view seed);

// An archive file's bytes in memory, as the seed installation reads them.
class ArchiveBytes {
public:
    ArchiveBytes() = default;
    ArchiveBytes(void* mapping, size_t mapped, size_t size);
    ArchiveBytes(ArchiveBytes&& other) noexcept;
    ArchiveBytes& operator=(ArchiveBytes&& other) noexcept;
    ArchiveBytes(ArchiveBytes const&) = delete;
    ArchiveBytes& operator=(ArchiveBytes const&) = delete;
    ~ArchiveBytes();
    std::span<std::uint8_t const> bytes() const { return { static_cast<std::uint8_t const*>(m_mapping), m_size }; }

private:
    void* m_mapping { nullptr };
    size_t m_mapped { 0 };
    size_t m_size { 0 };
};

// Reads the whole file. Error: the system's text.
Result<ArchiveBytes> read_archive(std::filesystem::path const& path);

// Installs the seed archive through install_zip; none when there is no seed folder.
// Reports progress::Preparing with the seed's version first.
Result<std::optional<Bundle>> install_seed(BundleLock const& held, std::filesystem::path const& resource_dir,
                                           Activate activate, OnProgress const& on_progress);

}
