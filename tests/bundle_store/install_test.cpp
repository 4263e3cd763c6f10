/*
 * Tests for installing a zip archive as a versioned bundle through install_zip. Each test builds
 * an archive with make_zip, sometimes damages its bytes with the header-patching helpers here,
 * installs it through InstallTest, and then checks the bundle tree, the active.json and
 * pending.json pointers, the progress reports and the exact error text. Tests share the per-test
 * data folder from StoreTest and process-wide switches (set_direct_reading, set_slice_entries),
 * which each test puts back to their defaults before any assertion can return. Some tests fork
 * children, fail a system call there, or mount a small tmpfs, and they skip when the process has
 * no private mount namespace.
 */
#include "fixture.hpp"
#include "bundle_manager/zip_raw.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <tuple>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <zip.h>

using support::log::Level;
using test_zip::Entry;
using test_zip::file;
using test_zip::folder;
using test_zip::list_tree;
using test_zip::make_zip;

namespace {

// Fixture that installs through the store and records progress, and can list the test folder
// without the places where extraction is allowed to write.
class InstallTest : public StoreTest {
protected:
    // Every call passes a new BundleLock and the same ProgressLog callback, so progress.seen keeps
    // adding up across calls within one test.
    Result<bm::Bundle> install(std::string const& version, std::vector<std::uint8_t> const& zip,
                                   bm::Activate activate = bm::Activate::Yes)
    {
        // Defaults to Activate::Yes, so with no active pointer the result becomes the installed
        // bundle.
        return bm::install_zip(bm::BundleLock {}, version, zip, activate, progress.callback());
    }

    // Everything under the test's folder except the staging folder and the final bundle
    // folders, where extracted entries are allowed to land, and the store's own entries.
    std::vector<std::string> outside_tree() const
    {
        // Paths from list_tree are relative to root and folders carry a trailing slash, as the
        // exclusions "data/" and "data/bundles/" show. Comparing this list before and after an
        // install proves that a hostile entry wrote nothing anywhere else.
        std::vector<std::string> out;
        // The prefix "data/bundles/v" covers every version folder, whatever its version.
        for (auto const& p : list_tree(root))
            if (!p.starts_with("data/bundles/staging/") && !p.starts_with("data/bundles/v") && p != "data/"
                && p != "data/bundles/" && p != "data/active.json" && p != "data/pending.json")
                out.push_back(p);
        return out;
    }

