// Who this agent is: fixed before any option is registered and copied into
// the option registry.
#pragma once

#include <string>
#include <string_view>

namespace twa::app {

inline constexpr std::string_view kAgentName = "de-ravaz-uziva";
inline constexpr std::string_view kVersion = "1.9.183";
inline constexpr std::string_view kDefaultConfigFiles =
    "/etc/tarnwell/de-ravaz-uziva.conf,/etc/tarnwell/global.conf";
inline constexpr std::string_view kEnvPrefix = "TW";
// The first line of the usage listing ("de-ravaz-uziva is ...") and of the
// manual page.
inline constexpr std::string_view kSynopsis =
    "a passive Redis query-monitoring agent: it captures the traffic of Redis servers and "
    "reports, second by second, each command's rate and response time";

// One line fixed at build time: build date and time, tool chain, target
// platform and source commit ("unknown" outside a git checkout).
std::string BuildVersion();

// The usage terms of the program and of the software included in it.
std::string_view LicenseText();

}  // namespace twa::app
