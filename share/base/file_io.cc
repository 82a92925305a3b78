/*
 * Reads a whole file and writes a whole buffer through POSIX calls, retrying any call that a
 * signal interrupts, and syncs the folder that holds a path. Each error names the step and the
 * file, and descriptors sit in UniqueFd so every early return closes them.
 */
#include "share/base/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "share/base/path_name.h"
#include "share/base/unique_fd.h"

namespace korvadel {

absl::StatusOr<std::string> readWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return absl::ErrnoToStatus(errno, "open " + path);
  std::string out;
  char buf[16384];
  // Reads 16 KiB at a time until read returns 0 at the end of the file; an empty file gives an
  // empty string.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return absl::ErrnoToStatus(errno, "read " + path);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

absl::Status writeAll(int fd, std::string_view text, const std::string& name, size_t* written) {
  size_t done = 0;
  absl::Status status;
  // A short write only moves done forward, and the next pass writes the rest from there.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = absl::ErrnoToStatus(errno, "write " + name);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Set on failure too, so that a caller knows how much of the text did reach the file.
  if (written != nullptr) *written = done;
  return status;
}

absl::Status syncFolderOf(const std::string& path) {
  const std::string dir = dirName(path);
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) return absl::ErrnoToStatus(errno, "open " + dir);
  if (::fsync(dirfd.get()) != 0) return absl::ErrnoToStatus(errno, "sync " + dir);
  return absl::OkStatus();
}

}  // namespace korvadel