    // One log per test. Tests that install several times in a loop clear seen themselves when they
    // expect a count per run.
    ProgressLog progress;
};

// Three entries, one of them an explicit folder entry. The marker goes into both file contents so
// a test can tell which install left them: marker "new" gives server.js the content
// "console.log('new')\n".
std::vector<std::uint8_t> simple_bundle(std::string const& marker = "1")
{
    return make_zip({ file("server.js", "console.log('" + marker + "')\n"), folder("lib"),
                      file("lib/util.js", "module.exports = " + marker + "\n") });
}

// The archive with the compression method of the entry `name` changed, in its local header
// and in the central directory.
std::vector<std::uint8_t> with_method(std::vector<std::uint8_t> zip, std::string const& name, std::uint16_t method)
{
    // Tries every offset where the name's bytes appear. A match counts only if a signature sits at
    // the fixed header size before it: 30 bytes back for a local header, where the method is at
    // offset 8, or 46 bytes back for a directory record, where the method is at offset 10.
    size_t patched = 0;
    for (size_t i = 0; i + name.size() <= zip.size(); ++i) {
        if (std::memcmp(zip.data() + i, name.data(), name.size()) != 0)
            continue;
        for (auto [header, name_at, method_at] : { std::tuple { "PK\3\4", 30, 8 }, std::tuple { "PK\1\2", 46, 10 } }) {
            if (i >= static_cast<size_t>(name_at) && std::memcmp(zip.data() + i - name_at, header, 4) == 0) {
                // The two-byte method is written low byte first, as zip stores all its numbers.
                zip[i - name_at + method_at] = static_cast<std::uint8_t>(method);
                zip[i - name_at + method_at + 1] = static_cast<std::uint8_t>(method >> 8);
                ++patched;
            }
        }
    }
    // A matching entry has exactly one local header and one directory record. Any other count
    // means the name also turned up at a header distance somewhere else, so the patch may have hit
    // the wrong place.
    EXPECT_EQ(patched, 2u) << name;
    return zip;
}

// The archive with the uncompressed size recorded for the entry `name` changed, in its local
// header and in the central directory.
std::vector<std::uint8_t> with_recorded_size(std::vector<std::uint8_t> zip, std::string const& name, std::uint32_t size)
{
    // Uses the same search as with_method. The four-byte uncompressed size is at offset 22 of the
    // local header and at offset 24 of the directory record. For example, 1000 (0x3E8) is written
    // as the bytes E8 03 00 00.
    size_t patched = 0;
    for (size_t i = 0; i + name.size() <= zip.size(); ++i) {
        if (std::memcmp(zip.data() + i, name.data(), name.size()) != 0)
            continue;
        for (auto [header, name_at, size_at] : { std::tuple { "PK\3\4", 30, 22 }, std::tuple { "PK\1\2", 46, 24 } }) {
            if (i >= static_cast<size_t>(name_at) && std::memcmp(zip.data() + i - name_at, header, 4) == 0) {
                // Byte b takes bits 8*b and up, least significant byte first.
                for (int b = 0; b < 4; ++b)
                    zip[i - name_at + size_at + b] = static_cast<std::uint8_t>(size >> (8 * b));
                ++patched;
            }
        }
    }
    EXPECT_EQ(patched, 2u) << name;
    return zip;
}

// Copies four bytes into the value with memcpy, which needs no alignment at an odd archive offset.
std::uint32_t get32(std::vector<std::uint8_t> const& zip, size_t at)
{
    std::uint32_t v;
    std::memcpy(&v, zip.data() + at, 4);
    return v;
}
void set16(std::vector<std::uint8_t>& zip, size_t at, std::uint16_t v) { std::memcpy(zip.data() + at, &v, 2); }
void set32(std::vector<std::uint8_t>& zip, size_t at, std::uint32_t v) { std::memcpy(zip.data() + at, &v, 4); }
// Writes the low `bytes` bytes of v, least significant first. append(out, 0x06054b50, 4) pushes
// the bytes 50 4B 05 06, which read as "PK\5\6".
void append(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The same entries as a zip64 archive, as writers make them for huge archives: every size and
// offset in the local headers and directory records is all ones and given in a zip64 extra
// field, and the end record points to a zip64 end record through its locator. Built from an
// archive libzip wrote (no comments, no data descriptors).
std::vector<std::uint8_t> as_zip64(std::vector<std::uint8_t> const& zip)
{
    // The end record is taken to be the archive's last 22 bytes. That holds only if the archive
    // has no comment, and the signature check reports a failure when it does not hold.
    size_t const end = zip.size() - 22;
    EXPECT_EQ(get32(zip, end), 0x06054b50u);
    // The total number of entries is a two-byte field at offset 10 of the end record.
    size_t const count = zip[end + 10] | zip[end + 11] << 8;
    std::vector<std::uint8_t> out, directory;
    // pos starts at the directory offset stored at end+16. Each step moves past one directory
    // record: 46 fixed bytes, then name, extra and comment.
    for (size_t i = 0, pos = get32(zip, end + 16); i < count; ++i) {
        // The name and extra lengths of the directory record are at offsets 28 and 30.
        size_t const name = zip[pos + 28] | zip[pos + 29] << 8, extra = zip[pos + 30] | zip[pos + 31] << 8;
        // The offset of this entry's local header is at offset 42 of its directory record.
        size_t const local = get32(zip, pos + 42);
        // The local header has its own name and extra lengths, at 26 and 28, which need not equal
        // those in the directory.
        size_t const local_name = zip[local + 26] | zip[local + 27] << 8;
        size_t const local_extra = zip[local + 28] | zip[local + 29] << 8;
        // The compressed size (offset 20) and uncompressed size (offset 24) come from the
        // directory record. With no data descriptors these are the real sizes, so the compressed
        // size also tells how many data bytes to copy.
        std::uint32_t const compressed = get32(zip, pos + 20), size = get32(zip, pos + 24);
        // Where this entry's local header starts in the new archive. It goes into the directory
        // record's zip64 field in place of the old offset.
        size_t const offset = out.size();
        // Local header: sizes in the zip64 field.
        size_t const header = out.size();
        // Copies the header with its name and extra. The zip64 field is appended right after,
        // because the extra field is the last part of the header.
        out.insert(out.end(), zip.begin() + local, zip.begin() + local + 30 + local_name + local_extra);
        // Both 32-bit sizes (compressed at 18, uncompressed at 22) become all ones, so a reader
        // has to take them from the zip64 field.
        set32(out, header + 18, 0xFFFFFFFF);
        set32(out, header + 22, 0xFFFFFFFF);
        // The extra length grows by 20: a 4-byte field header and two 8-byte sizes.
        set16(out, header + 28, static_cast<std::uint16_t>(local_extra + 20));
        // Field header: id 1 (zip64) and 16 data bytes. The uncompressed size comes before the
        // compressed one.
        append(out, 1, 2);
        append(out, 16, 2);
        append(out, size, 8);
        append(out, compressed, 8);
        // The entry's compressed data starts right after the old header's name and extra.
        out.insert(out.end(), zip.begin() + local + 30 + local_name + local_extra,
                   zip.begin() + local + 30 + local_name + local_extra + compressed);
        // Directory record: sizes and offset in the zip64 field.
        size_t const record = directory.size();
        // The record is copied without its comment. Its comment length is still used when pos
        // advances.
        directory.insert(directory.end(), zip.begin() + pos, zip.begin() + pos + 46 + name + extra);
        set32(directory, record + 20, 0xFFFFFFFF);
        set32(directory, record + 24, 0xFFFFFFFF);
        // The local header offset at 42 is also set to all ones, so its real value is in the zip64
        // field too.
        set32(directory, record + 42, 0xFFFFFFFF);
        // The extra length grows by 28: a 4-byte header and three 8-byte values.
        set16(directory, record + 30, static_cast<std::uint16_t>(extra + 28));
        // Field header: id 1, 24 data bytes, then uncompressed size, compressed size and local
        // header offset, in that order.
        append(directory, 1, 2);
        append(directory, 24, 2);
        append(directory, size, 8);
        append(directory, compressed, 8);
        append(directory, offset, 8);
        // Adds the comment length read from offset 32, so pos lands on the next record.
        pos += 46 + name + extra + (zip[pos + 32] | zip[pos + 33] << 8);
    }
    // The directory comes right after the last entry's data.
    size_t const directory_at = out.size();
    out.insert(out.end(), directory.begin(), directory.end());
    // Offset of the zip64 end record, which the locator below points to.
    size_t const record = out.size();
    // Signature "PK\6\6" of the zip64 end record.
    append(out, 0x06064b50, 4);
    // The length of the rest of the record. With the 12 bytes of signature and this length, the
    // record is 56 bytes, which is the figure end64 subtracts in DirectReadingAgreesWithLibzip.
    append(out, 44, 8);
    // Version made by and version needed, both 45.
    append(out, 45, 2);
    append(out, 45, 2);
    append(out, 0, 8);  // this disk, the directory's disk
    // Entries on this disk and entries in total. Both are the count from the original end record.
    append(out, count, 8);
    append(out, count, 8);
    // Directory size, then the offset where the directory starts.
    append(out, directory.size(), 8);
    append(out, directory_at, 8);
    // Locator signature "PK\6\7", followed by the disk of the zip64 record, its offset, and the
    // total number of disks, 1.
    append(out, 0x07064b50, 4);
    append(out, 0, 4);
    append(out, record, 8);
    append(out, 1, 4);
    // A plain end record whose counts, size and offset are all ones, so every figure has to come
    // from the zip64 record. A zero comment length keeps it the last 22 bytes.
    append(out, 0x06054b50, 4);
    append(out, 0, 4);
    append(out, 0xFFFF, 2);
    append(out, 0xFFFF, 2);
    append(out, 0xFFFFFFFF, 4);
    append(out, 0xFFFFFFFF, 4);
    append(out, 0, 2);
    return out;
}

// The archive with one byte of the stored data `marker` changed: its CRC no longer matches.
std::vector<std::uint8_t> with_bad_crc(std::vector<std::uint8_t> zip, std::string const& marker)
{
    // Finds the first copy of marker. This only works if the entry was stored uncompressed, since
    // otherwise its bytes do not appear verbatim.
    auto at = std::search(zip.begin(), zip.end(), marker.begin(), marker.end());
    EXPECT_NE(at, zip.end()) << marker;
    if (at != zip.end())
        at[marker.size() / 2] ^= 0x20;
    return zip;
}


// With no active bundle and Activate::Yes, the new bundle becomes installed. Extracting from bytes
// already in memory reports Installing and nothing else.
TEST_F(InstallTest, InstallsAsActive)
{
    support::log::Capture log;
    auto b = install("1.0.0", simple_bundle());
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*b, (bm::Bundle { "1.0.0", bundles() / "v1.0.0" }));
    EXPECT_EQ(progress.seen, std::vector<std::string> { "Installing" });
    EXPECT_EQ(list_tree(bundles()), (std::vector<std::string> { "v1.0.0/", "v1.0.0/lib/", "v1.0.0/lib/util.js",
                                                                "v1.0.0/server.js" }));
    EXPECT_EQ(get_file(bundles() / "v1.0.0/server.js"), "console.log('1')\n");
    EXPECT_EQ(bm::installed_bundle(), *b);
    EXPECT_FALSE(fs::exists(data / "pending.json"));
    EXPECT_TRUE(log.contains(Level::Info, "quenmark_lib::bundle_manager", "bundle installed and active: v1.0.0"));
}

TEST_F(InstallTest, InstallsAsPending)
{
    fs::path v1 = make_bundle_dir("1.0.0");
    ASSERT_TRUE(bm::write_active(bm::BundleLock {}, "1.0.0", v1));
    std::string const active_before = get_file(data / "active.json");
    support::log::Capture log;
    auto b = install("1.1.0", simple_bundle(), bm::Activate::No);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(bm::pending_bundle(), *b);
    EXPECT_EQ(get_file(data / "active.json"), active_before);
    EXPECT_TRUE(log.contains(Level::Info, "quenmark_lib::bundle_manager", "bundle downloaded, waiting for refresh: v1.1.0"));
    EXPECT_EQ(progress.seen, std::vector<std::string> { "Installing" });
}

// Installing the active version returns the existing bundle for both Activate choices. It extracts
// nothing, reports no progress, keeps the old content and makes no staging folder or pending
// pointer.
TEST_F(InstallTest, SameVersionAsActiveIsReturnedUntouched)
{
    fs::path v2 = make_bundle_dir("2.0.0", "old");
    ASSERT_TRUE(bm::write_active(bm::BundleLock {}, "2.0.0", v2));
    std::string const active_before = get_file(data / "active.json");
    for (auto activate : { bm::Activate::Yes, bm::Activate::No }) {
        auto b = install("2.0.0", simple_bundle(), activate);
        ASSERT_TRUE(b) << b.error();
        EXPECT_EQ(*b, (bm::Bundle { "2.0.0", v2 }));
    }
    EXPECT_TRUE(progress.seen.empty());
    EXPECT_EQ(get_file(v2 / "server.js"), "old");
    EXPECT_EQ(get_file(data / "active.json"), active_before);
    EXPECT_FALSE(fs::exists(data / "pending.json"));
    EXPECT_FALSE(fs::exists(bundles() / "staging"));
}

// The refusal follows the active pointer's folder, not its version. The pointer says 1.9.0, yet
// its path is exactly where 2.0.0 would be extracted.
TEST_F(InstallTest, RefusesToReplaceTheRunningBundle)
{
    // The active pointer says 1.9.0 but its folder carries the name 2.0.0 would get.
    fs::path odd = make_bundle_dir("2.0.0", "running");
    ASSERT_TRUE(bm::write_active(bm::BundleLock {}, "1.9.0", odd));
    for (auto activate : { bm::Activate::Yes, bm::Activate::No }) {
        auto b = install("2.0.0", simple_bundle(), activate);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error(), "refusing to replace the running bundle");
    }
    EXPECT_TRUE(progress.seen.empty());
    EXPECT_EQ(get_file(odd / "server.js"), "running");
}

