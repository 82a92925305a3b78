/*
 * Opens directories as O_PATH descriptors one path component at a time, from / or from a held
 * parent, optionally creating missing ones. It also reads the mount ID of a descriptor with statx
 * or, failing that, from /proc fdinfo.
 */
#include "share/mount/safe_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "share/base/file_io.h"

namespace korvadel {
namespace {

// Why opening `name` as a directory without following it failed with
// ENOTDIR or ELOOP. Looked up again only to word the message.
absl::Status refusal(int parent, const std::string& name, const std::string& path, int err) {
  struct stat st;
  // ELOOP comes from O_NOFOLLOW meeting a symbolic link and ENOTDIR from O_DIRECTORY meeting
  // something else; if the lookup fails or finds a directory, the open's own errno is reported.
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return absl::FailedPreconditionError(path + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return absl::FailedPreconditionError(path + " is not a directory");
  }
  return absl::ErrnoToStatus(err, "open " + path);
}

absl::StatusOr<UniqueFd> openStep(int parent, const std::string& name, const std::string& path,
                                  bool follow, bool create) {
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  // Two rounds: the second opens what this call (or a racing one) created.
  for (int round = 0; round < 2; ++round) {
    int fd = openat(parent, name.c_str(), flags);
    if (fd >= 0) return UniqueFd(fd);
    int err = errno;
    if (err == ENOTDIR || err == ELOOP) return refusal(parent, name, path, err);
    if (err != ENOENT) return absl::ErrnoToStatus(err, "open " + path);
    if (!create) return absl::NotFoundError(path + " does not exist");
    // EEXIST means another caller made it first, and the next round opens it; a second ENOENT
    // after creating ends the loop as Unavailable.
    if (mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
      return absl::ErrnoToStatus(errno, "mkdir " + path);
    }
  }
  return absl::UnavailableError(path + " disappeared while it was being opened");
}

}  // namespace

// Follows symbolic links at every step. Empty parts are skipped, so "/srv//data/" opens /srv then
// /srv/data, and "" or "/" gives / itself.
absl::StatusOr<UniqueFd> openDirectory(const std::string& path, bool create) {
  int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return absl::ErrnoToStatus(errno, "open /");
  UniqueFd current(root);
  std::string walked;
  for (const std::string& part :
       std::vector<std::string>(absl::StrSplit(path, '/', absl::SkipEmpty()))) {
    walked += "/" + part;
    absl::StatusOr<UniqueFd> next = openStep(current.get(), part, walked, /*follow=*/true, create);
    if (!next.ok()) return next.status();
    current = std::move(*next);
  }
  return current;
}

absl::StatusOr<UniqueFd> openSubdirectory(int parent, const std::string& name,
                                          const std::string& path, bool create) {
  // Never follows, so a symbolic link as `name` is refused.
  return openStep(parent, name, path, /*follow=*/false, create);
}

absl::StatusOr<uint64_t> mountIdOf(int fd) {
  struct statx stx;
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0) {
    return absl::ErrnoToStatus(errno, "statx descriptor " + std::to_string(fd));
  }
  // A kernel that does not report the mount ID leaves this bit clear in stx_mask.
  if (stx.stx_mask & STATX_MNT_ID) return stx.stx_mnt_id;
  return mountIdFromFdinfo(fd);
}

absl::StatusOr<uint64_t> mountIdFromFdinfo(int fd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
  absl::StatusOr<std::string> text = readWholeFile(path);
  if (!text.ok()) return text.status();
  for (absl::string_view line : absl::StrSplit(*text, '\n')) {
    // A line such as "mnt_id:<tab>42" splits at its first colon into "mnt_id" and "<tab>42", which
    // trims to 42.
    std::pair<absl::string_view, absl::string_view> field =
        absl::StrSplit(line, absl::MaxSplits(':', 1));
    uint64_t id;
    if (field.first == "mnt_id" &&
        absl::SimpleAtoi(absl::StripAsciiWhitespace(field.second), &id)) {
      return id;
    }
  }
  return absl::NotFoundError(path + " has no mnt_id");
}

}  // namespace korvadel
