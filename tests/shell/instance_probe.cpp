// A launch of a program with the single-instance guard: "probe <identifier> [args...]".
// As the running instance it prints "primary" and reports each hand-over as one line,
// "handover <cwd> <arg> <arg>...", until it is killed. As a second launch it ends inside
// shell::build with status 0.
#include "support/log.hpp"
#include "shell/shell.hpp"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: probe <identifier> [args...]\n");
        return 2;
    }
    // Standard output carries the probe's report alone.
    support::log::configure({ .to_stdout = false });
    shell::Context context;
    context.product_name = "probe";
    context.identifier = argv[1];
    auto builder = shell::Builder {}.single_instance([](shell::App const&, std::vector<std::string> const& args, std::string const& cwd) {
        std::string line = "handover " + cwd;
        for (auto const& arg : args)
            line += " " + arg;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    });
    auto app = shell::build(std::move(builder), std::move(context));
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 2;
    }
    std::printf("primary\n");
    std::fflush(stdout);
    return shell::run(*app, {});
}