// The version is checked before any disk work: even the data folder is never created, and no
// progress is reported.
TEST_F(InstallTest, InvalidVersionIsRefusedFirst)
{
    auto b = install("../x", simple_bundle());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), R"(invalid bundle version "../x")");
    EXPECT_TRUE(progress.seen.empty());
    EXPECT_FALSE(fs::exists(data));
}

// Entries that would land outside the staging folder end the extraction; what was extracted
// before them goes with "staging", and nothing at all appears anywhere else.
TEST_F(InstallTest, ZipSlipIsRejected)
{
    fs::path outside = root / "outside";
    fs::create_directories(outside);
    std::string const absolute = (outside / "evil").string();
    // Parent steps, a bare "..", "a/.." (which stays at the top), an absolute path with and
    // without a doubled leading slash, and folder entries marked by a trailing slash.
    std::string const names[] = {
        "../evil", "a/../../evil", "..", "a/..", "a/../b", "../../../../../../tmp/evil", absolute, "//" + absolute,
        "/evil/", "../evil/", "a/b/../../../evil/",
    };
    for (std::string const& name : names) {
        SCOPED_TRACE(name);
        auto before = outside_tree();
        bool is_folder = name.back() == '/';
        // A trailing slash makes a folder entry. The slash is taken off for folder(), and the
        // expected error shows it written back into the stored name.
        Entry bad = is_folder ? folder(name.substr(0, name.size() - 1)) : file(name, "pwned");
        // "first.txt" comes before the bad entry, so something is already extracted when the slip
        // stops the install. The empty bundles tree afterwards shows it went with the staging
        // folder.
        auto b = install("1.0.0", make_zip({ file("first.txt", "kept"), bad, file("server.js", "x") }));
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error(), "zip slip rejected: " + name);
        EXPECT_EQ(outside_tree(), before);
        EXPECT_EQ(list_tree(bundles()), std::vector<std::string> {});
        EXPECT_FALSE(fs::exists(data / "active.json"));
    }
    EXPECT_FALSE(fs::exists(outside / "evil"));
    EXPECT_FALSE(fs::exists("/tmp/evil"));
}

// Names that look odd but stay inside: "." components, doubled slashes, and backslashes,
// which are ordinary characters in a name here.
TEST_F(InstallTest, HarmlessOddNamesStayInside)
{
    // The expected tree shows "." components and doubled slashes collapsed (a/./b gives a/b, ./c
    // gives c, d//e gives d/e). Backslashes stay verbatim, even in "..\\evil" and "f\\..\\..\\g".
    // "..." and "..x" are ordinary names. Both "k\\" and the dataless entry "m\\" end up as
    // folders.
    auto before = outside_tree();
    auto b = install("1.0.0", make_zip({
                                  file("server.js", "x"),
                                  file("a/./b", "1"),
                                  file("./c", "2"),
                                  file("d//e", "3"),
                                  file("..\\evil", "4"),
                                  file("f\\..\\..\\g", "5"),
                                  file("...", "6"),
                                  file("h/..x", "7"),
                                  folder("k\\"),
                                  Entry { "m\\", "" },
                              }));
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(list_tree(bundles() / "v1.0.0"),
              (std::vector<std::string> { "...", "..\\evil", "a/", "a/b", "c", "d/", "d/e", "f\\..\\..\\g", "h/",
                                          "h/..x", "k\\/", "m\\/", "server.js" }));
    EXPECT_EQ(outside_tree(), before);
}

// A NUL inside a stored name cannot cut the name short before the checks: libzip reads it as
// a space, and the rest of the name is still checked.
TEST_F(InstallTest, NameWithNulIsCheckedWhole)
{
    // "okZ" gives the loop below a placeholder byte. The last Entry field makes the entry stored.
    auto zip = make_zip({ file("server.js", "x"), Entry { "okZ/../../evil", "pwned", test_zip::Attributes::Default,
                                                          0, false, true } });
    // Put a NUL where the Z is, in the local header and in the central directory.
    std::string const needle = "okZ/../../evil";
    size_t patched = 0;
    for (size_t i = 0; i + needle.size() <= zip.size(); ++i)
        if (std::memcmp(zip.data() + i, needle.data(), needle.size()) == 0) {
            // Offset i+2 is the Z. After the patch the stored name reads "ok", NUL, "/../../evil".
            // The expected error shows the NUL as a space and the full path after it.
            zip[i + 2] = 0;
            ++patched;
        }
    // One copy is in the local header and one in the directory record.
    ASSERT_EQ(patched, 2u);
    auto before = outside_tree();
    auto b = install("1.0.0", zip);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "zip slip rejected: ok /../../evil");
    EXPECT_EQ(outside_tree(), before);
}

// 0120777 is the Unix mode of a symbolic link. The entry still comes out as a regular file holding
// the link target as text, even the relative "../../.." that would leave the bundle.
TEST_F(InstallTest, EveryEntryIsWrittenAsAPlainFile)
{
    // A symbolic link entry becomes a file holding the link text: no link is ever made.
    auto b = install("1.0.0", make_zip({ file("server.js", "x"), file("link", "/etc/passwd", 0120777),
                                         file("sub/link", "../../..", 0120777) }));
    ASSERT_TRUE(b) << b.error();
    for (char const* name : { "link", "sub/link" }) {
        fs::path p = bundles() / "v1.0.0" / name;
        EXPECT_FALSE(fs::is_symlink(p)) << name;
        EXPECT_TRUE(fs::is_regular_file(p)) << name;
    }
    EXPECT_EQ(get_file(bundles() / "v1.0.0/link"), "/etc/passwd");
}

TEST_F(InstallTest, MissingServerJsRemovesStaging)
{
    // "a/server.js" is nested and the top-level "server.js" is a folder, so neither counts as the
    // bundle's server.js. Installing is reported, so the check happens after extraction, and
    // staging is removed afterwards.
    auto b = install("1.0.0", make_zip({ file("a/server.js", "x"), folder("server.js") }));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "bundle v1.0.0 has no server.js");
    EXPECT_EQ(list_tree(bundles()), std::vector<std::string> {});
    EXPECT_FALSE(fs::exists(data / "active.json"));
    EXPECT_EQ(progress.seen, std::vector<std::string> { "Installing" });
}

TEST_F(InstallTest, CreatesFoldersThatHaveNoEntries)
{
    // No file has a folder entry of its own. Each parent on a path is made anyway, and the folder
    // entry "empty/dir" also brings "empty".
    auto b = install("1.0.0", make_zip({ file("deep/er/still/file.txt", "1"), file("server.js", "x"),
                                         file("deep/other.txt", "2"), folder("empty/dir") }));
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(list_tree(bundles() / "v1.0.0"),
              (std::vector<std::string> { "deep/", "deep/er/", "deep/er/still/", "deep/er/still/file.txt",
                                          "deep/other.txt", "empty/", "empty/dir/", "server.js" }));
}

TEST_F(InstallTest, FileModes)
{
    struct Case {
        char const* name;
        test_zip::Attributes attributes;
        std::uint32_t stored;
        mode_t expected;
    };
    using A = test_zip::Attributes;
    // Expected modes follow these rules. Setuid, setgid and sticky bits are dropped. Group and
    // other write bits are cleared (0777 becomes 0755, 0664 becomes 0644, 0606 becomes 0604). No
    // mode or a zero mode gives 0644. Any file named exactly spawn-helper, at any depth, gets at
    // least 0755 (0700 becomes 0755). For example, 07777 loses its special bits to 0777, then its
    // write bits to 0755.
    Case const cases[] = {
        { "plain-644", A::Unix, 0100644, 0644 },
        { "plain-700", A::Unix, 0100700, 0700 },
        { "tool-755", A::Unix, 0100755, 0755 },
        { "read-only-444", A::Unix, 0100444, 0444 },
        { "no-mode", A::None, 0, 0644 },
        { "unix-but-empty", A::Unix, 0, 0644 },
        { "setuid-dropped", A::Unix, 0104755, 0755 },
        { "world-writable-777", A::Unix, 0100777, 0755 },
        { "group-writable-664", A::Unix, 0100664, 0644 },
        { "other-writable-606", A::Unix, 0100606, 0604 },
        { "every-bit-7777", A::Unix, 0107777, 0755 },
        { "bin/spawn-helper-777", A::Unix, 0100777, 0755 },
        { "bin/spawn-helper", A::Unix, 0100644, 0755 },
        { "spawn-helper", A::Unix, 0100700, 0755 },
        { "lib/x/spawn-helper", A::None, 0, 0755 },
        { "bin/spawn-helper-not", A::Unix, 0100600, 0600 },
        { "bin/my-spawn-helper", A::Unix, 0100600, 0600 },
    };
    // server.js comes first, so every run passes the server.js check and reaches the mode checks.
    std::vector<Entry> entries { file("server.js", "x") };
    for (auto const& c : cases)
        entries.push_back(Entry { c.name, "data", c.attributes, c.stored });
    // Plain entries are written straight from the bytes, the rest through libzip: both alike.
    // Modes are set exactly, whatever the umask: one that takes bits from some modes, the usual
    // one and none.
    for (mode_t mask : { 077, 022, 0 }) {
        for (bool direct : { true, false }) {
            SCOPED_TRACE(testing::Message() << (direct ? "direct" : "libzip") << " umask 0" << std::oct << mask);
            // Each run starts with no pointer and no earlier version folder.
            fs::remove_all(data);
            bm::testing::set_direct_reading(direct);
            mode_t old_umask = ::umask(mask);
            auto b = install("1.0.0", make_zip(entries));
            ::umask(old_umask);
            bm::testing::set_direct_reading(true);
            ASSERT_TRUE(b) << b.error();
            for (auto const& c : cases) {
                struct stat st;
                ASSERT_EQ(::stat((bundles() / "v1.0.0" / c.name).c_str(), &st), 0) << c.name;
                EXPECT_EQ(st.st_mode & 07777, c.expected) << c.name;
            }
        }
    }
}

