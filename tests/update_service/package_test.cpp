/*
 * Tests package::unpack, which turns gzip-compressed tar bytes into a new destination folder. The
 * archives come from the update_fixtures builders (make_tar_gz, file, dir, hard_link, soft_link,
 * tar_header, gzip), and each test unpacks them into a fresh TempDir. The tests cover a good
 * archive with odd names, modes and links; archives whose entries would write or point outside the
 * destination; bytes that are not a complete gzip tar; an existing destination; and damaged tar
 * streams that must fail with text rather than throw.
 */
#include "update_service/package.hpp"
#include "update_service/fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace package = update_service::package;
using namespace update_fixtures;

namespace {

// Every path under root, relative, sorted: shows anything a bad package left outside dest.
std::vector<std::string> tree(fs::path const& root)
{
    std::vector<std::string> out;
    // recursive_directory_iterator does not follow symbolic links to folders by default, so a link
    // that points out is listed as an entry rather than walked.
    for (auto const& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

mode_t mode_of(fs::path const& p)
{
    struct stat st {};
    // lstat reports the entry itself, so the mode of a symbolic link would not be taken from its
    // target.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

}

TEST(PackageUnpack, UnpacksFilesFoldersAndLinksInside)
{
    TempDir tmp;
    fs::path dest = tmp / "new";
    // The names mix a "./" prefix, a doubled slash, an unlisted parent ("lib") and a folder given
    // twice, so every spelling must resolve to one place under dest. Mode 04755 carries a set-id
    // bit to be stripped.
    std::string bytes = make_tar_gz({
        dir("./"),
        file("./bin/Quenmark", "#!/bin/sh\n", 04755),
        file("bin//node", "node", 0700),
        dir("share", 0750),
        file("share/doc.txt", "doc", 0444),
        hard_link("share/doc-copy.txt", "./share/doc.txt"),
        soft_link("lib/current", "../share"),
        soft_link("lib/self", "."),
        soft_link("top", "share/doc.txt"),
        file("lib/current2/x", "implicit folders"),
        dir("share", 0750),  // a folder named again
    });
    auto ok = package::unpack(bytes_of(bytes), dest);
    ASSERT_TRUE(ok) << ok.error();

    EXPECT_EQ(read_file(dest / "bin/Quenmark"), "#!/bin/sh\n");
    // 04755 & 07777 would be 04755; the expected 0755 shows that only the permission bits survive.
    EXPECT_EQ(mode_of(dest / "bin/Quenmark") & 07777, 0755u) << "set-id bits are dropped";
    EXPECT_EQ(mode_of(dest / "bin/node") & 07777, 0700u);
    EXPECT_EQ(mode_of(dest / "share/doc.txt") & 07777, 0444u);
    EXPECT_EQ(mode_of(dest / "share") & 07777, 0750u);
    EXPECT_EQ(read_file(dest / "share/doc-copy.txt"), "doc");
    // equivalent compares device and inode, so this proves a real hard link rather than a second
    // copy with the same text.
    EXPECT_TRUE(fs::equivalent(dest / "share/doc-copy.txt", dest / "share/doc.txt"));
    EXPECT_EQ(fs::read_symlink(dest / "lib/current"), "../share");
    // "../share" is taken relative to dest/lib, which gives dest/share, so the link stays inside
    // and can be read through.
    EXPECT_EQ(read_file(dest / "lib/current/doc.txt"), "doc");
    EXPECT_EQ(read_file(dest / "top"), "doc");
    EXPECT_EQ(read_file(dest / "lib/current2/x"), "implicit folders");
}

TEST(PackageUnpack, NothingEscapesTheFolder)
{
    struct Case {
        std::string_view what;
        std::vector<Entry> entries;
        std::string error;  // empty: only that it fails
    };
    // The probe is an absolute name in the system temp folder; after each case it must still not
    // exist.
    std::string const absolute = (fs::temp_directory_path() / "quenmark-unpack-escape-probe").string();
    Case const cases[] = {
        { "parent", { file("../evil", "x") }, "update package entry `../evil` leaves the package folder" },
        { "deep parent", { file("a/../../evil", "x") }, "update package entry `a/../../evil` leaves the package folder" },
        { "parent inside", { file("a/../b", "x") }, "update package entry `a/../b` leaves the package folder" },
        { "absolute", { file(absolute, "x") }, "update package entry `" + absolute + "` has an absolute name" },
        { "absolute link", { soft_link("l", "/etc") }, "update package link `l` points outside the package" },
        { "link up", { soft_link("l", "..") }, "update package link `l` points outside the package" },
        { "deep link up", { dir("a"), soft_link("a/l", "../../evil") }, "update package link `a/l` points outside the package" },
        { "empty link", { soft_link("l", "") }, "update package link `l` points outside the package" },
        { "link through link", { soft_link("x", "."), soft_link("y", "x/..") }, "update package link `y` points outside the package" },
        { "dangling link", { soft_link("l", "missing") }, "update package link `l` points outside the package" },
        { "write through link", { dir("sub"), soft_link("l", "sub"), file("l/f", "x") },
          "update package entry `l/f` passes through a symbolic link" },
        { "write through link to outside", { soft_link("x", "."), soft_link("y", "x"), file("y/../evil", "x") }, "" },
        { "hard link up", { hard_link("h", "../evil") }, "update package entry `../evil` leaves the package folder" },
        { "hard link absolute", { hard_link("h", "/etc/passwd") }, "update package entry `/etc/passwd` has an absolute name" },
        { "hard link to nothing", { hard_link("h", "missing") }, "update package link `h` names no earlier file of the package" },
        { "hard link to a link", { soft_link("l", "."), hard_link("h", "l") }, "update package link `h` names no earlier file of the package" },
        { "hard link through a link", { file("f", "x"), soft_link("l", "."), hard_link("h", "l/f") },
          "update package entry `l/f` passes through a symbolic link" },
        { "fifo", { Entry { Entry::Kind::Fifo, "pipe", "", 0644 } },
          "update package entry `pipe` is neither a file, a folder nor a link" },
        { "file twice", { file("f", "one"), file("f", "two") }, "update package entry `f` is given twice" },
        { "link over file", { file("f", "one"), soft_link("f", ".") }, "update package entry `f` is given twice" },
        { "folder over link", { soft_link("l", "."), dir("l") }, "update package entry `l` is given twice" },
        { "file under file", { file("f", "one"), file("f/g", "two") }, "update package entry `f/g` is under a file" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        // dest sits two levels below the temp folder, so an entry escaping by one level lands in
        // tmp where tree() sees it, and one escaping by two lands in the temp folder, checked
        // below.
        fs::create_directories(tmp / "inner");
        // Each case gets its own TempDir, so a partial unpack from one case cannot turn the next
        // case into a "given twice" failure.
        auto r = package::unpack(bytes_of(make_tar_gz(c.entries)), tmp / "inner" / "dest");
        ASSERT_FALSE(r);
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error);
        }
        for (auto const& path : tree(tmp.path()))
            EXPECT_TRUE(path == "inner" || path.starts_with("inner/dest")) << path;
        EXPECT_FALSE(fs::exists(absolute));
        EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "evil"));
    }
}

