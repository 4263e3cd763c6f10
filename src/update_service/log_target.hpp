// The update service logs under its own target, apart from the launcher's modules.
#pragma once

namespace update_service {
inline constexpr char LOG_TARGET[] = "quenmark_update_service";
}