// With no umask to help, folders from an archive, named or only implied by a file's path,
// still cannot be written to by other users; the launcher's own folders keep the umask's say.
TEST_F(InstallTest, ArchiveFoldersAreNotWritableByOthers)
{
    // A folder entry asking for 040777, a 0777 file inside it, and folders that exist only as
    // parts of a file's path.
    auto zip = make_zip({ file("server.js", "x"), Entry { "open/", "", test_zip::Attributes::Unix, 040777, true },
                          file("open/inner/file.txt", "1", 0100777), file("implied/deeper/file.txt", "2") });
    // With umask 0, only the store's own rules can stop group and other write bits.
    mode_t old_umask = ::umask(0);
    auto b = install("1.0.0", zip);
    ::umask(old_umask);
    ASSERT_TRUE(b) << b.error();
    for (char const* folder : { "open", "open/inner", "implied", "implied/deeper" }) {
        struct stat st;
        ASSERT_EQ(::stat((bundles() / "v1.0.0" / folder).c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    }
    struct stat st;
    ASSERT_EQ(::stat(bundles().c_str(), &st), 0);
    // The bundles folder is made by the store, not from the archive, so with umask 0 it keeps all
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST_F(InstallTest, LeftoverStagingIsClearedFirst)
{
    // Leftovers of an interrupted install, including a stale server.js. The tree afterwards shows
    // none of them merged into the new bundle.
    put_file(bundles() / "staging" / "junk" / "deep.txt", "junk");
    put_file(bundles() / "staging" / "server.js", "stale");
    auto b = install("1.0.0", simple_bundle("new"));
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(list_tree(bundles()), (std::vector<std::string> { "v1.0.0/", "v1.0.0/lib/", "v1.0.0/lib/util.js",
                                                                "v1.0.0/server.js" }));
    EXPECT_EQ(get_file(bundles() / "v1.0.0/server.js"), "console.log('new')\n");
}

TEST_F(InstallTest, StagingThatCannotBeMadeIsAnError)
{
    struct Case {
        char const* what;
        void (*make)(fs::path const& staging);
        std::string expected;
    };
    // The error names the step and then the system error text. A regular file at the staging path
    // fails when it is cleared. A dangling link gets past clearing and fails when the folder is
    // created over it.
    Case const cases[] = {
        { "a file", [](fs::path const& p) { put_file(p, "a file"); }, "clear dest: Not a directory" },
        // A link to nowhere does not exist as a folder, and a folder cannot be made over it.
        { "a dangling link",
          [](fs::path const& p) {
              fs::create_directories(p.parent_path());
              fs::create_symlink("nowhere", p);
          },
          "create dest: File exists" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case, so each case expects exactly one Installing report.
        progress.seen.clear();
        c.make(bundles() / "staging");
        auto b = install("1.0.0", simple_bundle());
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error(), c.expected);
        EXPECT_EQ(progress.seen, std::vector<std::string> { "Installing" });
        EXPECT_FALSE(fs::exists(bundles() / "v1.0.0"));
        EXPECT_FALSE(fs::exists(data / "active.json"));
        // Removes the file, or the link itself, before the next case.
        fs::remove(bundles() / "staging");
    }
}

TEST_F(InstallTest, SameVersionFolderIsReplacedNotMerged)
{
    fs::path v1 = make_bundle_dir("1.0.0", "old");
    // The extra file disappears afterwards, which shows the old folder was replaced as a whole.
    put_file(v1 / "stale.js", "left from before");
    auto b = install("1.0.0", simple_bundle("new"));
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(list_tree(v1), (std::vector<std::string> { "lib/", "lib/util.js", "server.js" }));
    EXPECT_EQ(get_file(v1 / "server.js"), "console.log('new')\n");
}

TEST_F(InstallTest, DestinationThatIsNotAFolderIsAnError)
{
    // A regular file where the version folder belongs makes "clear old install" fail, and the file
    // is left in place.
    put_file(bundles() / "v1.0.0", "a file");
    auto b = install("1.0.0", simple_bundle());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "clear old install: Not a directory");
    EXPECT_EQ(list_tree(bundles()), std::vector<std::string> { "v1.0.0" });
    EXPECT_FALSE(fs::exists(data / "active.json"));
}

// An old folder of that version that cannot be removed (here: something is mounted on it).
TEST_F(InstallTest, DestinationThatCannotBeRemovedIsAnError)
{
    // A tmpfs mounted on the old version folder makes its removal fail with EBUSY. SmallDisk
    // unmounts it at scope exit.
    SmallDisk busy(bundles() / "v1.0.0", "1m");
    if (!busy.ok)
        GTEST_SKIP() << "cannot mount a file system here";
    auto b = install("1.0.0", simple_bundle());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "clear old install: Device or resource busy");
    // Staging is still removed when the old folder cannot be.
    EXPECT_FALSE(fs::exists(bundles() / "staging"));
    EXPECT_FALSE(fs::exists(data / "active.json"));
}

// A file whose mode cannot be set names the file. The mode is set after creating the file
// when the umask would take bits from it (here 077 from 0644); a mode the umask leaves whole is
// given at creation, with no call of its own to fail.
TEST_F(InstallTest, ModeThatCannotBeSetNamesTheFile)
{
    // fchmod fails with EPERM only in the forked child. Under 022 a 0644 file keeps its full mode
    // at creation, so no fchmod is called and the install succeeds. Under 077 it is needed and
    // fails.
    for (mode_t mask : { 077, 022 }) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
        fs::remove_all(data);
        mode_t old_umask = ::umask(mask);
        // The body runs in the child, whose result string comes back here. The child shares the
        // disk, so the parent checks the files afterwards.
        std::string text = with_failing_syscall(SYS_fchmod, EPERM, [&] {
            auto b = install("1.0.0", simple_bundle());
            return b ? std::string("installed") : b.error();
        });
        ::umask(old_umask);
        if (mask == 022) {
            EXPECT_EQ(text, "installed");
            continue;
        }
        // The error names the path of the first file that fails, server.js in staging, and the
        // empty tree shows that staging was taken back.
        EXPECT_EQ(text, "chmod " + (bundles() / "staging" / "server.js").string() + ": Operation not permitted");
        EXPECT_EQ(list_tree(bundles()), std::vector<std::string> {});
        EXPECT_FALSE(fs::exists(data / "active.json"));
    }
}

