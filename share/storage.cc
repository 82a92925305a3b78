#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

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

absl::Status saveLocked(ShareState& state, const std::string& path) {
  absl::Status saved = ReplaceFile(path, EncodeShareState(state.SharedApps));
  state.saveFailed = !saved.ok();
  return saved;
}

}  // namespace

absl::Status loadState(ShareState& state, const std::string& path) {
  std::lock_guard<std::mutex> lock(state.mu);
  absl::StatusOr<std::string> text = ReadWholeFile(path);
  if (absl::IsNotFound(text.status())) return absl::OkStatus();
  if (!text.ok()) return text.status();
  return DecodeShareState(*text, state.SharedApps);
}

absl::Status initStorage(ShareState& state, const std::string& path) {
  std::lock_guard<std::mutex> lock(state.mu);
  absl::StatusOr<std::string> text = ReadWholeFile(path);
  if (absl::IsNotFound(text.status())) return absl::OkStatus();
  if (!text.ok()) return text.status();
  absl::Status decoded = DecodeShareState(*text, state.SharedApps);
  if (decoded.ok()) return decoded;
  // Held under mu, so no save can run before the file is out of the way.
  absl::StatusOr<std::string> kept = moveAside(path, brokenFileName(path));
  if (!kept.ok()) {
    return absl::Status(decoded.code(),
                        absl::StrCat(path, ": ", decoded.message(),
                                     "; could not keep it aside: ", kept.status().message()));
  }
  return absl::Status(decoded.code(), absl::StrCat(path, ": ", decoded.message(),
                                                   "; kept it as ", *kept));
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
    }
  }
  return saveState(state, path);
}

absl::Status initStorage() { return initStorage(globalState, stateFile); }

absl::Status loadState() { return loadState(globalState, stateFile); }

absl::Status retryFailedSave() { return retryFailedSave(globalState, stateFile); }

absl::Status setAppShared(const std::string& deployid, const std::string& uid,
                          bool shared) {
  return setAppShared(globalState, stateFile, deployid, uid, shared);
}

}  // namespace korvadel
