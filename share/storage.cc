#include "share/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "share/base/errors.h"
#include "share/base/file_io.h"
#include "share/base/local_time.h"
#include "share/base/path_name.h"
#include "share/base/reserve_file.h"
#include "share/base/unique_fd.h"
#include "share/log/log.h"
#include "share/state/state_codec.h"

namespace korvadel {

ShareState globalState;

namespace {

// Replaces `path` with `text` by way of a temporary file beside it.
absl::Status replaceFile(const std::string& path, const std::string& text) {
  struct stat old;
  bool exists = ::stat(path.c_str(), &old) == 0;

  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // a leftover from a crash
  UniqueFd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) return absl::ErrnoToStatus(errno, "open " + tmp);
  absl::Status status;
  {
    const int fd = file.get();
    status = writeAll(fd, text, tmp);
    if (status.ok() && exists &&
        (::fchown(fd, old.st_uid, old.st_gid) != 0 || ::fchmod(fd, old.st_mode & 07777) != 0)) {
      status = absl::ErrnoToStatus(errno, "keep mode and owner of " + path);
    }
    if (status.ok() && ::fsync(fd) != 0) status = absl::ErrnoToStatus(errno, "sync " + tmp);
    file.reset();
  }
  if (status.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    status = absl::ErrnoToStatus(errno, "rename " + tmp + " to " + path);
  }
  if (!status.ok()) {
    ::unlink(tmp.c_str());
    return status;
  }
  // The rename is durable only once the directory itself is synced.
  return syncFolderOf(path);
}

std::string brokenFileName(const std::string& path) {
  return path + ".broken-" + formatLocalTime(time(nullptr), "%Y%m%d-%H%M%S");
}

// Puts a file under `to`, or `to` with "-2", "-3", ... when that is taken,
// by `place`, which answers AlreadyExists for a name that is taken: an
// earlier broken file is never replaced. Returns the name used.
absl::StatusOr<std::string> underFreeName(
    const std::string& to, absl::FunctionRef<absl::Status(const std::string& name)> place) {
  for (int n = 1; n <= 100; ++n) {
    const std::string name = n == 1 ? to : to + "-" + std::to_string(n);
    absl::Status placed = place(name);
    if (placed.ok()) return name;
    if (!absl::IsAlreadyExists(placed)) return placed;
  }
  return absl::AlreadyExistsError("every name like " + to + " is taken");
}

// Renames `path` to `to` or a free name like it (underFreeName).
absl::StatusOr<std::string> moveAside(const std::string& path, const std::string& to) {
  return underFreeName(to, [&](const std::string& name) {
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      return absl::OkStatus();
    }
    // A file system without RENAME_NOREPLACE: a hard link refuses a taken
    // name just the same.
    if (errno == EINVAL && ::link(path.c_str(), name.c_str()) == 0) {
      ::unlink(path.c_str());
      return absl::OkStatus();
    }
    return absl::ErrnoToStatus(errno, "rename " + path + " to " + name);
  });
}

// Writes `text` to the new file `name`, synced: a copy of a file, for a
// file system without hard links.
absl::Status copyTo(const std::string& text, const std::string& name) {
  UniqueFd file(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) return absl::ErrnoToStatus(errno, "create " + name);
  absl::Status status = writeAll(file.get(), text, name);
  if (status.ok() && ::fsync(file.get()) != 0) status = absl::ErrnoToStatus(errno, "sync " + name);
  if (!status.ok()) ::unlink(name.c_str());
  return status;
}

// Keeps the file `path`, whose content is `text`, also under `to` or a
// free name like it (underFreeName), by a hard link or else a copy, and
// leaves `path` where it is: it goes only when a complete file is renamed
// over it, so that a failure on the way (a full disk) leaves it in place
// for the next start to find again. Returns the name used.
absl::StatusOr<std::string> keepCopyAside(const std::string& path, const std::string& text,
                                          const std::string& to) {
  return underFreeName(to, [&](const std::string& name) {
    if (::link(path.c_str(), name.c_str()) == 0) return absl::OkStatus();
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV && errno != EMLINK) {
      return absl::ErrnoToStatus(errno, "link " + path + " to " + name);
    }
    return copyTo(text, name);
  });
}