TEST_F(InstallTest, ClearsPendingOnlyForTheSameVersion)
{
    fs::path v21 = make_bundle_dir("2.1.0");
    // A pending pointer for 2.1.0. Installing that same version with Activate::Yes removes
    // pending.json.
    ASSERT_TRUE(bm::write_pending(bm::BundleLock {}, "2.1.0", v21));
    ASSERT_TRUE(install("2.1.0", simple_bundle()));
    EXPECT_FALSE(fs::exists(data / "pending.json"));

    fs::path v22 = make_bundle_dir("2.2.0");
    ASSERT_TRUE(bm::write_pending(bm::BundleLock {}, "2.2.0", v22));
    // Installing some other version leaves the pending 2.2.0 pointer as it was.
    ASSERT_TRUE(install("2.3.0", simple_bundle()));
    EXPECT_EQ(bm::pending_bundle(), (bm::Bundle { "2.2.0", v22 }));
}

TEST_F(InstallTest, EntriesThatCollideReportTheirStep)
{
    struct Case {
        std::vector<Entry> entries;
        std::string prefix;
    };
    // Each case fails at a different step: a parent folder wanted where a file is, a folder wanted
    // where a file is, a file wanted where a folder is, and a file named ".", which resolves to
    // the extraction folder itself.
    std::vector<Case> const cases = {
        { { file("a", "file"), file("a/b", "x") }, "mkdir parent: " },
        { { file("a", "file"), folder("a") }, "mkdir: " },
        { { folder("a"), file("a", "x") }, "create file: " },
        // A file named as the extraction folder itself.
        { { file("server.js", "x"), file(".", "x") }, "create file: " },
        { { folder("./"), file(".", "x") }, "create file: " },
    };
    for (auto const& c : cases) {
        auto b = install("1.0.0", make_zip(c.entries));
        ASSERT_FALSE(b);
        EXPECT_TRUE(b.error().starts_with(c.prefix)) << b.error();
    }
    // The full texts add the system error: EISDIR for a file over a folder, EEXIST for a parent
    // over a file.
    EXPECT_EQ(install("1.0.0", make_zip({ folder("a"), file("a", "x") })).error(), "create file: Is a directory");
    EXPECT_EQ(install("1.0.0", make_zip({ file("a", "x"), file("a/b", "x") })).error(), "mkdir parent: File exists");
}

TEST_F(InstallTest, CorruptArchivesChangeNothing)
{
    fs::path v1 = make_bundle_dir("1.0.0");
    ASSERT_TRUE(bm::write_active(bm::BundleLock {}, "1.0.0", v1));
    std::string const active_before = get_file(data / "active.json");

    // data.bin is stored, so its 5000 'Q' bytes appear verbatim and can be found and changed.
    auto good = make_zip({ file("server.js", "x"), Entry { "data.bin", std::string(5000, 'Q'),
                                                           test_zip::Attributes::Default, 0, false, true } });
    auto flipped = good;  // one byte of the stored data changed: the CRC no longer matches
    // Finds the stored run and changes its byte 2500 to 'R'.
    for (size_t i = 0; i + 5000 <= flipped.size(); ++i)
        if (std::all_of(flipped.begin() + i, flipped.begin() + i + 5000, [](auto c) { return c == 'Q'; })) {
            flipped[i + 2500] = 'R';
            break;
        }
    ASSERT_NE(flipped, good);
    // A method number the reader rejects, as the last check expects.
    auto const unknown_method = with_method(good, "data.bin", 20);

    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string prefix;
    };
    // The first four bytes cannot be opened at all: empty, a 7-byte stub that starts with a local
    // header signature, half an archive, and 4096 filler bytes. The others open but fail on the
    // bad CRC, the method, or 5000 bytes held where 1000 are recorded.
    std::vector<Case> const cases = {
        { {}, "zip open: " },
        { { 'P', 'K', 3, 4, 1, 2, 3 }, "zip open: " },
        { std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2), "zip open: " },
        { std::vector<std::uint8_t>(4096, 0xA5), "zip open: " },
        { flipped, "extract file: " },
        { unknown_method, "zip entry: " },
        { with_recorded_size(good, "data.bin", 1000), "extract file: " },  // holds more than it records
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        auto b = install("2.0.0", c.bytes);
        ASSERT_FALSE(b);
        EXPECT_TRUE(b.error().starts_with(c.prefix)) << b.error();
        EXPECT_FALSE(fs::exists(bundles() / "v2.0.0"));
        EXPECT_EQ(get_file(data / "active.json"), active_before);
        EXPECT_FALSE(fs::exists(data / "pending.json"));
    }
    EXPECT_EQ(install("2.0.0", flipped).error(), "extract file: CRC error");
    EXPECT_EQ(install("2.0.0", unknown_method).error(), "zip entry: Compression method not supported");
}

// A process killed at any moment of an installation leaves either no folder for the new
// version or a complete one (also while it replaces an older folder of that version), and the
// pointer names only a complete bundle; the next installation clears what was left.
TEST_F(InstallTest, KilledInstallationLeavesNoHalfBundle)
{
    // 401 entries spread over lib/m0 to lib/m9 (i/40), with sizes from 2000 to 2399 bytes. That is
    // enough work for a kill to land at many different points.
    std::vector<Entry> entries { file("server.js", "x") };
    for (int i = 0; i < 400; ++i)
        entries.push_back(file("lib/m" + std::to_string(i / 40) + "/f" + std::to_string(i) + ".js",
                               std::string(2000 + i, static_cast<char>('a' + i % 26))));
    auto zip = make_zip(entries);
    // A complete install gives the reference tree, and it makes every later install in the child
    // replace an existing folder.
    ASSERT_TRUE(install("2.0.0", zip, bm::Activate::No));
    auto const complete = list_tree(bundles() / "v2.0.0");

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        ChildGuard child { ::fork() };
        ASSERT_GE(child.pid, 0);
        // The child loops until SIGKILL. It writes a byte on every progress report, but the parent
        // reads only the first.
        if (child.pid == 0) {
            ::close(ready[0]);
            // Installs over and over (each one replacing the folder of the one before),
            // telling the parent when the first extraction is under way.
            for (;;)
                (void)bm::install_zip(bm::BundleLock {}, "2.0.0", zip, bm::Activate::No,
                                      [&](bm::Progress) { (void)!::write(ready[1], "x", 1); });
        }
        ::close(ready[1]);
        char c;
        // Blocks until the child reports that an install is under way.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        // Each round kills at another point of the work; every point must be safe.
        ::usleep(static_cast<useconds_t>(round) * 9000);
        // kill_and_wait returns the wait status. WIFSIGNALED confirms the child died by the signal
        // and did not exit.
        ASSERT_TRUE(WIFSIGNALED(child.kill_and_wait()));
        ::close(ready[0]);

        // Whatever moment the kill hit, the version folder is either missing or complete.
        if (fs::exists(bundles() / "v2.0.0")) {
            EXPECT_EQ(list_tree(bundles() / "v2.0.0"), complete);
        }
        if (auto pending = bm::pending_bundle()) {
            EXPECT_EQ(list_tree(pending->path), complete);
        }
        // The next install clears what was left behind: bundles then holds only the complete
        // v2.0.0, with no staging folder.
        auto again = install("2.0.0", zip, bm::Activate::No);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(list_tree(bundles()), [&] {
            std::vector<std::string> all { "v2.0.0/" };
            for (auto const& p : complete)
                all.push_back("v2.0.0/" + p);
            return all;
        }());
    }
}


// A bundle-like archive of many files: text of many sizes (some empty, some large), binary
// files, stored and compressed entries, various modes, folder entries and files in folders
// that have none.
std::vector<Entry> many_files(int count, unsigned seed, bool large_files = true)
{
    // The fixed seed makes the archive the same on every run.
    std::mt19937 rng(seed);
    std::vector<Entry> entries { file("server.js", "require('./lib')\n") };
    mode_t const modes[] = { 0100644, 0100755, 0100600, 0100444, 0100700 };
    for (int i = 0; i < count; ++i) {
        // Files spread over 37 times 5 folders, none of which has a folder entry.
        std::string dir = "node_modules/p" + std::to_string(i % 37) + "/d" + std::to_string(i % 5) + "/";
        // Every hundredth index adds an empty folder entry before its file.
        if (i % 100 == 0)
            entries.push_back(folder("empty/f" + std::to_string(i)));
        // The i%50 test comes first, so index 0 gets a zero size even though 0%97 is 0 too. Index
        // 97 gets between 700,000 and 999,999 bytes.
        size_t size = i % 50 == 0 ? 0 : large_files && i % 97 == 0 ? 700'000 + rng() % 300'000 : rng() % 9000;
        std::string data(size, '\0');
        bool const binary = i % 3 == 0;
        for (auto& c : data)
            c = binary ? static_cast<char>(rng()) : "abcdefghij (){};\n"[rng() % 18];
        // Every third file is binary with a ".node" name. Modes cycle through five values.
        Entry e = file(dir + "f" + std::to_string(i) + (binary ? ".node" : ".js"), std::move(data), modes[i % 5]);
        // Every seventh entry is stored. Every eleventh has no Unix attributes, so it should come
        // out as 0644.
        e.store = i % 7 == 0;
        if (i % 11 == 0)
            e.attributes = test_zip::Attributes::None;
        entries.push_back(std::move(e));
    }
    // A 0600 spawn-helper, which ManyFilesAreWrittenExactly expects to find as 0755.
    entries.push_back(file("bin/spawn-helper", "#!/bin/sh\n", 0100600));
    return entries;
}

