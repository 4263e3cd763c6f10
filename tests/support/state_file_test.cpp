/*
 * Checks the whole-file write and read helpers against real files in a temporary folder. Two
 * writes in a row must leave only the second text and a single entry in the folder. A write into a
 * missing folder must fail with the system's error text. Reads must return exact contents whatever
 * size the file reports. A writer that is killed, or that runs out of disk space, must leave the
 * old or the new content whole. Each test makes its own folder with fresh_dir and removes it at
 * the end.
 */
#include "support/state_file.hpp"

#include "common/child_output.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The folder name joins the test's name with the process id, so runs in parallel processes get
// separate folders. Anything left under the same name by an earlier run is removed before the
// folder is made again.
fs::path fresh_dir(std::string const& name)
{
    auto dir = fs::temp_directory_path() / ("quenmark-state-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(StateFile, ReplacesWholeFileAndLeavesNoTemporary)
{
    auto dir = fresh_dir("replace");
    auto file = dir / "active.json";
    // The first text is longer than the second, so a write that overwrote in place without
    // truncating would leave the first version's tail behind.
    ASSERT_TRUE(support::write_file_atomic(file, "first version, rather long\n"));
    ASSERT_TRUE(support::write_file_atomic(file, "second\n"));
    EXPECT_EQ(*support::read_file(file), "second\n");
    // Exactly one entry: a temporary file left over from writing would show up here as a second
    // one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

TEST(StateFile, MissingFolderIsAnErrorAndWritesNothing)
{
    auto dir = fresh_dir("missing");
    auto result = support::write_file_atomic(dir / "nope" / "a.json", "x");
    ASSERT_FALSE(result);
    // The error carries the system's own text for a missing path, not a message of the helper's.
    EXPECT_EQ(result.error(), "No such file or directory");
    fs::remove_all(dir);
}

// Whole files whatever their size says: empty, around the reading block, and below /proc,
// where the system gives a size of 0 for a file with content.
TEST(StateFile, ReadsWholeFiles)
{
    auto dir = fresh_dir("read");
    std::string cmdline;
    {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        // The reference copy is read through stream iterators, which read until end of file
        // whatever size is reported; the ASSERT below makes sure it is not empty.
        cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(cmdline.empty());
    struct Case {
        std::string name;
        std::string text;
    };
    // Cases are an empty file, one of exactly 65536 bytes and one of 200003 bytes ending in "end",
    // so a read that stops early or drops its tail shows as a mismatch.
    for (auto const& c : { Case { "empty", "" }, Case { "block", std::string(65536, 'b') },
                           Case { "more", std::string(200000, 'm') + "end" } }) {
        std::ofstream(dir / c.name, std::ios::binary) << c.text;
        auto read = support::read_file(dir / c.name);
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        // Comparing with == inside EXPECT_TRUE keeps a failure from printing strings of up to
        // 200000 bytes; only the size read is printed.
        EXPECT_TRUE(*read == c.text) << c.name << ": " << read->size() << " bytes";
    }
    // value_or turns a failed read into a text that cannot equal the command line, so a failure
    // shows in the comparison instead of throwing.
    EXPECT_EQ(support::read_file("/proc/self/cmdline").value_or("unreadable"), cmdline);
    EXPECT_EQ(support::read_file(dir / "none").error(), "No such file or directory");
    EXPECT_EQ(support::read_file(dir).error(), "Is a directory");
    fs::remove_all(dir);
}

// A writer killed at any moment leaves the old content or the new one, never a truncated file.
TEST(StateFile, WriterKilledMidWriteLeavesOldOrNew)
{
    auto dir = fresh_dir("kill");
    auto file = dir / "active.json";
    // The new text is 1048577 bytes against 4097 for the old, so the child spends most of its time
    // inside long writes where a kill can land.
    std::string const old_text = std::string(4096, 'o') + "\n";
    std::string const new_text = std::string(1 << 20, 'n') + "\n";
    ASSERT_TRUE(support::write_file_atomic(file, old_text));
    for (int delay_us : { 0, 50, 200, 1000, 3000 }) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child never leaves this loop and never returns into the test framework; it ends only
        // by the SIGKILL below.
        if (pid == 0) {
            for (;;)
                (void)support::write_file_atomic(file, new_text), (void)support::write_file_atomic(file, old_text);
        }
        usleep(delay_us);
        kill(pid, SIGKILL);
        // Reaping the child first means no write of it can still be under way when the file is
        // read.
        waitpid(pid, nullptr, 0);
        auto text = support::read_file(file);
        ASSERT_TRUE(text);
        EXPECT_TRUE(*text == old_text || *text == new_text) << "size " << text->size();
    }
    fs::remove_all(dir);
}

// On a full disk the write fails with the system's text, the old content stays whole and no
// temporary file is left to hold space. Runs in a child with a mount namespace of its own.
TEST(StateFile, FullDiskKeepsTheOldContent)
{
    auto dir = fresh_dir("full");
    // output_of runs the second lambda after the first has mounted a 256 KiB file system on the
    // folder; an empty result is taken below as "no mount possible" and skips the test.
    auto seen = test_child::output_of([&] { return test_child::mount_small_disk(dir.c_str(), "256k"); }, [&] {
        auto file = dir / "window.json";
        std::string seen = support::write_file_atomic(file, "old\n") ? "old written\n" : "old failed\n";
        {
            // Fill what is left.
            std::string block(4096, 'x');
            FILE* filler = std::fopen((dir / "filler").c_str(), "w");
            // Each 4 KiB block is flushed so that running out of space is caught on that block;
            // the loop stops at the first short write or failed flush.
            while (filler && std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
            }
            if (filler)
                std::fclose(filler);
        }
        // 64 KiB of new content cannot fit on the filled disk, so this write must fail.
        auto wrote = support::write_file_atomic(file, std::string(64 * 1024, 'n'));
        seen += wrote ? "new written\n" : "error " + wrote.error() + "\n";
        seen += "content " + support::read_file(file).value_or("unreadable");
        std::vector<std::string> entries;
        for (auto const& e : fs::directory_iterator(dir))
            entries.push_back(e.path().filename().string());
        std::sort(entries.begin(), entries.end());
        for (auto const& e : entries)
            seen += "entry " + e + "\n";
        return seen;
    });
    fs::remove_all(dir);
    if (!seen)
        GTEST_SKIP() << "cannot mount a file system here";
    // The transcript holds the old content still whole and only the filler and the target file in
    // the folder, with no temporary file.
    EXPECT_EQ(*seen, "old written\nerror No space left on device\ncontent old\nentry filler\nentry window.json\n");
}

}
