// The service's fixed settings, and the one place where its paths under the
// platform's /tovapp are written. Nothing here is read from a file, the
// command line or the environment.
#ifndef KORVADEL_SHARE_BASE_SETTINGS_H_
#define KORVADEL_SHARE_BASE_SETTINGS_H_

namespace korvadel {

// The platform's folder for the application; every path below lies in it.
inline constexpr char platformRoot[] = "/tovapp";

// The application's persistent data directory on the platform, /tovapp/var,
// holds the service's own files.
inline constexpr char dataDir[] = "/tovapp/var";
inline constexpr char stateFile[] = "/tovapp/var/share_state.json";
inline constexpr char logDir[] = "/tovapp/var/logs";
inline constexpr char logFile[] = "/tovapp/var/logs/korvadel.log";
// Where read-only shares are made ready, out of every user's reach.
inline constexpr char stagingDir[] = "/tovapp/var/mount-staging";

// The platform's applications' data directories, one per deploy ID, and its
// users' homes, one per user ID.
inline constexpr char appDataRoot[] = "/tovapp/run/appvar";
inline constexpr char homesRoot[] = "/tovapp/run/home";

inline constexpr int listenPort = 8080;

// The user ID of a request that carries no identity header.
inline constexpr char fallbackUID[] = "c";

}  // namespace korvadel

#endif  // KORVADEL_SHARE_BASE_SETTINGS_H_
