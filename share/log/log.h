// The service log: one process-wide logger that writes each line whole,
// first to standard output and then to the log file, and the one place
// where everything that reaches standard output, standard error or the
// log file is made safe to read.
//
// Line layout: "YYYY/MM/DD HH:MM:SS file.cc:LINE: message", local time.
// Until openLogFile succeeds, lines go to standard error only, with the
// date and time but without the file and line.
//
// Every line is escaped as a whole (escapeControls), whatever its parts
// came from, so no ID, folder name, command output or platform error can
// end a line early, start one that looks like the service's own, or hide
// text behind a bidirectional control; callers log texts as they are.
#ifndef KORVADEL_SHARE_LOG_LOG_H_
#define KORVADEL_SHARE_LOG_LOG_H_

#include <ctime>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"

namespace korvadel {

// Opens (creating with mode 0666 less the umask) `path` for appending and
// makes it the second destination of every later line. From then on the
// file rotates by size (LogFile, logFileBytes and logFilesKept), so the
// log never holds more than a fixed total on disk. Returns the open error,
// naming the file, on failure.
absl::Status openLogFile(const std::string& path);

// Writes one line to every destination, each in a single write, under one
// lock so that lines of concurrent threads never interleave. A destination
// that fails (a full disk, a closed output) loses the line and holds up
// nothing; the caller is not told. See formatLogLine for the newline rule.
void logLine(const char* file, int line, std::string_view message);

// Like logLine, for a line that a client can have the service write as
// often as it likes (a refused request and its audit line): a line that
// repeats the last written line of its `kind` within repeatedLineInterval,
// and any line while such lines of every kind together have spent their
// budget (limitedLogBytesPerSecond), is left out (LogRateLimit). What was
// left out is told on a line of its own, "N similar lines suppressed
// (<kind>)", at most once an interval for each kind, with the next line
// written of any kind; never on another line. `kind` is a fixed text of the
// program, never a value from a request; callers cut the request's values
// in `message` (cutValue), so that a line stays short.
void logLimitedLine(std::string_view kind, const char* file, int line, std::string_view message);

// Writes the count of every kind's lines left out by logLimitedLine that no
// line has reported yet, as "N similar lines suppressed (<kind>)"; such a
// count is otherwise written with the first line of any kind once the
// interval has passed. For the stop, so that no count is lost at exit.
void flushSuppressedLines();

// A line held back on the calling thread until it is known whether it is
// to be written whole or limited: the audit line of a request, which comes
// before everything the request does, while whether the request changes
// anything is known only once it has run. While it is held, the first line
// that this thread logs with logLine (a command's "SYSTEM:" line, a
// failure) writes it first, whole, so it still comes before them. One at a
// time per thread; the holder keeps it on its stack.
class HeldLine {
 public:
  HeldLine(const char* file, int line, std::string message);
  // Writes the line whole unless it has been written or settled, so that
  // a request that ends some other way still leaves its line.
  ~HeldLine();
  HeldLine(const HeldLine&) = delete;
  HeldLine& operator=(const HeldLine&) = delete;

  // Writes the line whole now, unless it has been written: what follows
  // changes something.
  void write();

  // Ends the hold: unless it has been written, the line is offered as a
  // line of `kind` (logLimitedLine), since nothing it led to was logged or
  // changed. Returns whether it had been written whole.
  bool settleLimited(std::string_view kind);

 private:
  friend class Logger;
  void release();

  const char* file_;
  int line_;
  std::string message_;
  bool written_ = false;
  bool held_ = true;
};

// Logs like logLine and then ends the process at once with status 1.
[[noreturn]] void fatalLine(const char* file, int line, std::string_view message);

// Writes `text`, escaped and ended like a log line, to standard output
// only: the HTTP engine's one line per request, which the log file never
// gets. Under the logger's lock, so it never splits another line.
void writeRequestLine(std::string_view text);

// Writes `text`, escaped and ended like a log line, to standard error only:
// the report of a handler that failed.
void writeErrorLine(std::string_view text);

// Formats a complete line; exposed for tests. `file` may be empty, which
// drops the "file:LINE: " part. The message is escaped: a newline inside it
// is written as "\n", so it cannot start what looks like a line of its
// own, and so is one in a command's output, which then stays on its line.
// One final newline is the line's end (a command's output ends with one),
// and a newline is added when there is none. A line longer than
// maxLogLineBytes is cut to it, ending in "...(cut, N bytes)" with the
// message's length.
std::string formatLogLine(time_t when, std::string_view file, int line, std::string_view message);

}  // namespace korvadel

// KLOG("Failed to mount %s: %s", id, status.message());
#define KLOG(...) ::korvadel::logLine(__FILE__, __LINE__, ::absl::StrFormat(__VA_ARGS__))
// KLOG_LIMITED("cross-site refusal", "Refused cross-site %s request ...", ...);
#define KLOG_LIMITED(kind, ...) \
  ::korvadel::logLimitedLine(kind, __FILE__, __LINE__, ::absl::StrFormat(__VA_ARGS__))
#define KFATAL(...) ::korvadel::fatalLine(__FILE__, __LINE__, ::absl::StrFormat(__VA_ARGS__))

#endif  // KORVADEL_SHARE_LOG_LOG_H_
