// The log file on disk: whole lines appended, and rotated by size so that
// the files together never pass a fixed total, whatever is logged.
#ifndef KORVADEL_SHARE_LOG_LOG_FILE_H_
#define KORVADEL_SHARE_LOG_LOG_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "share/base/unique_fd.h"

namespace korvadel {

class LogFile {
 public:
  // Opens `path` for reading and appending, creating it with mode 0666 less
  // the umask; an existing file is kept and grows. The folder of `path` is
  // held open, and every later open and rename of the log files is made in
  // it by name, never following a link at a log file's name (a link there
  // fails the open with "Too many levels of symbolic links"). Returns the
  // open error, naming the folder or the file. `keptFiles` must be at least
  // 1.
  static absl::StatusOr<LogFile> open(const std::string& path, uint64_t maxBytes, int keptFiles);

  // Appends `line`, one line of at most `maxBytes` with its newline. A line
  // that would take the file past `maxBytes` first rotates it: the oldest
  // kept file (<path>.<keptFiles>) goes, each <path>.<i> becomes
  // <path>.<i+1>, <path> becomes <path>.1, and a new, empty <path> is
  // opened. So the files never hold more than (keptFiles + 1) * maxBytes.
  // A write that stops part way (a full disk) leaves a cut line, which the
  // next line ends before it begins, so a line never starts in the middle
  // of another. Returns the failing write, rename or open, naming the file;
  // the line is then not in the file, and the next one tries again.
  // Not synchronized: the logger calls it under its lock.
  absl::Status append(std::string_view line);

 private:
  LogFile(std::string path, UniqueFd dir, UniqueFd fd, uint64_t maxBytes, int keptFiles);

  absl::Status rotate();
  std::string numbered(int i) const;

  std::string path_;
  std::string name_;  // the last component of path_
  UniqueFd dir_;      // the folder of path_
  UniqueFd fd_;
  uint64_t maxBytes_;
  int keptFiles_;
  uint64_t bytes_ = 0;    // in the open file
  bool midLine_ = false;  // the open file ends inside a line
  bool renamed_ = false;  // rotated away, but no new file open yet
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_LOG_LOG_FILE_H_