// What a save is for: only one that takes access away may write into the
// reserves, so that the room they keep is there for it alone.
enum class SaveFor { change, revoke };

// One save, from its first file to its end (endSaveLocked).
struct SaveRun {
  SaveFor purpose = SaveFor::change;
  bool usedReserve = false;
};

// Makes both reserves whole unless they are known to be, and logs when
// that fails for a new reason or succeeds after a failure. Nothing is
// saved while saves are blocked, so no reserve is made then.
void makeReservesLocked(ShareState& state, const std::string& path,
                        ReserveFill fill = ReserveFill::wholeOnly)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(state.mu) {
  if (state.reserveReady || !state.saveBlocked.ok()) return;
  const std::string reserves[] = {reservePathFor(path), reservePathFor(modesPathFor(path))};
  absl::Status made;
  for (const std::string& reserve : reserves) {
    absl::Status one = makeReserve(reserve, state.maxFileBytes, fill);
    if (made.ok()) made = one;
  }
  if (made.ok()) {
    if (!state.reserveFault.ok()) {
      KLOG("Made the save reserves %s and %s again", reserves[0], reserves[1]);
    }
    state.reserveReady = true;
    state.reserveFault = absl::OkStatus();
    return;
  }
  if (made.message() != state.reserveFault.message()) {
    KLOG(
        "Warning: Failed to make a save reserve: %s; until it is whole, a change that takes "
        "access away may not be saved on a full disk",
        made.message());
  }
  state.reserveFault = made;
}

// Replaces `file`, the state file `path` or its modes file, with `text`.
// A save that takes access away writes into the file's reserve when the
// disk has no room, and at once makes the reserves again from what that
// freed, before anyone else can take it.
absl::Status replaceLocked(ShareState& state, const std::string& path, const std::string& file,
                           const std::string& text, SaveRun& run)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(state.mu) {
  absl::Status saved = replaceFile(file, text);
  if (saved.ok() || run.purpose != SaveFor::revoke || !absl::IsResourceExhausted(saved)) {
    return saved;
  }
  absl::Status fromReserve = replaceFromReserve(reservePathFor(file), file, text);
  if (!fromReserve.ok()) {
    return rewordError(
        saved,
        absl::StrCat(saved.message(), "; nor could its reserve take it: ", fromReserve.message()));
  }
  KLOG("Saved %s from its reserve, the disk being full: %s", file, saved.message());
  run.usedReserve = true;
  state.reserveReady = false;
  state.reserveFault = saved;
  makeReservesLocked(state, path, ReserveFill::asMuchAsThereIs);
  return absl::OkStatus();
}

// The end of every save: the notice of a used reserve stays until a save
// needs none, and reserves that are not whole are made again.
absl::Status endSaveLocked(ShareState& state, const std::string& path, const SaveRun& run,
                           absl::Status saved) ABSL_EXCLUSIVE_LOCKS_REQUIRED(state.mu) {
  if (run.usedReserve) {
    state.reserveUsed = true;
  } else if (saved.ok()) {
    state.reserveUsed = false;
  }
  makeReservesLocked(state, path);
  return saved;
}

// Writes the modes file unless it already holds the modes.
absl::Status saveModesLocked(ShareState& state, const std::string& path, SaveRun& run)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(state.mu) {
  std::string text = encodeShareModes(state.ReadOnlyApps);
  if (state.modesOnDisk == text) return absl::OkStatus();
  state.modesOnDisk.reset();
  absl::Status saved = replaceLocked(state, path, modesPathFor(path), text, run);
  if (saved.ok()) state.modesOnDisk = std::move(text);
  return saved;
}

// The state file first: see saveState. A blocked save writes nothing and
// leaves saveFailed as it was: no file has fallen behind, because no change
// was made.
// `replacedAny`, when given, tells whether a file was replaced, also when
// the save failed after that.
// `stateText`, when given, is the state file's text, encoded already.
absl::Status saveLocked(ShareState& state, const std::string& path,
                        SaveFor purpose = SaveFor::change, bool* replacedAny = nullptr,
                        const std::string* stateText = nullptr)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(state.mu) {
  if (!state.saveBlocked.ok()) return state.saveBlocked;
  SaveRun run{purpose};
  absl::Status saved = replaceLocked(
      state, path, path, stateText ? *stateText : encodeShareState(state.SharedApps), run);
  if (replacedAny != nullptr) *replacedAny = saved.ok();
  if (saved.ok()) saved = saveModesLocked(state, path, run);
  state.saveFailed = !saved.ok();
  return endSaveLocked(state, path, run, saved);
}

