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
  // The last save failed, so the file lags behind SharedApps until a save
  // succeeds. Guarded by mu.
  bool saveFailed = false;
};

// The process's one share state. It exists before main and is never replaced.
extern ShareState globalState;

// Reads `path` into state.SharedApps under state.mu. A missing file is no
// error and leaves the set as it was; any other read error is returned
// (naming the file) with the set unchanged; a decoding error is returned as
// DecodeShareState describes.
absl::Status loadState(ShareState& state, const std::string& path);

// The start-up load: loadState, except that a file that cannot be decoded
// is first renamed to <path>.broken-<YYYYMMDD-HHMMSS> (local time; "-2",
// "-3" and so on appended if that name is taken) in the same folder, so
// that no later save overwrites the records it holds. The rename keeps the
// file's bytes, mode and owner. Returns loadState's error; for a file moved
// aside its message says where it went, or why it could not be moved.
absl::Status initStorage(ShareState& state, const std::string& path);

// Writes the whole of state.SharedApps to `path` under state.mu. The text
// goes to a temporary file in the same directory, which is synced and then
// renamed over `path`, so a crash or a full disk never leaves the file short
// or empty. A new file gets mode 0644 less the umask; an existing file keeps
// its mode and owner. Returns the failing step's error, naming the file,
// and notes in state.saveFailed whether the file now lags behind.
absl::Status saveState(ShareState& state, const std::string& path);

// Saves as saveState does only when the last save failed; otherwise
// touches nothing and returns OK. For the stop, so that a save that failed
// (a full disk) gets one more try before the process ends.
absl::Status retryFailedSave(ShareState& state, const std::string& path);

// Records (shared) or removes (!shared; uid unused) the share of `deployid`
// under state.mu, releases it, and then saves; removing a share that is not
// recorded saves nothing, unless an earlier save failed. Returns the save's
// error; the in-memory change stays even when the save fails, and every save
// writes the whole set, so the next one also retries a failed one.
absl::Status setAppShared(ShareState& state, const std::string& path,
                          const std::string& deployid, const std::string& uid,
                          bool shared);

// The same on globalState and the fixed stateFile.
absl::Status initStorage();
absl::Status loadState();
absl::Status retryFailedSave();
absl::Status setAppShared(const std::string& deployid, const std::string& uid,
                          bool shared);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_STORAGE_H_