// Whatever threads write the files, every file holds its entry's bytes with its mode, and
// nothing else appears.
TEST_F(InstallTest, ManyFilesAreWrittenExactly)
{
    // 1500 files with a few large ones, so the work is split across writing threads.
    auto const entries = many_files(1500, 7);
    auto b = install("1.0.0", make_zip(entries));
    ASSERT_TRUE(b) << b.error();
    std::vector<std::string> expected_tree;
    for (auto const& e : entries) {
        // Every prefix up to a slash is a folder the tree must have, so each is added alongside
        // the name.
        std::string name = e.folder ? e.name + "/" : e.name;
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            expected_tree.push_back(name.substr(0, slash + 1));
        expected_tree.push_back(name);
    }
    std::sort(expected_tree.begin(), expected_tree.end());
    // Sorted and deduplicated so the list matches list_tree's output.
    expected_tree.erase(std::unique(expected_tree.begin(), expected_tree.end()), expected_tree.end());
    EXPECT_EQ(list_tree(b->path), expected_tree);
    size_t wrong = 0;
    for (auto const& e : entries) {
        if (e.folder)
            continue;
        fs::path p = b->path / e.name;
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << e.name;
        // The same mode rules FileModes spells out: 0644 without attributes, otherwise the low
        // nine bits, and 0755 added for spawn-helper.
        mode_t mode = e.attributes == test_zip::Attributes::None ? 0644 : e.mode & 0777;
        if (e.name.ends_with("/spawn-helper"))
            mode |= 0755;
        if ((st.st_mode & 07777) != mode || get_file(p) != e.data) {
            ADD_FAILURE() << e.name;
            // Stops after six failures to keep the output short.
            if (++wrong > 5)
                break;
        }
    }
}

