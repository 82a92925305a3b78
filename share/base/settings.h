// The service's fixed settings. Nothing here is read from a file, the
// command line or the environment.
#ifndef KORVADEL_SHARE_BASE_SETTINGS_H_
#define KORVADEL_SHARE_BASE_SETTINGS_H_

namespace korvadel {

// The application's persistent data directory on the platform.
inline constexpr char dataDir[] = "/tovapp/var";
inline constexpr char stateFile[] = "/tovapp/var/share_state.json";
inline constexpr char logDir[] = "/tovapp/var/logs";
inline constexpr char logFile[] = "/tovapp/var/logs/korvadel.log";

inline constexpr int listenPort = 8080;
inline constexpr char listenAddress[] = ":8080";

// The user ID of a request that carries no identity header.
inline constexpr char fallbackUID[] = "c";

}  // namespace korvadel

#endif  // KORVADEL_SHARE_BASE_SETTINGS_H_