// Saves the modes file alone, when only modes have changed and the state
// file does not lag.
absl::Status saveModesOnlyLocked(ShareState& state, const std::string& path)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(state.mu) {
  SaveRun run;
  absl::Status saved = saveModesLocked(state, path, run);
  state.saveFailed = !saved.ok();
  return endSaveLocked(state, path, run, saved);
}

// A mode is only ever a recorded share's: one left by an unshare whose
// modes file was not written, or by a state file that did not load, is
// ignored, and the next save drops it from the file.
void dropOrphanModes(ShareState& state) ABSL_EXCLUSIVE_LOCKS_REQUIRED(state.mu) {
  for (auto mode = state.ReadOnlyApps.begin(); mode != state.ReadOnlyApps.end();) {
    mode = state.SharedApps.contains(*mode) ? std::next(mode) : state.ReadOnlyApps.erase(mode);
  }
}

// What reading one of the two files came to.
enum class Outcome {
  loaded,       // read and decoded
  missing,      // not there: no records
  undecodable,  // read, not decoded, and no longer in the way of a save
  unreadable,   // there but not read, or broken and still in its place
};

struct FileLoad {
  Outcome outcome = Outcome::missing;
  absl::Status status;              // OK for kLoaded and kMissing
  std::optional<std::string> text;  // the text, for kLoaded
};

// What becomes of a file that cannot be decoded.
enum class Keep {
  inPlace,    // left for the next save to replace (a load after start-up)
  moveAside,  // renamed out of the way, so that no save writes over it
  copyAside,  // kept under another name as well, and replaced only whole
};

// Reads one of the two files and decodes it into `out` with `decode`, and
// keeps a file that cannot be decoded as `keep` says.
template <typename Decode, typename Out>
FileLoad loadFile(const std::string& path, Keep keep, Decode decode, Out& out) {
  absl::StatusOr<std::string> text = readWholeFile(path);
  if (absl::IsNotFound(text.status())) return {};
  if (!text.ok()) return {Outcome::unreadable, text.status(), std::nullopt};
  absl::Status decoded = decode(*text, out);
  if (decoded.ok()) return {Outcome::loaded, decoded, std::move(text).value()};
  if (keep == Keep::inPlace) return {Outcome::undecodable, decoded, std::nullopt};
  absl::StatusOr<std::string> kept = keep == Keep::moveAside
                                         ? moveAside(path, brokenFileName(path))
                                         : keepCopyAside(path, *text, brokenFileName(path));
  if (!kept.ok()) {
    return {
        Outcome::unreadable,
        rewordError(decoded, absl::StrCat(path, ": ", decoded.message(),
                                          "; could not keep it aside: ", kept.status().message())),
        std::nullopt};
  }
  return {Outcome::undecodable,
          rewordError(decoded, absl::StrCat(path, ": ", decoded.message(), "; kept it as ", *kept)),
          std::nullopt};
}

// `status` with `more` after it, or whichever of them is an error.
absl::Status joined(const absl::Status& status, const absl::Status& more) {
  if (status.ok()) return more;
  if (more.ok()) return status;
  return rewordError(status, absl::StrCat(status.message(), "; ", more.message()));
}

// Marks a file that exists but did not load: no save may write over it.
absl::Status blockSaves(ShareState& state, const absl::Status& cause)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(state.mu) {
  absl::Status blocked(
      absl::StatusCode::kFailedPrecondition,
      absl::StrCat(cause.message(), "; no change is saved until a restart reads it"));
  if (state.saveBlocked.ok()) state.saveBlocked = blocked;
  return blocked;
}