TEST(PackageUnpack, RefusesWhatIsNotAGzipTar)
{
    TempDir tmp;
    // good is a complete valid package; the broken inputs are cut or built from its bytes.
    std::string good = make_tar_gz(launcher_entries("1.0.1"));
    struct Case {
        std::string_view what;
        std::string bytes;
    };
    Case const cases[] = {
        { "empty", "" },
        { "text", "hello, this is not an archive" },
        { "gzip of text", good.substr(0, 2) + std::string(100, 'x') },
        { "truncated", good.substr(0, good.size() / 2) },
        // Every entry and the end marker are there; only the gzip trailer is missing.
        { "gzip trailer cut", good.substr(0, good.size() - 4) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path dest = tmp / std::string(c.what);
        EXPECT_FALSE(package::unpack(bytes_of(c.bytes), dest));
    }
    // "plain" lacks the gzip magic, so it fails with the specific message and before any folder is
    // made.
    auto r = package::unpack(bytes_of(std::string("plain")), tmp / "plain");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update package is not gzip-compressed");
    EXPECT_FALSE(fs::exists(tmp / "plain")) << "nothing is made for bytes that are not a package";
}

TEST(PackageUnpack, RefusesAnExistingDestination)
{
    TempDir tmp;
    fs::create_directories(tmp / "dest");
    write_file(tmp / "dest" / "keep", "mine");
    // The unpack must fail, and the file already in the folder must be left as it was.
    EXPECT_FALSE(package::unpack(bytes_of(make_tar_gz(launcher_entries("1.0.1"))), tmp / "dest"));
    EXPECT_EQ(read_file(tmp / "dest" / "keep"), "mine");
}

// libarchive reports some damaged tar streams inside a sound gzip stream as fatal errors
// without any text; each must come back as a failure with words, never as a thrown exception.
TEST(PackageUnpack, DamagedTarWithoutAnErrorTextIsAFailure)
{
    TempDir tmp;
    struct Case {
        std::string_view what;
        std::string tar;
    };
    // In each stream a header declares more data than follows (600 or 5000 bytes against 512), and
    // no end marker comes after it, while the gzip wrapper itself stays valid.
    Case const cases[] = {
        { "GNU long name cut short", tar_header("././@LongLink", 'L', 600) + std::string(512, 'a') },
        { "pax header cut short", tar_header("pax", 'x', 600) + "5 a=b\n" + std::string(506, '\0') },
        { "file cut short", tar_header("bin/Quenmark", '0', 5000) + std::string(512, 'a') },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string package = gzip(c.tar);
        Result<void> r;
        // The assignment sits inside ASSERT_NO_THROW, so an exception from the reader fails the
        // test instead of aborting it.
        ASSERT_NO_THROW(r = package::unpack(bytes_of(package), tmp / std::string(c.what)));
        ASSERT_FALSE(r);
        // Either prefix is accepted, as long as the failure carries readable words.
        EXPECT_TRUE(r.error().starts_with("the update package could not be read: ")
                    || r.error().starts_with("update package entry "))
            << r.error();
    }
}
