// Logs from detached threads while main returns: the process exits with records still being
// written. Argument: the log file. Each record is longer than a page, so that a write cut off
// by the exit would show as a broken line.
#include "support/log.hpp"

#include <atomic>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    support::log::configure({ .to_stdout = false, .file_path = argv[1], .max_level = support::log::Level::Info });
    constexpr int THREADS = 4;
    static std::atomic<int> started { 0 };
    for (int t = 0; t < THREADS; ++t) {
        std::thread([t] {
            std::string const padding(4096, 'x');
            started.fetch_add(1);
            for (long i = 0;; ++i)
                QLOG(support::log::Level::Info, "quenmark_lib::startup", "detached thread {} record {} {}", t, i, padding);
        }).detach();
    }
    while (started.load() < THREADS)
        std::this_thread::yield();
    return 0;
}