// Held under mu, so no save can run before a broken file is out of the way.
absl::Status loadLocked(ShareState& state, const std::string& path, bool keepAside)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(state.mu) {
  FileLoad shares = loadFile(
      path, keepAside ? Keep::moveAside : Keep::inPlace,
      [](const std::string& text, auto& shares) { return decodeShareState(text, shares); },
      state.SharedApps);
  // Beside a state file that could not be read, a broken modes file stays
  // where it is: nothing is saved anyway, and moved aside it would let the
  // shares come back writable once the state file reads again.
  const bool stateUnreadable = shares.outcome == Outcome::unreadable;
  const bool keepModesAside = keepAside && !stateUnreadable;
  const std::string modesPath = modesPathFor(path);
  // The modes file belongs with the state file it was written beside: when
  // that one is kept aside, so is a copy of it, so that the two can be put
  // back together; a save would otherwise drop the modes of every share the
  // state file held. The shares that did load lose their modes with it.
  bool modesKeptWithState = false;
  struct stat modesFile;
  if (keepAside && shares.outcome == Outcome::undecodable &&
      ::lstat(modesPath.c_str(), &modesFile) == 0) {
    absl::StatusOr<std::string> text = readWholeFile(modesPath);
    absl::StatusOr<std::string> kept =
        text.ok() ? keepCopyAside(modesPath, *text, brokenFileName(modesPath)) : text.status();
    if (kept.ok()) {
      modesKeptWithState = true;
      shares.status = rewordError(
          shares.status,
          absl::StrCat(shares.status.message(), "; kept the modes file beside it as ", *kept));
    } else {
      shares.status = blockSaves(
          state, rewordError(shares.status,
                             absl::StrCat(shares.status.message(),
                                          "; could not keep the modes file beside it aside: ",
                                          kept.status().message())));
    }
  }
  // A modes file is never moved away, only copied: until the all-read-only
  // file below replaces it whole, a start must still find it broken.
  FileLoad modes = loadFile(
      modesPath, keepModesAside && !modesKeptWithState ? Keep::copyAside : Keep::inPlace,
      [](const std::string& text, auto& modes) { return decodeShareModes(text, modes); },
      state.ReadOnlyApps);
  if (modes.outcome == Outcome::undecodable && (!keepModesAside || modesKeptWithState)) {
    modes.status = prefixError(modes.status, modesPath);
  }
  if (modes.outcome == Outcome::undecodable && stateUnreadable) {
    modes.outcome = Outcome::unreadable;
  }
  // A missing file holds no modes, so a service without read-only shares
  // never writes one.
  if (modes.status.ok()) state.modesOnDisk = modes.text.value_or(encodeShareModes({}));
  dropOrphanModes(state);

  if (stateUnreadable) shares.status = blockSaves(state, shares.status);
  if (modes.outcome == Outcome::unreadable) modes.status = blockSaves(state, modes.status);
  if (modes.outcome == Outcome::undecodable || modes.outcome == Outcome::unreadable ||
      modesKeptWithState) {
    // Which shares were read-only is unknown, so every one is: a share
    // wrongly read-only is one button away from writable, while one wrongly
    // writable may already have been written to.
    for (const auto& [deployid, uid] : state.SharedApps) {
      state.ReadOnlyApps.insert(deployid);
      state.modesLost.insert(deployid);
    }
  }
  // What loaded is saved at once: a state file kept aside is no longer in
  // its place, so the next start would otherwise find none of the shares
  // this one restores; a broken modes file is replaced by one with every
  // share read-only.
  const bool saveShares = keepAside && shares.outcome == Outcome::undecodable &&
                          !state.SharedApps.empty() && state.saveBlocked.ok();
  const bool saveModes = keepAside && (modes.outcome == Outcome::undecodable || modesKeptWithState);
  if (saveShares || saveModes) {
    absl::Status saved = saveShares ? saveLocked(state, path) : saveModesOnlyLocked(state, path);
    modes.status = joined(modes.status, saved);
  }
  return joined(shares.status, modes.status);
}

}  // namespace

std::string modesPathFor(const std::string& path) { return dirName(path) + "/share_modes.json"; }

std::string reservePathFor(const std::string& path) { return path + ".reserve"; }

