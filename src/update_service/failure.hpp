// A failure of the self-update: its finished text, and the one case a caller acts on besides
// showing the text.
#pragma once

#include <ostream>
#include <string>
#include <utility>

namespace update_service {

struct Failure {
    enum class Kind {
        Other,
        // The launcher's folder is not its own: its package manager updates it, so no later
        // check in this process can do better. The text ends with install::PACKAGE_MANAGED.
        PackageManaged,
    };

    // From a text alone: every failure but the refusal of the folder.
    Failure(std::string text, Kind kind = Kind::Other) : text(std::move(text)), kind(kind) { }

    std::string text;
    Kind kind { Kind::Other };

    friend std::ostream& operator<<(std::ostream& out, Failure const& failure) { return out << failure.text; }
};

}
