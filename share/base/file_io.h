// Whole-file reads and whole-buffer writes on POSIX descriptors, with errors
// that name the file.
#ifndef KORVADEL_SHARE_BASE_FILE_IO_H_
#define KORVADEL_SHARE_BASE_FILE_IO_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace korvadel {

// Returns the whole content of `path`. Errors (NotFound for a missing file)
// name the file.
absl::StatusOr<std::string> readWholeFile(const std::string& path);

// Writes all of `text` to `fd`, continuing after short writes and signals,
// so a caller's text is never cut. `name` names the file in the error. When
// `written` is given, it gets how many bytes did reach the file, also when
// a later write failed.
absl::Status writeAll(int fd, std::string_view text, const std::string& name,
                      size_t* written = nullptr);

// Syncs the folder that holds `path`, so that a rename into it is durable.
// Errors name the folder.
absl::Status syncFolderOf(const std::string& path);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_BASE_FILE_IO_H_
