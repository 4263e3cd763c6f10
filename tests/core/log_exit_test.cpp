// Threads that outlive main (a boot still running at quit) may log while the process exits:
// the process still exits cleanly, writes nowhere else, and every record stays whole.
#include "support/log.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Folder {
    fs::path path;
    Folder()
    {
        std::string pattern = (fs::temp_directory_path() / "quenmark-log-exit-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~Folder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Runs the program in `cwd`; its wait status.
int run_in(fs::path const& cwd, fs::path const& log_file)
{
    std::string file = log_file.string();
    char const* args[] = { CORE_LOG_AFTER_EXIT, file.c_str(), nullptr };
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::execv(args[0], const_cast<char**>(args));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

}

TEST(LogAfterExit, DetachedThreadsLoggingThroughExitLeaveWholeRecordsOnly)
{
    Folder tmp;
    auto cwd = tmp.path / "cwd";
    auto logs = tmp.path / "logs";
    fs::create_directories(cwd);
    fs::create_directories(logs);
    std::regex const record(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[quenmark_lib::startup\]\[INFO\] detached thread [0-3] record \d+ )");
    std::string const padding(4096, 'x');
    // A record may be cut off before its write() starts (the file is then created but empty, or
    // just moved aside), so only the whole campaign must have written something.
    size_t records = 0;
    for (int run = 0; run < 25; ++run) {
        SCOPED_TRACE(run);
        int status = run_in(cwd, logs / "launcher.log");
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(fs::is_empty(cwd)) << "a record went to a file of its own";
        for (auto const& entry : fs::directory_iterator(logs)) {
            std::ifstream in(entry.path());
            std::string line;
            size_t n = 0;
            while (std::getline(in, line)) {
                ++n;
                bool whole = line.ends_with(padding)
                    && std::regex_match(line.substr(0, line.size() - padding.size()), record);
                ASSERT_TRUE(whole) << entry.path() << ":" << n << ": " << line.substr(0, 120);
            }
            records += n;
        }
    }
    EXPECT_GT(records, 0u);
}
