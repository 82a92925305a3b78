// The share state: which deploy IDs are shared, by which user, and which of
// those shares are read-only, kept in memory under one mutex and written
// whole to the state file and the modes file beside it after every change.
#ifndef KORVADEL_SHARE_STORAGE_H_
#define KORVADEL_SHARE_STORAGE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "share/base/service_limits.h"

namespace korvadel {

struct ShareState {
  // Not reentrant: never call an operation of this file while holding it.
  // Only the operations of this file touch the fields below.
  absl::Mutex mu;
  // Deploy ID -> user ID of the user who shared it.
  std::map<std::string, std::string> SharedApps ABSL_GUARDED_BY(mu);
  // The deploy IDs of the recorded shares that are read-only; every other
  // share is writable. Holds only keys of SharedApps.
  std::set<std::string> ReadOnlyApps ABSL_GUARDED_BY(mu);
  // The last save failed, so a file lags behind SharedApps or ReadOnlyApps
  // until a save succeeds.
  bool saveFailed ABSL_GUARDED_BY(mu) = false;
  // The modes file's text as last read or written, so that a save leaves
  // it alone when the modes have not changed; nullopt when not known.
  std::optional<std::string> modesOnDisk ABSL_GUARDED_BY(mu);
  // OK, or why no save may write: a file that exists could not be read at
  // load (or a broken one could not be moved aside), so the records it
  // holds are known to that file alone and a save would replace them. Set
  // only by a load; a restart that reads the file clears it.
  absl::Status saveBlocked ABSL_GUARDED_BY(mu);
  // The recorded shares made read-only because the modes file could not be
  // read or decoded, so that their real modes are unknown. A share leaves
  // it once its mode is set again or it is unshared.
  std::set<std::string> modesLost ABSL_GUARDED_BY(mu);
  // The most either file may hold, as a save writes it, and so the room
  // each file's reserve keeps. Set before the first operation (tests make
  // it small); never changed afterwards.
  uint64_t maxFileBytes = maxShareFileBytes;
  // Both files' reserves are known to be whole.
  bool reserveReady ABSL_GUARDED_BY(mu) = false;
  // Why the reserves are not whole, as last logged: the save that used one
  // up, or why one could not be made. OK while they are, or before a try.
  absl::Status reserveFault ABSL_GUARDED_BY(mu);
  // A change that took access away was saved into a reserve, the disk
  // being full, and since then no save has written without one, nor has
  // refreshReserves found room on the disk again.
  bool reserveUsed ABSL_GUARDED_BY(mu) = false;
};

// A copy of the recorded shares and their modes, taken at one moment.
struct SharedAppsCopy {
  std::map<std::string, std::string> SharedApps;
  std::set<std::string> ReadOnlyApps;
};

// What the list page of one user says about the share state.
struct ShareStateNotices {
  // The last save failed: the files lag behind, and the changes since the
  // last good save will not survive a restart.
  bool SaveFailed = false;
  // A share of the user's is read-only only because the modes were lost.
  bool ModesLost = false;
  // The disk was full, and a change that took access away was saved in
  // the room kept for it.
  bool ReserveUsed = false;
};

// The process's one share state. It exists before main and is never replaced.
extern ShareState globalState;

// The reserve of the file `path` (state or modes file): "<path>.reserve",
// room allocated ahead (reserve_file.h) of state.maxFileBytes, which a
// save that takes access away writes into when the disk is full. Made at
// start and again after each use, from what the used one frees; while saves
// are blocked there is none, since nothing is saved.
std::string reservePathFor(const std::string& path);

// The modes file of the state file `path`: "share_modes.json" in the same
// folder. It maps each read-only share's deploy ID to "ro"
// (encodeShareModes); the state file itself keeps the format that builds
// without modes read.
std::string modesPathFor(const std::string& path);

// Reads `path` into state.SharedApps and its modes file into
// state.ReadOnlyApps under state.mu, and then drops every mode whose share
// is not recorded. A missing file is no error and leaves its set as it was;
// any other read error is returned (naming the file) with that set
// unchanged and every later save refused (state.saveBlocked), so that the
// records the file holds are never written over; a decoding error is
// returned as decodeShareState and decodeShareModes describe. A modes file
// that cannot be read or decoded fails closed: every recorded share becomes
// read-only (state.modesLost names them), since which of them were is
// unknown. Of two errors both messages are returned, the state file's
// first.
absl::Status loadState(ShareState& state, const std::string& path) ABSL_LOCKS_EXCLUDED(state.mu);

// The start-up load: loadState, except that a file that cannot be decoded
// is first kept as <file>.broken-<YYYYMMDD-HHMMSS> (local time; "-2", "-3"
// and so on appended if that name is taken) in the same folder, so that no
// later save overwrites the records it holds, with its bytes, mode and
// owner: the state file is renamed there; the modes file is linked (or
// copied) there and stays in place until a complete file with every share
// read-only is renamed over it at once, so that a restart, even after that
// write failed on a full disk, still finds every share read-only. A broken
// file that cannot be kept aside blocks saves as an unreadable one does,
// and so does a broken modes file beside an unreadable state file, which
// stays where it is. When the state file is moved aside, a copy of its
// modes file is kept beside it (its message says where), so that the two
// can be put back together, and the shares that did load come back
// read-only as for a broken modes file; the shares that loaded are then
// saved at once with their modes, so that the next start finds what this
// one showed. Then makes the reserves. Returns loadState's error; for a
// file kept aside its message says where, or why it could not be kept, and
// it ends with a failed save's error (state.saveFailed is set then).
absl::Status initStorage(ShareState& state, const std::string& path) ABSL_LOCKS_EXCLUDED(state.mu);

// Writes the whole of state.SharedApps to `path` and then, when the modes
// differ from what that file last held, state.ReadOnlyApps to its modes
// file, under state.mu. The state file goes first: a crash in between can
// leave a mode with no share, which the next load drops, but never a share
// that loses its mode. Each text goes to a temporary file in the same
// directory, which is synced and then renamed over the file, so a crash or
// a full disk never leaves a file short or empty. A new file gets mode 0644
// less the umask; an existing file keeps its mode and owner. Returns the
// failing step's error, naming the file, and notes in state.saveFailed
// whether a file now lags behind; while state.saveBlocked is set, writes
// nothing and returns it. Every save (and refreshReserves) makes the
// reserves again when they are not whole, logging when that fails for a
// new reason and when it succeeds after a failure; only a save that takes
// access away (changeShareRecord) writes into them.
absl::Status saveState(ShareState& state, const std::string& path) ABSL_LOCKS_EXCLUDED(state.mu);

// Saves as saveState does only when the last save failed; otherwise
// touches nothing and returns OK (as while saves are blocked, when no
// change can have been made). For the stop, so that a save that failed
// (a full disk) gets one more try before the process ends.
absl::Status retryFailedSave(ShareState& state, const std::string& path)
    ABSL_LOCKS_EXCLUDED(state.mu);

// Returns state.saveBlocked: OK when a change can be saved, otherwise
// FailedPrecondition naming the file that could not be read and why. For
// the share actions, which check it before they mount anything that could
// not be recorded. Takes state.mu.
absl::Status checkSaveAllowed(ShareState& state) ABSL_LOCKS_EXCLUDED(state.mu);

// Records (shared) or removes (!shared; uid unused) the share of `deployid`
// and saves, under state.mu, so that the save writes the set with this
// change; removing a share also drops its mode, and recording one again
// keeps it. A change that changes
// nothing (removing a share that is not recorded, recording one again for
// the same user) saves nothing, unless an earlier save failed. Returns the
// save's error; the in-memory change stays even when the save fails, and
// every save writes the whole set, so the next one also retries a failed
// one. Changes nothing and returns an error when it cannot record at all:
// state.saveBlocked while saves are blocked, and FailedPrecondition when
// the files, with every share read-only, would pass state.maxFileBytes.
absl::Status setAppShared(ShareState& state, const std::string& path, const std::string& deployid,
                          const std::string& uid, bool shared) ABSL_LOCKS_EXCLUDED(state.mu);

// Records the share of `deployid` as read-only or writable under state.mu
// and saves: the modes file only, or both files when an earlier save
// failed. Errors: state.saveBlocked while saves are blocked, and
// FailedPrecondition when no share of `deployid` is recorded (nothing
// changes either way); otherwise the save's error, the in-memory change
// staying as for setAppShared.
absl::Status setShareReadOnly(ShareState& state, const std::string& path,
                              const std::string& deployid, bool readOnly)
    ABSL_LOCKS_EXCLUDED(state.mu);

// The record of one deploy ID: who shared it, and in which mode.
struct ShareRecord {
  std::optional<std::string> Owner;  // nullopt: nobody has shared it
  bool ReadOnly = false;             // false when not shared
  bool ModesLost = false;            // read-only only because the modes were lost
  friend bool operator==(const ShareRecord&, const ShareRecord&) = default;
};

// For a change that takes access away (an unshare, making a share
// read-only), which is recorded before it is made, so that neither a kill
// nor a full disk ever brings back what a user took away. Under state.mu,
// lets `change` edit the record of `deployid` (an Owner of nullopt removes
// the share with its mode), saves as saveState does, and returns the record
// as it was before. A change that changes nothing saves nothing. Errors:
// state.saveBlocked while saves are blocked, or the save's error, after the
// record in memory is put back as it was, so that nothing has changed (the
// files may then hold the change already: state.saveFailed says that they
// differ from memory). `change` must neither block nor call an operation of
// this file.
absl::StatusOr<ShareRecord> changeShareRecord(ShareState& state, const std::string& path,
                                              const std::string& deployid,
                                              absl::FunctionRef<void(ShareRecord&)> change)
    ABSL_LOCKS_EXCLUDED(state.mu);

// Puts the record of `deployid` back to `record` (what changeShareRecord
// returned) and saves, when the change it recorded could not be made. The
// record in memory is `record` afterwards, also when the save fails; then
// the files keep the change, which took access away, until a save
// succeeds. Returns state.saveBlocked or the save's error.
absl::Status putBackShareRecord(ShareState& state, const std::string& path,
                                const std::string& deployid, const ShareRecord& record)
    ABSL_LOCKS_EXCLUDED(state.mu);

// The record of `deployid` as it stands. Takes state.mu.
ShareRecord shareRecordOf(ShareState& state, const std::string& deployid)
    ABSL_LOCKS_EXCLUDED(state.mu);

// The notices of the list page of user `uid`. Takes state.mu.
ShareStateNotices shareStateNoticesFor(ShareState& state, const std::string& uid)
    ABSL_LOCKS_EXCLUDED(state.mu);

// For the list page, before its notices: makes the reserves of the state
// file `path` again when they are not whole, and drops the notice of a
// used reserve once they are and the disk has room for a file beside them.
// Takes state.mu.
void refreshReserves(ShareState& state, const std::string& path) ABSL_LOCKS_EXCLUDED(state.mu);

// True when the share of `deployid` is recorded and read-only. Takes
// state.mu.
bool isShareReadOnly(ShareState& state, const std::string& deployid) ABSL_LOCKS_EXCLUDED(state.mu);

// The user who shared `deployid`; nullopt when nobody has. Takes state.mu.
std::optional<std::string> shareOwner(ShareState& state, const std::string& deployid)
    ABSL_LOCKS_EXCLUDED(state.mu);

// True when any share is recorded. Takes state.mu.
bool anyShared(ShareState& state) ABSL_LOCKS_EXCLUDED(state.mu);

// Copies the recorded shares and their modes under state.mu, so that the
// caller can run commands for them without holding it.
SharedAppsCopy copySharedApps(ShareState& state) ABSL_LOCKS_EXCLUDED(state.mu);

// Calls `read` with state.SharedApps and state.ReadOnlyApps under state.mu,
// so that everything it builds sees one set of shares. `read` must neither
// block nor call an operation of this file.
void readSharedApps(ShareState& state,
                    absl::FunctionRef<void(const std::map<std::string, std::string>& sharedApps,
                                           const std::set<std::string>& readOnlyApps)>
                        read) ABSL_LOCKS_EXCLUDED(state.mu);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_STORAGE_H_
