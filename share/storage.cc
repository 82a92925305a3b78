#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "file_io.h"
#include "posix_error.h"
#include "settings.h"
#include "state_codec.h"
#include "unique_fd.h"

namespace korvadel {

ShareState globalState;

namespace {

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Replaces `path` with `text` by way of a temporary file beside it.
absl::Status ReplaceFile(const std::string& path, const std::string& text) {
  struct stat old;
  bool exists = ::stat(path.c_str(), &old) == 0;

  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // a leftover from a crash
  UniqueFd file(::open(tmp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) return PosixError("open " + tmp, errno);
  absl::Status status;
  {
    const int fd = file.get();
    status = WriteAll(fd, text, tmp);
    if (status.ok() && exists &&
        (::fchown(fd, old.st_uid, old.st_gid) != 0 ||
         ::fchmod(fd, old.st_mode & 07777) != 0)) {
      status = PosixError("keep mode and owner of " + path, errno);
    }
    if (status.ok() && ::fsync(fd) != 0) status = PosixError("sync " + tmp, errno);
    file.reset();
  }
  if (status.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    status = PosixError("rename " + tmp + " to " + path, errno);
  }
  if (!status.ok()) {
    ::unlink(tmp.c_str());
    return status;
  }
  // The rename is durable only once the directory itself is synced.
  const std::string dir = DirName(path);
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) return PosixError("open " + dir, errno);
  if (::fsync(dirfd.get()) != 0) return PosixError("sync " + dir, errno);
  return absl::OkStatus();
}

std::string brokenFileName(const std::string& path) {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return path + ".broken-" + stamp;
}

// Renames `path` to `to`, or to `to` with "-2", "-3", ... when that is
// taken: an earlier broken file is never replaced. Returns the name used.
absl::StatusOr<std::string> moveAside(const std::string& path, const std::string& to) {
  for (int n = 1; n <= 100; ++n) {
    const std::string name = n == 1 ? to : to + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      return name;
    }
    if (errno == EEXIST) continue;
    // A file system without RENAME_NOREPLACE: a hard link refuses a taken
    // name just the same.
    if (errno == EINVAL && ::link(path.c_str(), name.c_str()) == 0) {
      ::unlink(path.c_str());
      return name;
    }
    if (errno == EEXIST) continue;
    return PosixError("rename " + path + " to " + name, errno);
  }
  return absl::AlreadyExistsError("every name like " + to + " is taken");
}

// Writes the modes file unless it already holds the modes.
absl::Status saveModesLocked(ShareState& state, const std::string& path) {
  std::string text = EncodeShareModes(state.ReadOnlyApps);
  if (state.modesOnDisk == text) return absl::OkStatus();
  state.modesOnDisk.reset();
  absl::Status saved = ReplaceFile(modesPathFor(path), text);
  if (saved.ok()) state.modesOnDisk = std::move(text);
  return saved;
}

// The state file first: see saveState.
absl::Status saveLocked(ShareState& state, const std::string& path) {
  absl::Status saved = ReplaceFile(path, EncodeShareState(state.SharedApps));
  if (saved.ok()) saved = saveModesLocked(state, path);
  state.saveFailed = !saved.ok();
  return saved;
}

// A mode is only ever a recorded share's: one left by an unshare whose
// modes file was not written, or by a state file that did not load, is
// ignored, and the next save drops it from the file.
void dropOrphanModes(ShareState& state) {
  std::erase_if(state.ReadOnlyApps,
                [&](const std::string& deployid) { return !state.SharedApps.contains(deployid); });
}

// Reads one of the two files and decodes it with `decode`. A missing file
// is no error. With `keepAside`, a file that cannot be decoded is renamed
// out of the way first (initStorage). Returns the text read, or nullopt
// when the file is missing, and the error in `status`.
template <typename Decode>
std::optional<std::string> loadFile(const std::string& path, bool keepAside, Decode decode,
                                    absl::Status& status) {
  absl::StatusOr<std::string> text = ReadWholeFile(path);
  if (absl::IsNotFound(text.status())) return std::nullopt;
  if (!text.ok()) {
    status = text.status();
    return std::nullopt;
  }
  absl::Status decoded = decode(*text);
  if (decoded.ok() || !keepAside) {
    status = decoded;
    return decoded.ok() ? std::move(text).value() : std::optional<std::string>();
  }
  absl::StatusOr<std::string> kept = moveAside(path, brokenFileName(path));
  if (!kept.ok()) {
    status = absl::Status(decoded.code(),
                          absl::StrCat(path, ": ", decoded.message(),
                                       "; could not keep it aside: ", kept.status().message()));
  } else {
    status = absl::Status(decoded.code(),
                          absl::StrCat(path, ": ", decoded.message(), "; kept it as ", *kept));
  }
  return std::nullopt;
}

// Held under mu, so no save can run before a broken file is out of the way.
absl::Status loadLocked(ShareState& state, const std::string& path, bool keepAside) {
  absl::Status stateStatus;
  loadFile(path, keepAside,
           [&](const std::string& text) { return DecodeShareState(text, state.SharedApps); },
           stateStatus);
  absl::Status modesStatus;
  const std::string modesPath = modesPathFor(path);
  std::optional<std::string> modes = loadFile(
      modesPath, keepAside,
      [&](const std::string& text) { return DecodeShareModes(text, state.ReadOnlyApps); },
      modesStatus);
  if (!modesStatus.ok() && !keepAside) {
    modesStatus = absl::Status(modesStatus.code(),
                               absl::StrCat(modesPath, ": ", modesStatus.message()));
  }
  // A missing file holds no modes, so a service without read-only shares
  // never writes one.
  if (modesStatus.ok()) state.modesOnDisk = modes.value_or(EncodeShareModes({}));
  dropOrphanModes(state);
  return stateStatus.ok() ? modesStatus : stateStatus;
}

}  // namespace

