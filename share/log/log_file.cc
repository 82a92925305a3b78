#include "share/log/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "absl/strings/str_cat.h"
#include "share/base/file_io.h"
#include "share/base/path_name.h"

namespace korvadel {
namespace {

// The log files are opened and renamed by name inside the log folder, held
// open, and never through a link: a link put at a log file's name would
// have root append to, or rename over, whatever it names.
absl::StatusOr<UniqueFd> openForAppending(int dir, const std::string& name,
                                          const std::string& path) {
  int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return absl::ErrnoToStatus(errno, "open " + path);
  return UniqueFd(fd);
}

}  // namespace

LogFile::LogFile(std::string path, UniqueFd dir, UniqueFd fd, uint64_t maxBytes, int keptFiles)
    : path_(std::move(path)),
      name_(baseName(path_)),
      dir_(std::move(dir)),
      fd_(std::move(fd)),
      maxBytes_(maxBytes),
      keptFiles_(keptFiles) {}

absl::StatusOr<LogFile> LogFile::open(const std::string& path, uint64_t maxBytes, int keptFiles) {
  const std::string folder = dirName(path);
  int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return absl::ErrnoToStatus(errno, "open " + folder);
  UniqueFd dirFd(dir);
  absl::StatusOr<UniqueFd> fd = openForAppending(dir, std::string(baseName(path)), path);
  if (!fd.ok()) return fd.status();
  LogFile file(path, std::move(dirFd), std::move(*fd), maxBytes, keptFiles);
  struct stat st;
  if (fstat(file.fd_.get(), &st) != 0) return absl::ErrnoToStatus(errno, "stat " + path);
  file.bytes_ = static_cast<uint64_t>(st.st_size);
  // An earlier run may have stopped in the middle of a line.
  char last = '\n';
  if (st.st_size > 0 && pread(file.fd_.get(), &last, 1, st.st_size - 1) == 1) {
    file.midLine_ = last != '\n';
  }
  return file;
}

std::string LogFile::numbered(int i) const { return absl::StrCat(name_, ".", i); }

absl::Status LogFile::rotate() {
  // Renamed at most once per rotation: a new file that cannot be opened is
  // tried again by the next line, without shifting the kept files again.
  if (!renamed_) {
    for (int i = keptFiles_; i >= 1; --i) {
      const std::string from = i == 1 ? name_ : numbered(i - 1);
      if (::renameat(dir_.get(), from.c_str(), dir_.get(), numbered(i).c_str()) != 0 &&
          errno != ENOENT) {
        return absl::ErrnoToStatus(errno, absl::StrCat("rename ", dirName(path_), "/", from));
      }
    }
    renamed_ = true;
  }
  absl::StatusOr<UniqueFd> fd = openForAppending(dir_.get(), name_, path_);
  if (!fd.ok()) return fd.status();
  fd_ = std::move(*fd);
  bytes_ = 0;
  midLine_ = false;
  renamed_ = false;
  return absl::OkStatus();
}

absl::Status LogFile::append(std::string_view line) {
  std::string ended;
  if (midLine_) {
    ended.reserve(line.size() + 1);
    ended += '\n';
    ended += line;
    line = ended;
  }
  if (renamed_ || bytes_ + line.size() > maxBytes_) {
    absl::Status rotated = rotate();
    if (!rotated.ok()) return rotated;
    line.remove_prefix(ended.empty() ? 0 : 1);  // a new file ends no line
  }
  size_t done = 0;
  absl::Status written = writeAll(fd_.get(), line, path_, &done);
  bytes_ += done;
  if (done > 0) midLine_ = line[done - 1] != '\n';
  return written;
}

}  // namespace korvadel
