#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "posix_error.h"
#include "settings.h"
#include "state_codec.h"

namespace korvadel {

ShareState globalState;

namespace {

// Closes a descriptor on every way out of a function.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

absl::Status ReadWholeFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PosixError("open " + path, errno);
  FileCloser closer(fd);
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("read " + path, errno);
    }
    if (n == 0) return absl::OkStatus();
    out.append(buf, static_cast<size_t>(n));
  }
}

absl::Status WriteAll(int fd, const std::string& path, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("write " + path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return absl::OkStatus();
}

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
  int fd = ::open(tmp.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return PosixError("open " + tmp, errno);
  absl::Status status;
  {
    FileCloser closer(fd);
    status = WriteAll(fd, tmp, text);
    if (status.ok() && exists &&
        (::fchown(fd, old.st_uid, old.st_gid) != 0 ||
         ::fchmod(fd, old.st_mode & 07777) != 0)) {
      status = PosixError("keep mode and owner of " + path, errno);
    }
    if (status.ok() && ::fsync(fd) != 0) status = PosixError("sync " + tmp, errno);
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
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return PosixError("open " + dir, errno);
  FileCloser dircloser(dirfd);
  if (::fsync(dirfd) != 0) return PosixError("sync " + dir, errno);
  return absl::OkStatus();
}

}  // namespace

absl::Status loadState(ShareState& state, const std::string& path) {
  std::lock_guard<std::mutex> lock(state.mu);
  std::string text;
  absl::Status read = ReadWholeFile(path, text);
  if (absl::IsNotFound(read)) return absl::OkStatus();
  if (!read.ok()) return read;
  return DecodeShareState(text, state.SharedApps);
}

absl::Status saveState(ShareState& state, const std::string& path) {
  std::lock_guard<std::mutex> lock(state.mu);
  return ReplaceFile(path, EncodeShareState(state.SharedApps));
}

absl::Status setAppShared(ShareState& state, const std::string& path,
                          const std::string& deployid, const std::string& uid,
                          bool shared) {
  {
    std::lock_guard<std::mutex> lock(state.mu);
    if (shared) {
      state.SharedApps[deployid] = uid;
    } else {
      state.SharedApps.erase(deployid);
    }
  }
  return saveState(state, path);
}

absl::Status initStorage() { return loadState(); }

absl::Status loadState() { return loadState(globalState, stateFile); }

absl::Status setAppShared(const std::string& deployid, const std::string& uid,
                          bool shared) {
  return setAppShared(globalState, stateFile, deployid, uid, shared);
}

}  // namespace korvadel
