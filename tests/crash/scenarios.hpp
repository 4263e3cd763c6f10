// The operations the crash harness interrupts, each with the folder it starts from and what the
// disk must show after a kill and after the next, uninterrupted run.
#pragma once

#include "support/result.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace crash_test {

namespace fs = std::filesystem;

// One scenario's folder: the application data folder and the launcher install folder below it.
struct Context {
    fs::path dir;
    fs::path data;     // dir/data
    fs::path install;  // dir/app/Quenmark
    static Context at(fs::path const& dir);
};

using Findings = std::vector<std::string>;

struct Scenario {
    std::string name;
    bool engines { false };  // starts engine servers on the engine port
    // Lays out the starting state (in the harness, never interrupted).
    std::function<void(Context const&)> prepare;
    // The operation, in the child. Calls start_operation() right before the part that is
    // interrupted; the error text ends the child with status 1.
    std::function<Result<void>(Context const&)> run;
    // What the disk must show after a kill at any point.
    std::function<void(Context const&, Findings&)> check_crashed;
    // What the disk must show once the operation has run to its end.
    std::function<void(Context const&, Findings&)> check_done;
    // The state the disk is in, in a few words, for a failure report.
    std::function<std::string(Context const&)> describe;
};

std::vector<Scenario> const& scenarios();
Scenario const* find_scenario(std::string_view name);

// Points the launcher's modules at the context's folders, with the distribution server
// unreachable (the network is off for every start the harness makes).
void use_context(Context const& ctx);

// The child's side: sets up, runs the scenario's operation and exits.
int run_in_child(Scenario const& scenario, fs::path const& dir);

// Tells the harness that the operation starts, and arms the shim's counting.
void start_operation();
// Tells the harness that the operation has ended, and stops the counting (what follows is the
// child's own tidying up).
void end_operation();

}
