#include "share/log/log.h"

#include <unistd.h>

#include <optional>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "share/base/file_io.h"
#include "share/base/local_time.h"
#include "share/base/path_name.h"
#include "share/base/service_limits.h"
#include "share/log/log_escape.h"
#include "share/log/log_file.h"
#include "share/log/log_limit.h"

namespace korvadel {
namespace {

// The line held on this thread, if any (HeldLine): a request runs on one
// thread from its audit line to its answer.
thread_local HeldLine* heldLine = nullptr;

// The length of the escaped text's piece at `at`: an escape (\\, \n, \xHH,
// \uHHHH) or a character, so that a cut falls between two.
size_t pieceAt(std::string_view escaped, size_t at) {
  const unsigned char c = static_cast<unsigned char>(escaped[at]);
  if (c == '\\' && at + 1 < escaped.size()) {
    return escaped[at + 1] == 'x' ? 4 : escaped[at + 1] == 'u' ? 6 : 2;
  }
  // Escaped text is well-formed UTF-8: the lead byte gives the length.
  return c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
}

// A whole line: the stamp unless `when` is empty (a line that carries its
// own, or needs none), the file and line unless `file` is empty, then
// `message` escaped and cut to fit maxLogLineBytes, and a newline. The
// message's own final newline is dropped first: it says where the line
// ends, which the added one does. A newline inside it is escaped like any
// control character: left raw, it would start what looks like a line of
// the service's own, and a command's output keeps all of its lines on the
// one line that reports it.
std::string formatLine(std::optional<time_t> when, std::string_view file, int line,
                       std::string_view message) {
  std::string out;
  if (when) out = formatLocalTime(*when, "%Y/%m/%d %H:%M:%S ");
  if (!file.empty()) out += absl::StrFormat("%s:%d: ", baseName(file), line);
  const size_t length = message.size();
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string body = escapeControls(message);
  const size_t room = maxLogLineBytes - out.size() - 1;
  if (body.size() > room) {
    std::string mark = absl::StrFormat("...(cut, %d bytes)", length);
    // Neither inside a character nor inside an escape, which would read
    // as another.
    size_t keep = 0;
    while (keep < body.size() && keep + pieceAt(body, keep) <= room - mark.size()) {
      keep += pieceAt(body, keep);
    }
    body.resize(keep);
    body += mark;
  }
  out += body;
  out += '\n';
  return out;
}

}  // namespace

// The one logger. Every write to standard output, standard error and the
// log file of the service's lines goes through it, under its lock.
class Logger {
 public:
  absl::Status openFile(const std::string& path) ABSL_LOCKS_EXCLUDED(mu_) {
    absl::StatusOr<LogFile> file = LogFile::open(path, logFileBytes, logFilesKept);
    if (!file.ok()) return file.status();
    absl::MutexLock lock(&mu_);
    file_.emplace(std::move(*file));
    return absl::OkStatus();
  }

  void write(const char* file, int line, std::string_view message) ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    writeLeftOutLocked(/*all=*/false);
    // What a request logs comes after its audit line.
    if (heldLine != nullptr && heldLine->held_ && !heldLine->written_) writeHeldLocked(*heldLine);
    writeLocked(file, line, message);
  }

  void writeHeld(HeldLine& held) ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    writeLeftOutLocked(/*all=*/false);
    writeHeldLocked(held);
  }

  void flushLeftOut() ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    writeLeftOutLocked(/*all=*/true);
  }

  void writeLimited(std::string_view kind, const char* file, int line, std::string_view message)
      ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    writeLeftOutLocked(/*all=*/false);
    // Judged by what it costs once written: the stamp, the escapes and all.
    std::string text = formatLocked(file, line, message);
    if (!limit_.admit(kind, message, text.size(), LogRateLimit::Clock::now())) return;
    emitLocked(text);
  }

  void writeOnly(int fd, std::string_view text) ABSL_LOCKS_EXCLUDED(mu_) {
    std::string escaped = formatLine(std::nullopt, "", 0, text);
    absl::MutexLock lock(&mu_);
    writeLeftOutLocked(/*all=*/false);
    writeAll(fd, escaped, "").IgnoreError();
  }

 private:
  // The counts that are due, each on a line of its own naming its kind:
  // the end of a burst is told with the next line of any kind (a request's
  // included). Their bytes come out of the limited lines' budget.
  void writeLeftOutLocked(bool all) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    const LogRateLimit::Clock::time_point now = LogRateLimit::Clock::now();
    for (const auto& [kind, count] : limit_.takeLeftOut(now, all)) {
      std::string text = formatLocked(
          __FILE__, __LINE__, absl::StrFormat("%d similar lines suppressed (%s)", count, kind));
      limit_.spend(text.size(), now);
      emitLocked(text);
    }
  }

  void writeHeldLocked(HeldLine& held) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (held.written_) return;
    held.written_ = true;
    writeLocked(held.file_, held.line_, held.message_);
  }

  // The line as it goes out: to standard error without the file and line
  // until the log is configured.
  std::string formatLocked(const char* file, int line, std::string_view message)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return formatLine(time(nullptr), file_ ? file : "", line, message);
  }

  void emitLocked(const std::string& text) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!file_) {
      writeAll(STDERR_FILENO, text, "stderr").IgnoreError();
      return;
    }
    // A destination that fails (a full disk, a reader of standard output
    // that has gone) cannot be told about it, and no request fails with it;
    // the line goes on to the other one all the same.
    writeAll(STDOUT_FILENO, text, "stdout").IgnoreError();
    file_->append(text).IgnoreError();
  }

  void writeLocked(const char* file, int line, std::string_view message)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    emitLocked(formatLocked(file, line, message));
  }

  absl::Mutex mu_;
  // Empty until the log is configured; afterwards it only rotates.
  std::optional<LogFile> file_ ABSL_GUARDED_BY(mu_);
  LogRateLimit limit_ ABSL_GUARDED_BY(mu_){repeatedLineInterval, limitedLogBytesPerSecond,
                                           limitedLogBurstBytes};
};

namespace {

// Never destroyed, so a line logged while the process exits still finds it.
Logger& logger() {
  static Logger* const one = new Logger;
  return *one;
}

}  // namespace

std::string formatLogLine(time_t when, std::string_view file, int line, std::string_view message) {
  return formatLine(when, file, line, message);
}

absl::Status openLogFile(const std::string& path) { return logger().openFile(path); }

void logLine(const char* file, int line, std::string_view message) {
  logger().write(file, line, message);
}

void logLimitedLine(std::string_view kind, const char* file, int line, std::string_view message) {
  logger().writeLimited(kind, file, line, message);
}

void flushSuppressedLines() { logger().flushLeftOut(); }

void fatalLine(const char* file, int line, std::string_view message) {
  logLine(file, line, message);
  _exit(1);
}

void writeRequestLine(std::string_view text) { logger().writeOnly(STDOUT_FILENO, text); }

void writeErrorLine(std::string_view text) { logger().writeOnly(STDERR_FILENO, text); }

HeldLine::HeldLine(const char* file, int line, std::string message)
    : file_(file), line_(line), message_(std::move(message)) {
  heldLine = this;
}

HeldLine::~HeldLine() {
  if (held_) write();
  release();
}

void HeldLine::write() { logger().writeHeld(*this); }

bool HeldLine::settleLimited(std::string_view kind) {
  if (!held_) return written_;
  release();
  if (!written_) logLimitedLine(kind, file_, line_, message_);
  return written_;
}

void HeldLine::release() {
  held_ = false;
  if (heldLine == this) heldLine = nullptr;
}

}  // namespace korvadel
