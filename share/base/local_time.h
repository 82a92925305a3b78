// Times written for people to read: the log's lines, the access lines and
// the names of files put aside, all in the machine's local time.
#ifndef KORVADEL_SHARE_BASE_LOCAL_TIME_H_
#define KORVADEL_SHARE_BASE_LOCAL_TIME_H_

#include <ctime>
#include <string>

namespace korvadel {

// Returns `when` in local time as strftime writes it with `format`, such as
// "%Y/%m/%d %H:%M:%S" for "2026/01/31 23:59:07". The formats are the
// program's own and short; a text longer than 63 bytes comes back empty.
std::string formatLocalTime(time_t when, const char* format);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_BASE_LOCAL_TIME_H_
