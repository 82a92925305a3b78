/*
 * Finds, in one reading of the mount table, which mounts show an application's data folder, by
 * comparing each entry's device and root with what the folder shows rather than by its mount
 * point. DataFolders::find places the source root through its mount ID and its path, and notes
 * data folders that are mounted in place; sourceOf and deployIdShownBy then go from a deploy ID to
 * a source and back. ShareMounts gathers the entries strictly below each home, keyed by uid and
 * deploy ID, and CoveredMounts keeps hidden mounts out of the flags the queries read.
 * readUnmappedOwners fills unmappedOwners and has to come after construction.
 */
#include "share/mount/share_mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_set>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "share/base/errors.h"
#include "share/mount/safe_dir.h"

namespace korvadel {
namespace {

// What the kernel appends to the root of a mount whose folder was removed.
constexpr absl::string_view deletedSuffix = "//deleted";

// Example: "/vol/apps/abc//deleted" becomes "/vol/apps/abc"; a root without the suffix comes back
// unchanged.
absl::string_view withoutDeleted(absl::string_view root) {
  if (absl::EndsWith(root, deletedSuffix)) root.remove_suffix(deletedSuffix.size());
  return root;
}

// `name` inside the folder `dir` of a filesystem, `dir` being "/" or a path
// without a final slash.
std::string childPath(const std::string& dir, absl::string_view name) {
  // Example: with name "abc", dir "/" gives "/abc" and dir "/vol/apps" gives "/vol/apps/abc".
  return dir == "/" ? absl::StrCat("/", name) : absl::StrCat(dir, "/", name);
}

MountSource sourceOfEntry(const MountEntry& entry) {
  return {entry.major, entry.minor, std::string(withoutDeleted(entry.root))};
}

absl::StatusOr<std::string> pathOf(int fd) {
  const std::string link = absl::StrFormat("/proc/self/fd/%d", fd);
  std::string path(4096, '\0');
  ssize_t n = readlink(link.c_str(), path.data(), path.size());
  if (n < 0) return absl::ErrnoToStatus(errno, "readlink " + link);
  // readlink writes no terminating NUL, so the string is cut to the n bytes it returned.
  path.resize(static_cast<size_t>(n));
  return path;
}

// The single path component that follows `prefix` in `path`, or "".
absl::string_view componentAfter(absl::string_view path, absl::string_view prefix) {
  // Example: prefix "/t/u/" gives "abc" for "/t/u/abc", but "" for "/t/u/abc/x" or for any path
  // that does not start with the prefix.
  if (!absl::StartsWith(path, prefix)) return {};
  absl::string_view rest = path.substr(prefix.size());
  return rest.find('/') == absl::string_view::npos ? rest : absl::string_view();
}

// True when `entry` shows `source`: the same device and root, or the root
// of that folder since removed (the kernel then lists "<root>//deleted").
bool showsSource(const MountEntry& entry, const MountSource& source) {
  return entry.major == source.major && entry.minor == source.minor &&
         withoutDeleted(entry.root) == source.root;
}

}  // namespace

std::vector<const MountEntry*> mountsBelow(const MountTable& table, const MountSource& source,
                                           const std::string& dir) {
  const std::string prefix = absl::StrCat(dir, "/");
  std::vector<const MountEntry*> found;
  for (const MountEntry& entry : table) {
    if (entry.mountPoint.size() > prefix.size() && absl::StartsWith(entry.mountPoint, prefix) &&
        showsSource(entry, source)) {
      found.push_back(&entry);
    }
  }
  return found;
}

absl::StatusOr<DataFolders> DataFolders::find(int sourceRootFd, const MountTable& table) {
  absl::StatusOr<uint64_t> mountId = mountIdOf(sourceRootFd);
  if (!mountId.ok()) return mountId.status();
  absl::StatusOr<std::string> path = pathOf(sourceRootFd);
  if (!path.ok()) return path.status();

  const MountEntry* holder = nullptr;
  // There is no break: should several entries carry the ID, the last one in table order is taken.
  for (const MountEntry& entry : table) {
    if (entry.mountId == *mountId) holder = &entry;
  }
  if (holder == nullptr) {
    return absl::NotFoundError(
        absl::StrFormat("mount %d of %s is not in the mount table", *mountId, *path));
  }
  // The source root's place in its filesystem: the mount's root, then the
  // way from the mount point down to the folder.
  absl::string_view below = *path;
  // Example: mount point "/srv", mount root "/vol" and path "/srv/apps" make below "/apps" and the
  // place "/vol/apps"; with mount root "/" the place is "/apps" alone.
  if (holder->mountPoint != "/") {
    if (!absl::StartsWith(below, holder->mountPoint)) {
      return absl::FailedPreconditionError(
          absl::StrFormat("%s does not lie below its mount point %s", *path, holder->mountPoint));
    }
    below.remove_prefix(holder->mountPoint.size());
  }
  DataFolders folders;
  folders.root_ = sourceOfEntry(*holder);
  if (!below.empty() && below != "/") {
    folders.root_.root =
        folders.root_.root == "/" ? std::string(below) : absl::StrCat(folders.root_.root, below);
  }
  const std::string prefix = *path == "/" ? "/" : *path + "/";
  for (const MountEntry& entry : table) {
    absl::string_view name = componentAfter(entry.mountPoint, prefix);
    // Assignment replaces an earlier entry of the same name, so the last one in table order, the
    // top mount, is kept.
    if (!name.empty()) folders.ownMounts_[std::string(name)] = sourceOfEntry(entry);
  }
  return folders;
}

MountSource DataFolders::sourceOf(const std::string& deployid) const {
  if (auto own = ownMounts_.find(deployid); own != ownMounts_.end()) return own->second;
  // Example: place "/vol/apps" and deploy ID "abc" give "/vol/apps/abc" on the source root's
  // device.
  return {root_.major, root_.minor, childPath(root_.root, deployid)};
}

std::string DataFolders::deployIdShownBy(const MountEntry& entry) const {
  // Few data folders are mount points of their own, if any.
  for (const auto& [deployid, source] : ownMounts_) {
    if (showsSource(entry, source)) return deployid;
  }
  if (entry.major != root_.major || entry.minor != root_.minor) return "";
  const std::string prefix = root_.root == "/" ? "/" : root_.root + "/";
  // Example: place "/vol/apps" and root "/vol/apps/abc//deleted" give "abc"; a mount of
  // "/vol/apps/abc/sub" gives "".
  std::string deployid(componentAfter(withoutDeleted(entry.root), prefix));
  // A folder that has a mount of its own shows that mount, not what lies
  // beneath it.
  if (ownMounts_.contains(deployid)) return "";
  return deployid;
}

namespace {

std::string placeKey(uint64_t mountId, const std::string& mountPoint) {
  return absl::StrCat(mountId, " ", mountPoint);
}

}  // namespace

CoveredMounts::CoveredMounts(const MountTable& table, const std::string& dir) {
  const std::string prefix = dir + "/";
  // A mount records its parent's ID at its own mount point, so a parent at that same point is
  // covered: mount 41 on parent 30, both at /t/1000/docs, records "30 /t/1000/docs", and mount 30
  // is then contained.
  for (const MountEntry& entry : table) {
    if (absl::StartsWith(entry.mountPoint, prefix)) {
      places_.insert(placeKey(entry.parentId, entry.mountPoint));
    }
  }
}

bool CoveredMounts::contains(const MountEntry& entry) const {
  return places_.contains(placeKey(entry.mountId, entry.mountPoint));
}

void ShareMounts::add(const MountEntry& entry, const CoveredMounts& covered, std::string uid,
                      std::string deployid) {
  const bool readOnly = isReadOnly(entry);
  const bool mapped = isIdmapped(entry);
  // The NUL keeps pairs such as "1"+"23" and "12"+"3" apart. The entry is made even for a covered
  // mount, so isMounted holds when all of a share's mounts are covered.
  Seen& seen = seen_[absl::StrCat(uid, absl::string_view("\0", 1), deployid)];
  // Only seen mounts set the flags, and a flag stays set once it is set.
  if (!covered.contains(entry)) {
    seen.writable |= !readOnly;
    seen.unmapped |= !mapped;
  }
  mounts_.push_back({std::move(uid), std::move(deployid), entry.mountPoint, readOnly, mapped});
}

ShareMounts::ShareMounts(const MountTable& table, const DataFolders& folders,
                         const std::string& targetRoot) {
  const std::string prefix = targetRoot + "/";
  const CoveredMounts covered(table, targetRoot);
  for (const MountEntry& entry : table) {
    if (!absl::StartsWith(entry.mountPoint, prefix)) continue;
    absl::string_view rest = absl::string_view(entry.mountPoint).substr(prefix.size());
    size_t slash = rest.find('/');
    // Strictly below a home: a user ID and at least one more component.
    if (slash == 0 || slash == absl::string_view::npos || slash + 1 == rest.size()) continue;
    std::string deployid = folders.deployIdShownBy(entry);
    if (deployid.empty()) continue;
    add(entry, covered, std::string(rest.substr(0, slash)), std::move(deployid));
  }
}

ShareMounts ShareMounts::atSharePlaces(const MountTable& table, const std::string& targetRoot) {
  ShareMounts found;
  const std::string prefix = targetRoot + "/";
  const CoveredMounts covered(table, targetRoot);
  for (const MountEntry& entry : table) {
    if (!absl::StartsWith(entry.mountPoint, prefix)) continue;
    std::vector<std::string> parts =
        absl::StrSplit(absl::string_view(entry.mountPoint).substr(prefix.size()), '/');
    // Only exactly "<uid>/<shareFolderName>/<deploy ID>" is taken, with no part empty; anything
    // deeper is skipped.
    if (parts.size() != 3 || parts[0].empty() || parts[1] != shareFolderName || parts[2].empty()) {
      continue;
    }
    found.add(entry, covered, std::move(parts[0]), std::move(parts[2]));
  }
  return found;
}

absl::StatusOr<UniqueFd> openSourceRoot(const MountLayout& layout) {
  absl::StatusOr<UniqueFd> root = openDirectory(layout.sourceRoot, /*create=*/false);
  // NotFound passes through unchanged, so callers can tell a missing source root apart; any other
  // error gets a message that names the root.
  if (root.ok() || absl::IsNotFound(root.status())) return root;
  return prefixError(root.status(), absl::StrCat("cannot open source root ", layout.sourceRoot));
}

void ShareMounts::readUnmappedOwners(const std::string& targetRoot, int sourceRoot) {
  // Each home once, though it holds many shares.
  std::unordered_map<std::string, std::optional<Owner>> homes;
  for (const HomeMount& mount : mounts_) {
    Seen& seen = seen_[absl::StrCat(mount.uid, absl::string_view("\0", 1), mount.deployid)];
    // Skips shares whose seen mounts are all idmapped, and shares whose owners were already found
    // through an earlier mount of theirs.
    if (!seen.unmapped || seen.owners) continue;
    // Only a uid's first share stats its home; a failed stat leaves the owner empty, so that
    // home's later shares are skipped without another try.
    auto [home, added] = homes.try_emplace(mount.uid);
    struct stat st;
    if (added && fstatat(AT_FDCWD, absl::StrCat(targetRoot, "/", mount.uid).c_str(), &st,
                         AT_SYMLINK_NOFOLLOW) == 0) {
      home->second = Owner{st.st_uid, st.st_gid};
    }
    if (!home->second ||
        fstatat(sourceRoot, mount.deployid.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    OwnerMapping mapping = mappingFor(*home->second, Owner{st.st_uid, st.st_gid});
    // plain is not stored, so a later mount of the same share in mounts_ reads the owners again.
    if (mapping != OwnerMapping::plain) seen.owners = mapping;
  }
}

std::optional<OwnerMapping> ShareMounts::unmappedOwners(const std::string& uid,
                                                        const std::string& deployid) const {
  auto share = seen_.find(absl::StrCat(uid, absl::string_view("\0", 1), deployid));
  // Absent for an unknown share and for one whose seen mounts are all idmapped, whatever owners
  // holds.
  if (share == seen_.end() || !share->second.unmapped) return std::nullopt;
  return share->second.owners;
}

bool ShareMounts::isMounted(const std::string& uid, const std::string& deployid) const {
  return seen_.contains(absl::StrCat(uid, absl::string_view("\0", 1), deployid));
}

bool ShareMounts::isMountedReadOnly(const std::string& uid, const std::string& deployid) const {
  auto share = seen_.find(absl::StrCat(uid, absl::string_view("\0", 1), deployid));
  // writable is set only by a seen mount, so a share whose mounts are all covered counts as
  // read-only.
  return share != seen_.end() && !share->second.writable;
}

bool ShareMounts::isMountedMapped(const std::string& uid, const std::string& deployid) const {
  auto share = seen_.find(absl::StrCat(uid, absl::string_view("\0", 1), deployid));
  // This is likewise true when every mount is covered, since nothing then sets unmapped.
  return share != seen_.end() && !share->second.unmapped;
}

}  // namespace korvadel
