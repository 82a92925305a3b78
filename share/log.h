// The service log: one process-wide logger that writes each line whole,
// first to standard output and then to the log file.
//
// Line layout: "YYYY/MM/DD HH:MM:SS file.cc:LINE: message", local time.
// Until OpenLogFile succeeds, lines go to standard error only, with the
// date and time but without the file and line.
#ifndef KORVADEL_SHARE_LOG_H_
#define KORVADEL_SHARE_LOG_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"

namespace korvadel {

// Opens (creating with mode 0666 less the umask) `path` for appending and
// makes it the second destination of every later line. The file is never
// closed. Returns the open error, naming the file, on failure.
absl::Status OpenLogFile(const std::string& path);

// Writes one line to every destination, each in a single write, under one
// lock so that lines of concurrent threads never interleave. A newline is
// added only when `message` does not already end with one.
void LogLine(const char* file, int line, std::string_view message);

// Logs like LogLine and then ends the process at once with status 1.
[[noreturn]] void FatalLine(const char* file, int line, std::string_view message);

// Formats a complete line without its trailing newline rule applied; exposed
// for tests. `file` may be empty, which drops the "file:LINE: " part.
std::string FormatLogLine(time_t when, std::string_view file, int line,
                          std::string_view message);

}  // namespace korvadel

// KLOG("Failed to mount %s: %s", id, status.message());
#define KLOG(...) ::korvadel::LogLine(__FILE__, __LINE__, ::absl::StrFormat(__VA_ARGS__))
#define KFATAL(...) ::korvadel::FatalLine(__FILE__, __LINE__, ::absl::StrFormat(__VA_ARGS__))

#endif  // KORVADEL_SHARE_LOG_H_
