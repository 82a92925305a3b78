// The share state: which deploy IDs are shared and by which user, kept in
// memory under one mutex and written whole to the state file after every
// change.
#ifndef KORVADEL_SHARE_STORAGE_H_
#define KORVADEL_SHARE_STORAGE_H_

#include <map>
#include <mutex>
#include <string>

#include "absl/status/status.h"

namespace korvadel {

struct ShareState {
  // Deploy ID -> user ID of the user who shared it. Guarded by mu.
  std::map<std::string, std::string> SharedApps;
  // Not reentrant: never call loadState, saveState or setAppShared while
  // holding it.
  std::mutex mu;
};

// The process's one share state. It exists before main and is never replaced.
extern ShareState globalState;

// Reads `path` into state.SharedApps under state.mu. A missing file is no
// error and leaves the set as it was; any other read error is returned
// (naming the file) with the set unchanged; a decoding error is returned as
// DecodeShareState describes.
absl::Status loadState(ShareState& state, const std::string& path);

// Writes the whole of state.SharedApps to `path` under state.mu. The text
// goes to a temporary file in the same directory, which is synced and then
// renamed over `path`, so a crash or a full disk never leaves the file short
// or empty. A new file gets mode 0644 less the umask; an existing file keeps
// its mode and owner. Returns the failing step's error, naming the file.
absl::Status saveState(ShareState& state, const std::string& path);

// Records (shared) or removes (!shared; uid unused) the share of `deployid`
// under state.mu, releases it, and then saves; removing a share that is not
// recorded changes nothing and saves nothing. Returns the save's error; the
// in-memory change stays even when the save fails.
absl::Status setAppShared(ShareState& state, const std::string& path,
                          const std::string& deployid, const std::string& uid,
                          bool shared);

// The same three on globalState and the fixed stateFile.
absl::Status initStorage();
absl::Status loadState();
absl::Status setAppShared(const std::string& deployid, const std::string& uid,
                          bool shared);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_STORAGE_H_