absl::Status loadState(ShareState& state, const std::string& path) {
  absl::MutexLock lock(&state.mu);
  return loadLocked(state, path, /*keepAside=*/false);
}

absl::Status initStorage(ShareState& state, const std::string& path) {
  absl::MutexLock lock(&state.mu);
  absl::Status loaded = loadLocked(state, path, /*keepAside=*/true);
  makeReservesLocked(state, path);
  return loaded;
}

absl::Status saveState(ShareState& state, const std::string& path) {
  absl::MutexLock lock(&state.mu);
  return saveLocked(state, path);
}

absl::Status retryFailedSave(ShareState& state, const std::string& path) {
  absl::MutexLock lock(&state.mu);
  if (!state.saveFailed) return absl::OkStatus();
  return saveLocked(state, path);
}

absl::Status checkSaveAllowed(ShareState& state) {
  absl::MutexLock lock(&state.mu);
  return state.saveBlocked;
}

namespace {

// Whether both files fit state.maxFileBytes, and so their reserves, with
// the state file's text `stateText`, also once every share is read-only,
// as changes that take access away, each saved into a reserve on a full
// disk, can make them. A share's line in the modes file is at most a byte
// longer than in the state file ("ro" for a user ID of at least one
// byte), so the state file's length with a byte a share bounds both,
// without encoding the modes as well.
bool fitsLocked(const ShareState& state, const std::string& stateText)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(state.mu) {
  return stateText.size() + state.SharedApps.size() <= state.maxFileBytes;
}

}  // namespace

absl::Status setAppShared(ShareState& state, const std::string& path, const std::string& deployid,
                          const std::string& uid, bool shared) {
  // Held through the save, which writes the set with this change.
  absl::MutexLock lock(&state.mu);
  if (!state.saveBlocked.ok()) return state.saveBlocked;
  // A change that changes nothing is not saved: each save costs two
  // syncs under mu, so a loop of such requests would otherwise stall
  // every page. A failed save is retried all the same.
  bool changed;
  std::optional<std::string> text;
  if (shared) {
    auto [share, added] = state.SharedApps.try_emplace(deployid, uid);
    const std::string before = share->second;
    changed = added || before != uid;
    share->second = uid;
    if (changed) {
      text = encodeShareState(state.SharedApps);
      if (!fitsLocked(state, *text)) {
        if (added) {
          state.SharedApps.erase(share);
        } else {
          share->second = before;
        }
        return absl::FailedPreconditionError(absl::StrCat("recording the share of ", deployid,
                                                          " would take the share state files past ",
                                                          state.maxFileBytes, " bytes"));
      }
    }
  } else {
    changed = state.SharedApps.erase(deployid) > 0;
    state.ReadOnlyApps.erase(deployid);
    state.modesLost.erase(deployid);
  }
  if (!changed && !state.saveFailed) return absl::OkStatus();
  return saveLocked(state, path, SaveFor::change, nullptr, text ? &*text : nullptr);
}

absl::Status setShareReadOnly(ShareState& state, const std::string& path,
                              const std::string& deployid, bool readOnly) {
  absl::MutexLock lock(&state.mu);
  if (!state.saveBlocked.ok()) return state.saveBlocked;
  if (!state.SharedApps.contains(deployid)) {
    return absl::FailedPreconditionError(absl::StrCat("no share of ", deployid, " is recorded"));
  }
  // Its mode is known again, whichever it is.
  state.modesLost.erase(deployid);
  if (readOnly) {
    state.ReadOnlyApps.insert(deployid);
  } else {
    state.ReadOnlyApps.erase(deployid);
  }
  // The state file has not changed, unless it lags behind a failed save.
  if (state.saveFailed) return saveLocked(state, path);
  return saveModesOnlyLocked(state, path);
}

