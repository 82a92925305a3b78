#include "share/base/reserve_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "absl/strings/str_cat.h"
#include "share/base/file_io.h"
#include "share/base/unique_fd.h"

namespace korvadel {
namespace {

// What the file system holds for the file, beyond its end included.
uint64_t allocatedBytes(const struct stat& st) { return static_cast<uint64_t>(st.st_blocks) * 512; }

}  // namespace

absl::Status makeReserve(const std::string& reserve, uint64_t bytes, ReserveFill fill) {
  // 0644 less the umask, as a new state file gets: a reserve renamed over
  // a missing file leaves it so.
  UniqueFd fd(::open(reserve.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return absl::ErrnoToStatus(errno, "open " + reserve);
  const int file = fd.get();
  struct stat st;
  if (::fstat(file, &st) != 0) return absl::ErrnoToStatus(errno, "stat " + reserve);
  if (!S_ISREG(st.st_mode)) {
    return absl::FailedPreconditionError(reserve + " is not a regular file");
  }
  // What a save that was cut short left in it.
  if (st.st_size != 0 && (::ftruncate(file, 0) != 0 || ::fstat(file, &st) != 0)) {
    return absl::ErrnoToStatus(errno, "truncate " + reserve);
  }
  const uint64_t held = allocatedBytes(st);
  if (held >= bytes) return absl::OkStatus();
  // Beyond the end, so that the file stays empty and a save's text is all
  // it ever holds; and only what it lacks, since a file system may give
  // back the whole range of an allocation that fails, what it held before
  // included.
  if (::fallocate(file, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(held),
                  static_cast<off_t>(bytes - held)) == 0) {
    return absl::OkStatus();
  }
  const int error = errno;
  struct statvfs disk;
  if ((error == ENOSPC || error == EDQUOT) && fill == ReserveFill::asMuchAsThereIs) {
    if (::fstatvfs(file, &disk) == 0 && disk.f_bavail > 0) {
      const uint64_t room = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
      ::fallocate(file, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(held),
                  static_cast<off_t>(std::min(bytes - held, room)));
    }
  } else {
    // Some file systems keep what a failed allocation got: it goes back.
    ::fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(held),
                static_cast<off_t>(bytes - held));
  }
  if (::fstat(file, &st) != 0) st.st_blocks = 0;
  return absl::ErrnoToStatus(error, absl::StrCat("allocate ", bytes, " bytes for ", reserve, " (",
                                                 allocatedBytes(st), " held)"));
}

absl::Status replaceFromReserve(const std::string& reserve, const std::string& path,
                                std::string_view text) {
  UniqueFd fd(::open(reserve.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return absl::ErrnoToStatus(errno, "open " + reserve);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return absl::ErrnoToStatus(errno, "stat " + reserve);
  if (!S_ISREG(st.st_mode)) {
    return absl::FailedPreconditionError(reserve + " is not a regular file");
  }
  if (allocatedBytes(st) < text.size()) {
    return absl::FailedPreconditionError(absl::StrCat("the reserve ", reserve, " holds ",
                                                      allocatedBytes(st), " bytes, ", text.size(),
                                                      " needed"));
  }
  const int file = fd.get();
  absl::Status status = writeAll(file, text, reserve);
  if (status.ok() && static_cast<uint64_t>(st.st_size) > text.size() &&
      ::ftruncate(file, static_cast<off_t>(text.size())) != 0) {
    status = absl::ErrnoToStatus(errno, "truncate " + reserve);
  }
  if (!status.ok()) return status;
  // The rest goes back to the disk now, for the next reserve to take; a
  // file system that cannot punch frees it when the file is replaced.
  ::fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(text.size()),
              static_cast<off_t>(allocatedBytes(st)));
  struct stat old;
  if (::stat(path.c_str(), &old) == 0 &&
      (::fchown(file, old.st_uid, old.st_gid) != 0 || ::fchmod(file, old.st_mode & 07777) != 0)) {
    return absl::ErrnoToStatus(errno, "keep mode and owner of " + path);
  }
  if (::fsync(file) != 0) return absl::ErrnoToStatus(errno, "sync " + reserve);
  fd.reset();
  if (::rename(reserve.c_str(), path.c_str()) != 0) {
    return absl::ErrnoToStatus(errno, "rename " + reserve + " to " + path);
  }
  return syncFolderOf(path);
}

}  // namespace korvadel
