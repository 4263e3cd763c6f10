// The single-instance guard: a Unix-domain socket named by the application identifier in the
// user's runtime folder. The running instance listens on it; a second launch connects, hands
// over its arguments and working folder, and ends. A socket left by a launcher that crashed
// refuses connections; it is detected and replaced.
#pragma once

#include "support/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell::single_instance {

struct Handover {
    std::vector<std::string> args;  // the second launch's whole argument list, program first
    std::string cwd;                // its working folder
    bool operator==(Handover const&) const = default;
};

// The bytes a second launch sends: "QSI1", NUL, the working folder, NUL, then each argument
// followed by NUL.
std::string encode(Handover const& handover);
Result<Handover> decode(std::string_view bytes);

// $XDG_RUNTIME_DIR when it names an absolute folder; else /tmp/runtime-<uid>, created with
// mode 0700 and refused unless it is a folder of ours that nobody else may enter.
Result<std::filesystem::path> runtime_dir();
// "<runtime folder>/<identifier>.sock"
Result<std::filesystem::path> socket_path(std::string_view identifier);

// This process's arguments and working folder, as a second launch hands them over.
Handover own_handover();

// The running instance's listening socket and its listener thread.
struct Guard;

// Called on the listener thread for each second launch.
using OnHandover = std::function<void(Handover)>;

struct HandedOver { };
using Acquired = std::variant<std::shared_ptr<Guard>, HandedOver>;

// Becomes the running instance (a Guard, listening until released), or hands `ours` to the
// running instance (HandedOver: the caller should end with status 0).
Result<Acquired> acquire(std::string_view identifier, Handover const& ours, OnHandover on_handover);

// Stops listening: the socket file is removed (when it is still ours) and the listener thread
// closes the socket. Safe to call twice; the Guard's destruction does it too. Never waits for a
// hand-over callback that is running.
void release(Guard& guard);

std::filesystem::path const& guard_path(Guard const& guard);

}