namespace {

ShareRecord recordOfLocked(const ShareState& state, const std::string& deployid)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(state.mu) {
  ShareRecord record;
  auto share = state.SharedApps.find(deployid);
  if (share == state.SharedApps.end()) return record;
  record.Owner = share->second;
  record.ReadOnly = state.ReadOnlyApps.contains(deployid);
  record.ModesLost = state.modesLost.contains(deployid);
  return record;
}

void setRecordLocked(ShareState& state, const std::string& deployid, const ShareRecord& record)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(state.mu) {
  state.ReadOnlyApps.erase(deployid);
  state.modesLost.erase(deployid);
  if (!record.Owner) {
    state.SharedApps.erase(deployid);
    return;
  }
  state.SharedApps[deployid] = *record.Owner;
  if (record.ReadOnly) state.ReadOnlyApps.insert(deployid);
  if (record.ModesLost) state.modesLost.insert(deployid);
}

}  // namespace

absl::StatusOr<ShareRecord> changeShareRecord(ShareState& state, const std::string& path,
                                              const std::string& deployid,
                                              absl::FunctionRef<void(ShareRecord&)> change) {
  absl::MutexLock lock(&state.mu);
  if (!state.saveBlocked.ok()) return state.saveBlocked;
  const ShareRecord before = recordOfLocked(state, deployid);
  ShareRecord after = before;
  change(after);
  if (!after.Owner) after = ShareRecord{};
  if (after == before) return before;
  setRecordLocked(state, deployid, after);
  const bool lagged = state.saveFailed;
  bool replacedAny = false;
  absl::Status saved = saveLocked(state, path, SaveFor::revoke, &replacedAny);
  if (saved.ok()) return before;
  // Nothing is changed. The files may hold part of the change, which only
  // ever takes access away; then they differ from memory until the next
  // save writes them whole again.
  setRecordLocked(state, deployid, before);
  state.saveFailed = lagged || replacedAny;
  return saved;
}

absl::Status putBackShareRecord(ShareState& state, const std::string& path,
                                const std::string& deployid, const ShareRecord& record) {
  absl::MutexLock lock(&state.mu);
  if (!state.saveBlocked.ok()) return state.saveBlocked;
  if (recordOfLocked(state, deployid) == record) return absl::OkStatus();
  setRecordLocked(state, deployid, record);
  return saveLocked(state, path);
}

ShareRecord shareRecordOf(ShareState& state, const std::string& deployid) {
  absl::MutexLock lock(&state.mu);
  return recordOfLocked(state, deployid);
}

bool isShareReadOnly(ShareState& state, const std::string& deployid) {
  absl::MutexLock lock(&state.mu);
  return state.SharedApps.contains(deployid) && state.ReadOnlyApps.contains(deployid);
}

void refreshReserves(ShareState& state, const std::string& path) {
  absl::MutexLock lock(&state.mu);
  makeReservesLocked(state, path);
  // Room for a save beside whole reserves: the disk is no longer full.
  struct statvfs disk;
  if (state.reserveUsed && state.reserveReady && ::statvfs(dirName(path).c_str(), &disk) == 0 &&
      static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize >= state.maxFileBytes) {
    state.reserveUsed = false;
  }
}

ShareStateNotices shareStateNoticesFor(ShareState& state, const std::string& uid) {
  absl::MutexLock lock(&state.mu);
  ShareStateNotices notices;
  notices.SaveFailed = state.saveFailed;
  notices.ReserveUsed = state.reserveUsed;
  for (const std::string& deployid : state.modesLost) {
    auto share = state.SharedApps.find(deployid);
    if (share != state.SharedApps.end() && share->second == uid) notices.ModesLost = true;
  }
  return notices;
}

std::optional<std::string> shareOwner(ShareState& state, const std::string& deployid) {
  absl::MutexLock lock(&state.mu);
  auto share = state.SharedApps.find(deployid);
  if (share == state.SharedApps.end()) return std::nullopt;
  return share->second;
}

bool anyShared(ShareState& state) {
  absl::MutexLock lock(&state.mu);
  return !state.SharedApps.empty();
}

SharedAppsCopy copySharedApps(ShareState& state) {
  absl::MutexLock lock(&state.mu);
  return {state.SharedApps, state.ReadOnlyApps};
}

void readSharedApps(ShareState& state,
                    absl::FunctionRef<void(const std::map<std::string, std::string>& sharedApps,
                                           const std::set<std::string>& readOnlyApps)>
                        read) {
  absl::MutexLock lock(&state.mu);
  read(state.SharedApps, state.ReadOnlyApps);
}

}  // namespace korvadel
