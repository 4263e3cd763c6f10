/*
 * Keeps the module's shared launcher status and turns it into what pages see. publish raises the
 * sequence number and replaces every field under STATUS's lock, copies the result out, and emits
 * that copy as JSON only after the lock is released. launcher_status hands back a copy taken under
 * the same lock. progress_status maps each bundle_manager progress step to a phase, a message and
 * an optional fraction, with byte counts shown through mebibytes.
 */
#include "startup/startup.hpp"
#include "startup/threads.hpp"

#include <cfenv>
#include <cmath>
#include <fmt/format.h>
#include <type_traits>

namespace startup {

// Allocated and never deleted, so detached threads may still use it while the process exits.
StatusSlot& STATUS = *new StatusSlot;

std::string_view phase_name(Phase phase)
{
    switch (phase) {
    case Phase::Checking: return "checking";
    case Phase::Downloading: return "downloading";
    case Phase::Installing: return "installing";
    case Phase::Starting: return "starting";
    case Phase::Ready: return "ready";
    case Phase::Error: return "error";
    }
    // Reached only for a value outside the listed enumerators; it then reads as "checking".
    return "checking";
}

namespace {

// Shared by both JSON forms; with nlohmann::ordered_json the keys keep this insertion order, which
// to_json_text's compact text depends on.
template<typename Json>
Json status_json(LauncherStatus const& status)
{
    Json j = Json::object();
    j["seq"] = status.seq;
    j["phase"] = std::string(phase_name(status.phase));
    j["message"] = status.message;
    j["progress"] = status.progress ? Json(*status.progress) : Json(nullptr);
    j["detail"] = status.detail ? Json(*status.detail) : Json(nullptr);
    return j;
}

}

shell::Json to_json(LauncherStatus const& status)
{
    return status_json<shell::Json>(status);
}

std::string to_json_text(LauncherStatus const& status)
{
    return status_json<nlohmann::ordered_json>(status).dump();
}

void publish(shell::App const& app, Phase phase, std::string message, std::optional<double> progress,
             std::optional<std::string> detail)
{
    LauncherStatus copy;
    {
        std::lock_guard lock(STATUS.mutex);
        auto& s = STATUS.status;
        // Goes up by one on every publish, so each published status carries a number above the one
        // before it.
        ++s.seq;
        s.phase = phase;
        s.message = std::move(message);
        s.progress = progress;
        s.detail = std::move(detail);
        copy = s;
    }
    // Outside the lock: emitting never waits for the main thread, but it need not hold up
    // another publisher either.
    (void)app.emit(STATUS_EVENT, to_json(copy));
}

LauncherStatus launcher_status()
{
    std::lock_guard lock(STATUS.mutex);
    return STATUS.status;
}

// Example: 5242880 bytes is exactly 5.0 MiB and gives "5"; 2621440 bytes is 2.5 MiB, a tie, and
// rounds to the even "2".
std::string mebibytes(std::uint64_t bytes)
{
    // Exact for every count below 2^53 bytes; nearbyint rounds a tie to the even neighbour
    // under the default rounding mode, which the launcher never changes.
    double value = std::nearbyint(static_cast<double>(bytes) * 0x1p-20);
    return fmt::format("{}", static_cast<std::uint64_t>(value));
}

StatusLine progress_status(bundle_manager::Progress const& progress)
{
    namespace p = bundle_manager::progress;
    return std::visit(
        [](auto const& step) -> StatusLine {
            using T = std::decay_t<decltype(step)>;
            if constexpr (std::is_same_v<T, p::Checking>) {
                return { Phase::Checking, "Checking for updates\u2026", std::nullopt };
            } else if constexpr (std::is_same_v<T, p::Downloading>) {
                std::string received = mebibytes(step.received);
                // No total is known, so only the received amount shows and no fraction is given.
                if (!step.total)
                    return { Phase::Downloading, fmt::format("Downloading Quenmark engine\u2026 {} MB", received), std::nullopt };
                std::string message = fmt::format("Downloading Quenmark engine\u2026 {} / {} MB", received, mebibytes(*step.total));
                // A zero total would divide by zero, so the message keeps its counts but carries
                // no fraction.
                if (*step.total == 0)
                    return { Phase::Downloading, std::move(message), std::nullopt };
                double fraction = static_cast<double>(step.received) / static_cast<double>(*step.total);
                // Capped at 1.0 for when more bytes arrive than the total announced; 3 MiB of 4
                // MiB gives 0.75.
                return { Phase::Downloading, std::move(message), std::min(fraction, 1.0) };
            } else if constexpr (std::is_same_v<T, p::Preparing>) {
                return { Phase::Installing, fmt::format("Preparing Quenmark {}\u2026", step.version), std::nullopt };
            } else {
                // Every step not matched above lands here, shown as the install step.
                return { Phase::Installing, "Verifying and installing\u2026", std::nullopt };
            }
        },
        progress);
}

}
