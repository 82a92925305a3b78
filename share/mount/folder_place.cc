#include "share/mount/folder_place.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "share/base/errors.h"
#include "share/mount/safe_dir.h"

namespace korvadel {
namespace {

// True when `path` is `dir` or lies below it; both start with "/" and end
// without one, unless they are "/".
bool atOrBelow(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return absl::StartsWith(path, dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

std::string joined(const std::string& root, const std::string& below) {
  if (below.empty()) return root;
  if (root == "/") return below;
  return root + below;
}

absl::Status placeError(const std::string& name, absl::string_view cause) {
  return absl::FailedPreconditionError(
      absl::StrCat("cannot place ", name, " in its file system: ", cause));
}

}  // namespace

Nesting nestingOf(const FolderPlace& folder, const FolderPlace& other) {
  if (folder.major != other.major || folder.minor != other.minor) return Nesting::apart;
  if (folder.path == other.path) return Nesting::same;
  if (atOrBelow(other.path, folder.path)) return Nesting::holds;
  if (atOrBelow(folder.path, other.path)) return Nesting::within;
  return Nesting::apart;
}

std::string describePlace(const FolderPlace& place) {
  return absl::StrFormat("%s on device %u:%u", place.path, place.major, place.minor);
}

absl::StatusOr<std::optional<FolderPlace>> placeOf(int fd, const MountTable& table,
                                                   const std::string& name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return prefixError(absl::ErrnoToStatus(errno, "stat"), "cannot place " + name);
  }
  if (st.st_nlink == 0) return std::nullopt;
  absl::StatusOr<uint64_t> id = mountIdOf(fd);
  if (!id.ok()) return prefixError(id.status(), "cannot place " + name);

  // The mount is the one the kernel names for the descriptor, never one
  // found by a path, which a mount on top or a rename could point elsewhere.
  // Its root field and the descriptor's path are both names the kernel
  // makes from the folders themselves when they are read, so a folder moved
  // after it was bound shows where it lies now.
  const MountEntry* mount = nullptr;
  for (const MountEntry& entry : table) {
    if (entry.mountId == *id) mount = &entry;
  }
  if (mount == nullptr)
    return placeError(name, absl::StrCat("mount ", *id, " is not in the mount table"));
  if (absl::EndsWith(mount->root, "//deleted")) return std::nullopt;

  char buf[PATH_MAX + 1];
  const std::string link = absl::StrCat("/proc/self/fd/", fd);
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n < 0)
    return prefixError(absl::ErrnoToStatus(errno, "readlink " + link), "cannot place " + name);
  const std::string path(buf, static_cast<size_t>(n));
  if (path.empty() || path[0] != '/' || !atOrBelow(path, mount->mountPoint)) {
    return placeError(name, absl::StrFormat("its path %s is not below its mount point %s", path,
                                            mount->mountPoint));
  }
  std::string below = path.substr(mount->mountPoint == "/" ? 0 : mount->mountPoint.size());
  if (below == "/") below.clear();
  return FolderPlace{
      .major = mount->major, .minor = mount->minor, .path = joined(mount->root, below)};
}

}  // namespace korvadel