// Entries are read straight from the archive's bytes where they are plain, else through
// libzip. Whatever is damaged, the outcome must be libzip's own: the same text, the same files.
TEST_F(InstallTest, DirectReadingAgreesWithLibzip)
{
    std::mt19937 rng(7);
    // About 700,000 bytes drawn from 5000 repeated line forms, so it compresses well but still
    // spans several inflate buffers.
    std::string big; // several inflate buffers' worth, compressible
    while (big.size() < 700'000)
        big += "module.exports.f" + std::to_string(rng() % 5000) + " = () => null;\n";
    std::string const raw(20'000, 'S');
    // Deflated, stored and empty entries, with "last.js" last, so damage to the directory's final
    // record can be tried.
    auto const good = make_zip({ file("server.js", "x"), file("big.js", big),
                                 Entry { "raw.bin", raw, test_zip::Attributes::Default, 0, false, true },
                                 file("empty.js", ""), file("last.js", "tail") });

    // The offset of `name`'s local header ("PK\3\4") or directory record ("PK\1\2").
    auto record = [](std::vector<std::uint8_t> const& zip, std::string const& name, char const* kind) {
        // kind[2] is 3 for "PK\3\4" and 1 for "PK\1\2". Starting at name_at keeps i - name_at from
        // going below zero.
        size_t const name_at = kind[2] == 3 ? 30 : 46;
        for (size_t i = name_at; i + name.size() <= zip.size(); ++i)
            if (std::memcmp(zip.data() + i, name.data(), name.size()) == 0
                && std::memcmp(zip.data() + i - name_at, kind, 4) == 0)
                return i - name_at;
        ADD_FAILURE() << name;
        // After reporting the failure, returns offset 0 so the damage lands somewhere instead of
        // the lookup throwing.
        return size_t { 0 };
    };
    // Adds delta modulo 2^32 to a four-byte field, so -40 lowers a size by 40 and 1 << 30 pushes
    // it past the archive's end.
    auto add32 = [](std::vector<std::uint8_t>& zip, size_t at, std::int64_t delta) {
        std::uint32_t v;
        std::memcpy(&v, zip.data() + at, 4);
        v = static_cast<std::uint32_t>(v + delta);
        std::memcpy(zip.data() + at, &v, 4);
    };
    // The data starts after the 30-byte local header and the header's own name and extra lengths.
    auto data_of = [&](std::vector<std::uint8_t> const& zip, std::string const& name) {
        size_t local = record(zip, name, "PK\3\4");
        return local + 30 + (zip[local + 26] | zip[local + 27] << 8) + (zip[local + 28] | zip[local + 29] << 8);
    };
    struct Case {
        char const* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    };
    // Directory record offsets used: 16 for the CRC, 20 for the compressed size, 24 for the
    // uncompressed size. Local header offsets: 28 for the extra length, 30 for the first name
    // byte.
    std::vector<Case> const cases = {
        { "intact", [](auto&) {} },
        { "deflated byte changed", [&](auto& z) { z[data_of(z, "big.js") + 1000] ^= 0x55; } },
        { "deflated stream cut short", [&](auto& z) { add32(z, record(z, "big.js", "PK\1\2") + 20, -40); } },
        { "deflated stream with bytes after it", [&](auto& z) { add32(z, record(z, "big.js", "PK\1\2") + 20, 8); } },
        { "recorded size one larger", [&](auto& z) { add32(z, record(z, "big.js", "PK\1\2") + 24, 1); } },
        { "recorded size one smaller", [&](auto& z) { add32(z, record(z, "big.js", "PK\1\2") + 24, -1); } },
        { "recorded CRC changed", [&](auto& z) { add32(z, record(z, "big.js", "PK\1\2") + 16, 1); } },
        { "compressed size past the end", [&](auto& z) { add32(z, record(z, "big.js", "PK\1\2") + 20, 1 << 30); } },
        { "local extra length grown", [&](auto& z) { z[record(z, "big.js", "PK\3\4") + 28] += 4; } },
        { "local name differs", [&](auto& z) { z[record(z, "big.js", "PK\3\4") + 30] = 'B'; } },
        { "stored byte changed", [&](auto& z) { z[data_of(z, "raw.bin") + 5] ^= 1; } },
        { "stored sizes one larger", [&](auto& z) {
              size_t at = record(z, "raw.bin", "PK\1\2");
              add32(z, at + 20, 1);
              add32(z, at + 24, 1);
          } },
        { "empty entry given a size", [&](auto& z) { add32(z, record(z, "empty.js", "PK\1\2") + 24, 3); } },
    };
    // Read straight from the bytes, libzip reading the whole directory or a slice at a time.
    auto extract = [&](std::vector<std::uint8_t> const& zip, bool direct, fs::path const& dir, size_t slice = 50'000) {
        // Each extraction starts in an empty folder so leftovers cannot make two results look
        // alike.
        fs::remove_all(dir);
        fs::create_directories(dir);
        bm::testing::set_direct_reading(direct);
        bm::testing::set_slice_entries(slice);
        auto done = bm::extract_zip_secure(zip, dir);
        // Puts both switches back to their defaults before returning. The result pairs "ok" or the
        // error text with a map from path to content, folders mapping to "".
        bm::testing::set_direct_reading(true);
        bm::testing::set_slice_entries(50'000);
        std::map<std::string, std::string> files;
        for (auto const& p : list_tree(dir))
            files[p] = p.ends_with("/") ? "" : get_file(dir / p);
        return std::pair { done ? std::string("ok") : done.error(), files };
    };
    // The zip64 form: the same damages where they still apply, and damages to what only it has.
    auto const good64 = as_zip64(good);
    // The first data byte of the zip64 field, assuming it is the record's first extra field.
    // Uncompressed size is at +0, compressed size at +8, local offset at +16, and the field's id
    // and length sit at -4 and -2.
    auto zip64_field = [&](auto const& z, std::string const& name) { return record(z, name, "PK\1\2") + 46 + name.size() + 4; };
    // From the end: the 22-byte plain record, the 20-byte locator, then the 56-byte zip64 end
    // record.
    auto end64 = [](auto const& z) { return z.size() - 22 - 20 - 56; };
    // Zip64 end record offsets: 4 record length, 16 disk, 24 entries on this disk, 32 entries in
    // total, 40 directory size, 48 directory offset. Adding 1 at field +12 raises the high half of
    // the compressed size by 2^32. The local field id sits right after the six-byte name "big.js".
    std::vector<Case> const cases64 = {
        { "zip64 size one smaller", [&](auto& z) { add32(z, zip64_field(z, "big.js"), -1); } },
        { "zip64 size one larger", [&](auto& z) { add32(z, zip64_field(z, "big.js"), 1); } },
        { "zip64 compressed size cut short", [&](auto& z) { add32(z, zip64_field(z, "big.js") + 8, -40); } },
        { "zip64 compressed size past the end", [&](auto& z) { add32(z, zip64_field(z, "big.js") + 12, 1); } },
        { "zip64 stored sizes one larger", [&](auto& z) {
              add32(z, zip64_field(z, "raw.bin"), 1);
              add32(z, zip64_field(z, "raw.bin") + 8, 1);
          } },
        { "zip64 local offset moved", [&](auto& z) { add32(z, zip64_field(z, "last.js") + 16, 1); } },
        { "zip64 field too short", [&](auto& z) { z[zip64_field(z, "big.js") - 2] = 16; } },
        { "zip64 field of another kind", [&](auto& z) { z[zip64_field(z, "big.js") - 4] = 9; } },
        { "zip64 local field of another kind", [&](auto& z) { z[record(z, "big.js", "PK\3\4") + 30 + 6] = 9; } },
        { "zip64 end record counts one more", [&](auto& z) { add32(z, end64(z) + 32, 1); } },
        { "zip64 end record counts differ", [&](auto& z) { add32(z, end64(z) + 24, 1); } },
        { "zip64 directory offset moved", [&](auto& z) { add32(z, end64(z) + 48, 1); } },
        { "zip64 directory size one larger", [&](auto& z) { add32(z, end64(z) + 40, 1); } },
        { "zip64 on a second disk", [&](auto& z) { add32(z, end64(z) + 16, 1); } },
        { "zip64 locator points past its record", [&](auto& z) { add32(z, z.size() - 22 - 20 + 8, 1); } },
        { "zip64 locator gone", [&](auto& z) { z[z.size() - 22 - 20] = 'X'; } },
        { "zip64 end record longer than it says", [&](auto& z) { add32(z, end64(z) + 4, 8); } },
        { "plain end record disagrees with the zip64 one", [&](auto& z) { z[z.size() - 22 + 10] = 4; } },
    };
    // Damages to the directory as a whole, which decide whether it is read in slices.
    std::vector<Case> const directory_cases = {
        { "archive comment", [&](auto& z) { z[z.size() - 2] = 3; z.insert(z.end(), { 'a', 'b', 'c' }); } },
        { "comment length past the end", [&](auto& z) { z[z.size() - 2] = 3; } },
        { "end record signature in a name", [&](auto& z) {
              size_t at = record(z, "last.js", "PK\1\2") + 46;
              std::memcpy(z.data() + at, "PK\5\6", 4);
              std::memcpy(z.data() + record(z, "last.js", "PK\3\4") + 30, "PK\5\6", 4);
          } },
        { "last record cut short", [&](auto& z) { z[record(z, "last.js", "PK\1\2") + 28] -= 1; } },
        { "middle record signature broken", [&](auto& z) { z[record(z, "raw.bin", "PK\1\2") + 2] = 9; } },
        { "one entry fewer counted", [&](auto& z) { z[z.size() - 22 + 8] -= 1; z[z.size() - 22 + 10] -= 1; } },
        { "directory one byte longer", [&](auto& z) { add32(z, z.size() - 22 + 12, 1); } },
        { "second disk", [&](auto& z) { z[z.size() - 22 + 4] = 1; } },
    };
    // cases64 runs only on the zip64 form, while the other lists run on both forms.
    for (bool zip64 : { false, true }) {
        SCOPED_TRACE(zip64 ? "zip64" : "plain");
        for (auto const* list : { &cases, &cases64, &directory_cases }) {
            if (list == &cases64 && !zip64)
                continue;
            for (auto const& c : *list) {
                SCOPED_TRACE(c.what);
                auto zip = zip64 ? good64 : good;
                c.damage(zip);
                // libzip's own result is the reference. Direct reading must then match it with the
                // directory read whole, in slices of two entries, and one entry at a time.
                auto [libzip_result, libzip_files] = extract(zip, false, root / "libzip");
                for (size_t slice : { 50'000, 2, 1 }) {
                    SCOPED_TRACE(slice);
                    auto [direct_result, direct_files] = extract(zip, true, root / "direct", slice);
                    EXPECT_EQ(direct_result, libzip_result);
                    // Files are compared only when libzip succeeds. On failure only the error text
                    // has to match.
                    if (libzip_result == "ok") {
                        EXPECT_EQ(direct_files, libzip_files);
                    }
                }
                // A sanity check that the undamaged archive extracts and its large deflated file
                // comes back whole.
                if (std::string_view(c.what) == "intact") {
                    EXPECT_EQ(libzip_result, "ok");
                    EXPECT_EQ(libzip_files["big.js"], big);
                }
            }
        }
    }

    // Both forms are read in slices where asked to, and straight from the bytes like the plain
    // one, not left to libzip.
    for (auto const* zip : { &good, &good64 }) {
        // Five entries in slices of two give three slice starts (2, 2, 1). Slices of five cover
        // the whole directory, so no layout is returned.
        auto layout = bm::detail::slice_layout(*zip, 2);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->starts.size(), 3u);
        EXPECT_FALSE(bm::detail::slice_layout(*zip, 5)) << "one slice is the whole directory";
        zip_error_t error;
        zip_error_init(&error);
        // The buffer source is made with flag 0, so libzip does not free the vector's bytes.
        // zip_discard closes without writing.
        zip_source_t* source = zip_source_buffer_create(zip->data(), zip->size(), 0, &error);
        zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
        zip_error_fini(&error);
        ASSERT_NE(za, nullptr);
        auto slots = bm::detail::locate_entries(*zip, za);
        // Every one of the five entries gets a slot, meaning each is read straight from the bytes
        // for either form.
        EXPECT_EQ(std::count_if(slots.begin(), slots.end(), [](auto const& s) { return s.has_value(); }), 5)
            << (zip == &good64 ? "zip64" : "plain");
        zip_discard(za);
    }
}

// However many entries would fail, the first in archive order decides the text, as when the
// entries are written one after the other; nothing is left in "bundles".
TEST_F(InstallTest, FirstFailureInArchiveOrderWins)
{
    // 300 bytes is longer than one name may be on the usual Linux file systems, so creating it
    // fails with ENAMETOOLONG.
    std::string const long_name(300, 'n');
    enum Fault { Slip, Crc, Method, LongFile, LongFolder, LongParent, Twice };
    struct Case {
        char const* what;
        // The index into many_files' list. Index 0 is server.js, so positions from 1 on replace
        // generated files.
        std::vector<std::pair<int, Fault>> faults; // position in the archive, fault there
        std::string expected;
    };
    std::string const slip = "zip slip rejected: ../evil";
    std::string const crc = "extract file: CRC error";
    std::string const method = "zip entry: Compression method not supported";
    std::string const long_file = "create file: File name too long";
    // The expected text is always that of the fault at the lowest position, even when a later one
    // would fail earlier in time.
    std::vector<Case> const cases = {
        { "late zip slip", { { 650, Slip } }, slip },
        { "late bad data", { { 650, Crc } }, crc },
        { "late unknown method", { { 650, Method } }, method },
        { "late long file name", { { 650, LongFile } }, long_file },
        { "late long folder name", { { 650, LongFolder } }, "mkdir: File name too long" },
        { "late long parent name", { { 650, LongParent } }, "mkdir parent: File name too long" },
        { "bad data before zip slip", { { 100, Crc }, { 650, Slip } }, crc },
        { "zip slip before bad data", { { 100, Slip }, { 650, Crc } }, slip },
        { "unknown method before bad data", { { 3, Method }, { 650, Crc } }, method },
        { "bad data before unknown method", { { 3, Crc }, { 650, Method } }, crc },
        { "long name before zip slip", { { 300, LongFile }, { 301, Slip } }, long_file },
        { "long folder before bad data", { { 300, LongFolder }, { 450, Crc } }, "mkdir: File name too long" },
        { "bad data before long parent", { { 300, Crc }, { 450, LongParent } }, crc },
        { "unknown method on a slipping name", { { 450, Method }, { 680, Crc } }, method },
        { "bad data before a name given twice", { { 50, Crc }, { 600, Twice } }, crc },
        { "bad data after a name given twice", { { 50, Twice }, { 600, Crc } }, crc },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Enough files for more than one writing thread, which take a few hundred each.
        auto entries = many_files(1100, 3, false);
        std::vector<std::string> crc_markers;
        std::vector<std::string> method_names;
        for (auto [at, fault] : c.faults) {
            Entry& e = entries[static_cast<size_t>(at)];
            std::string const unique = "fault" + std::to_string(at);
            switch (fault) {
            case Slip:
                e = file("../evil", "x");
                break;
            case Crc:
                // Stored, with unique text around the 'Q' run. with_bad_crc later flips a byte in
                // that run.
                e = Entry { "c/" + unique, unique + std::string(3000, 'Q') + unique, test_zip::Attributes::Default, 0, false, true };
                crc_markers.push_back(std::string(3000, 'Q'));
                break;
            case Method:
                e = file("m/" + unique, "data");
                method_names.push_back("m/" + unique);
                break;
            case LongFile:
                e = file("x/" + long_name, "data");
                break;
            case LongFolder:
                e = folder("y/" + long_name);
                break;
            case LongParent:
                e = file("z/" + long_name + "/f", "data");
                break;
            case Twice:
                // Resolves to the same path as server.js. Both "given twice" cases expect the CRC
                // error, so the duplicate name alone is not an error.
                e = file("./server.js", "again");
                break;
            }
        }
        // This case gives one entry both a slipping name and an unsupported method. The expected
        // text shows the method error winning for that entry.
        if (c.what == std::string_view("unknown method on a slipping name")) {
            entries[450] = file("../m/x", "data");
            method_names = { "../m/x" };
        }
        auto zip = make_zip(entries);
        for (auto const& m : crc_markers)
            zip = with_bad_crc(std::move(zip), m);
        for (auto const& n : method_names)
            zip = with_method(std::move(zip), n, 20);
        auto b = install("1.0.0", zip);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error(), c.expected);
        EXPECT_EQ(list_tree(bundles()), std::vector<std::string> {});
        EXPECT_FALSE(fs::exists(data / "active.json"));
    }
}

// On a full disk the installation fails with the file it could not write, takes back what it
// wrote, and so leaves the space for the pointer files and a later, smaller installation. The
// data the archive records fits the free space; the blocks of its many small files do not.
TEST_F(InstallTest, FullDiskLeavesNothingBehind)
{
    // A 2 MiB tmpfs over the data folder. 400 files of 4097 bytes record about 1.64 MB, which
    // fits, but with 4 KiB pages each file takes two pages, about 3.28 MB in all, which does not.
    SmallDisk disk(data, "2m");
    if (!disk.ok)
        GTEST_SKIP() << "cannot mount a file system here";
    fs::path v1 = make_bundle_dir("1.0.0");
    ASSERT_TRUE(bm::write_active(bm::BundleLock {}, "1.0.0", v1));
    std::string const active_before = get_file(data / "active.json");

    std::vector<Entry> entries { file("server.js", "x") };
    for (int i = 0; i < 400; ++i)
        entries.push_back(file("lib/f" + std::to_string(i) + ".bin", std::string(4'097, static_cast<char>('a' + i % 26))));
    auto b = install("2.0.0", make_zip(entries));
    ASSERT_FALSE(b);
    std::string const staging = (bundles() / "staging").string() + "/";
    // The error names a file in staging during extraction, or the file-creation step. Which one
    // depends on where space ran out.
    bool const names_a_file = b.error().starts_with("extract file: " + staging)
        && b.error().ends_with(": No space left on device");
    EXPECT_TRUE(names_a_file || b.error() == "create file: No space left on device") << b.error();
    // Only the earlier bundle is left, so every byte the failed install wrote was taken back.
    EXPECT_EQ(list_tree(bundles()), (std::vector<std::string> { "v1.0.0/", "v1.0.0/server.js" }));
    EXPECT_EQ(get_file(data / "active.json"), active_before);

    // The space is free again.
    EXPECT_TRUE(bm::write_pending(bm::BundleLock {}, "1.0.0", v1));
    auto small = install("2.0.0", simple_bundle());
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(bm::installed_bundle(), *small);
}

}

namespace {

// An archive that cannot fit is refused before anything is written, and one that records less
// than it holds cannot write more than it records, so neither fills the disk: the small disk
// keeps its free space, the bundles and the pointer.
TEST_F(InstallTest, ArchivesLargerThanTheFreeSpaceWriteNothing)
{
    SmallDisk disk(data, "2m");
    if (!disk.ok)
        GTEST_SKIP() << "cannot mount a file system here";
    fs::path v1 = make_bundle_dir("1.0.0");
    ASSERT_TRUE(bm::write_active(bm::BundleLock {}, "1.0.0", v1));
    std::string const active_before = get_file(data / "active.json");
    // Free space available to unprivileged writers, in bytes: available blocks times fragment
    // size.
    auto free_now = [&] {
        struct statvfs vfs;
        EXPECT_EQ(::statvfs(data.c_str(), &vfs), 0);
        return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    };
    std::uint64_t const free_before = free_now();
    // Bounds that confirm the 2m tmpfs: more than 1.9 MB and less than 2 MiB free.
    ASSERT_GT(free_before, 1'900'000u);
    ASSERT_LT(free_before, 2u << 20);

    // 10 << 20 is 10,485,760 bytes of one letter.
    std::string const ten_mib(10u << 20, 'a');  // deflates to a few kilobytes
    struct Case {
        char const* what;
        std::vector<std::uint8_t> zip;
        std::string error;
    };
    // The first two archives fail the space check before anything is written. The third records
    // 1000 bytes, so it passes the check, and its extraction stops at the recorded size instead of
    // filling the disk.
    Case const cases[] = {
        { "needs more than is free", make_zip({ file("server.js", "x"), file("lib/big.bin", ten_mib) }),
          "not enough free space to install v2.0.0: it needs 10.1 MiB, 1.9 MiB is free" },
        { "needs exactly the free space plus one byte",
          make_zip({ file("server.js", "x"), file("lib/big.bin", std::string(free_before, 'b')) }),
          "not enough free space to install v2.0.0: it needs 2.0 MiB, 1.9 MiB is free" },
        { "records less than it holds",
          with_recorded_size(make_zip({ file("server.js", "x"), file("lib/big.bin", ten_mib) }), "lib/big.bin", 1'000),
          "extract file: more data than the 1000 bytes the archive records" },
    };
    for (auto const& c : cases) {
        // Both reading paths must refuse in the same way. Direct reading is put back before any
        // assertion can end the test.
        for (bool direct : { true, false }) {
            SCOPED_TRACE(std::string(c.what) + (direct ? ", direct" : ", libzip"));
            bm::testing::set_direct_reading(direct);
            auto b = install("2.0.0", c.zip);
            bm::testing::set_direct_reading(true);
            ASSERT_FALSE(b);
            EXPECT_EQ(b.error(), c.error);
            EXPECT_EQ(list_tree(bundles()), (std::vector<std::string> { "v1.0.0/", "v1.0.0/server.js" }));
            EXPECT_EQ(get_file(data / "active.json"), active_before);
            // Unchanged free space proves that whatever was written was removed.
            EXPECT_EQ(free_now(), free_before);
        }
    }
    // What just fits is installed.
    std::uint64_t const server_size = 1;
    // The content is the free space minus server.js's one byte and another 64 KiB, and this
    // archive is expected to install.
    auto fits = install("2.0.0", make_zip({ file("server.js", "x"), file("lib/big.bin", std::string(free_before - server_size - 64 * 1024, 'c')) }));
    EXPECT_TRUE(fits) << fits.error();
}

}