std::string modesPathFor(const std::string& path) {
  return DirName(path) + "/share_modes.json";
}

absl::Status loadState(ShareState& state, const std::string& path) {
  std::lock_guard<std::mutex> lock(state.mu);
  return loadLocked(state, path, /*keepAside=*/false);
}

absl::Status initStorage(ShareState& state, const std::string& path) {
  std::lock_guard<std::mutex> lock(state.mu);
  return loadLocked(state, path, /*keepAside=*/true);
}

absl::Status saveState(ShareState& state, const std::string& path) {
  std::lock_guard<std::mutex> lock(state.mu);
  return saveLocked(state, path);
}

absl::Status retryFailedSave(ShareState& state, const std::string& path) {
  std::lock_guard<std::mutex> lock(state.mu);
  if (!state.saveFailed) return absl::OkStatus();
  return saveLocked(state, path);
}

absl::Status setAppShared(ShareState& state, const std::string& path,
                          const std::string& deployid, const std::string& uid,
                          bool shared) {
  {
    std::lock_guard<std::mutex> lock(state.mu);
    if (shared) {
      state.SharedApps[deployid] = uid;
    } else if (state.SharedApps.erase(deployid) == 0 && !state.saveFailed) {
      // Nothing changed: each save costs two syncs under mu, so a loop of
      // such requests would otherwise stall every page.
      return absl::OkStatus();
    } else {
      state.ReadOnlyApps.erase(deployid);
    }
  }
  return saveState(state, path);
}

absl::Status setShareReadOnly(ShareState& state, const std::string& path,
                              const std::string& deployid, bool readOnly) {
  std::lock_guard<std::mutex> lock(state.mu);
  if (!state.SharedApps.contains(deployid)) {
    return absl::FailedPreconditionError(
        absl::StrCat("no share of ", deployid, " is recorded"));
  }
  if (readOnly) {
    state.ReadOnlyApps.insert(deployid);
  } else {
    state.ReadOnlyApps.erase(deployid);
  }
  // The state file has not changed, unless it lags behind a failed save.
  if (state.saveFailed) return saveLocked(state, path);
  absl::Status saved = saveModesLocked(state, path);
  state.saveFailed = !saved.ok();
  return saved;
}

bool isShareReadOnly(ShareState& state, const std::string& deployid) {
  std::lock_guard<std::mutex> lock(state.mu);
  return state.SharedApps.contains(deployid) && state.ReadOnlyApps.contains(deployid);
}

absl::Status initStorage() { return initStorage(globalState, stateFile); }

absl::Status loadState() { return loadState(globalState, stateFile); }

absl::Status retryFailedSave() { return retryFailedSave(globalState, stateFile); }

absl::Status setAppShared(const std::string& deployid, const std::string& uid,
                          bool shared) {
  return setAppShared(globalState, stateFile, deployid, uid, shared);
}

absl::Status setShareReadOnly(const std::string& deployid, bool readOnly) {
  return setShareReadOnly(globalState, stateFile, deployid, readOnly);
}

bool isShareReadOnly(const std::string& deployid) {
  return isShareReadOnly(globalState, deployid);
}

}  // namespace korvadel
