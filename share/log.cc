#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "file_io.h"
#include "posix_error.h"

namespace korvadel {
namespace {

// The logger's whole state. The log file descriptor is -1 until the log is
// configured; afterwards it only ever changes from -1 to an open file.
std::mutex log_mu;
int log_fd = -1;

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string FormatLogLine(time_t when, std::string_view file, int line,
                          std::string_view message) {
  struct tm local;
  localtime_r(&when, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out = stamp;
  if (!file.empty()) out += absl::StrFormat("%s:%d: ", BaseName(file), line);
  out.append(message);
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

absl::Status OpenLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return PosixError("open " + path, errno);
  std::lock_guard<std::mutex> lock(log_mu);
  log_fd = fd;
  return absl::OkStatus();
}

void LogLine(const char* file, int line, std::string_view message) {
  std::lock_guard<std::mutex> lock(log_mu);
  if (log_fd < 0) {
    WriteAll(STDERR_FILENO, FormatLogLine(time(nullptr), "", 0, message), "stderr").IgnoreError();
    return;
  }
  std::string text = FormatLogLine(time(nullptr), file, line, message);
  // A destination that fails cannot be told about it; the line goes on to
  // the other one all the same.
  WriteAll(STDOUT_FILENO, text, "stdout").IgnoreError();
  WriteAll(log_fd, text, "log file").IgnoreError();
}

void FatalLine(const char* file, int line, std::string_view message) {
  LogLine(file, line, message);
  _exit(1);
}

}  // namespace korvadel
