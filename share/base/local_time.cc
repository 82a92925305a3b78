/*
 * Formats a local time with strftime into a 64-byte buffer; strftime returns 0 for a text that
 * does not fit, which gives an empty string.
 */
#include "share/base/local_time.h"

namespace korvadel {

std::string formatLocalTime(time_t when, const char* format) {
  struct tm local;
  localtime_r(&when, &local);
  char text[64];
  return std::string(text, strftime(text, sizeof text, format, &local));
}

}  // namespace korvadel
