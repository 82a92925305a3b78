#include "mounter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "command.h"
#include "file_io.h"
#include "keyed_mutex.h"
#include "log.h"
#include "log_escape.h"
#include "safe_dir.h"

namespace korvadel {
namespace {

// Turns for the operations on one target path, so that two concurrent
// shares cannot both find it unmounted and stack two mounts, and an
// unshare never runs between a share's check and its mount.
KeyedMutex targetTurns;

// IDs become single path components; anything else could climb out of the
// home or into another user's.
absl::Status checkComponent(const char* what, const std::string& id) {
  if (id.empty() || id == "." || id == ".." ||
      id.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "invalid %s \"%s\": must be a single path component", what,
        absl::CHexEscape(id)));
  }
  return absl::OkStatus();
}

absl::Status checkIds(const std::string& uid, const std::string& deployid) {
  absl::Status status = checkComponent("user ID", uid);
  if (status.ok()) status = checkComponent("deploy ID", deployid);
  return status;
}

std::string targetPathOf(const MountLayout& layout, const std::string& uid,
                         const std::string& deployid) {
  return shareTargetPath(layout.targetRoot, uid, deployid);
}

// The descriptor path under which the program run by runCommand sees the
// descriptor it was passed.
std::string passedFdPath() { return absl::StrFormat("/proc/self/fd/%d", kPassedFd); }

// The user's Korvadel folder and the share's folder inside it, reached
// without following any link below the target root.
struct TargetDirs {
  UniqueFd shareFolder;
  UniqueFd folder;
};

absl::StatusOr<TargetDirs> openTarget(const MountLayout& layout, const std::string& uid,
                                      const std::string& deployid, bool create) {
  absl::StatusOr<UniqueFd> root = openDirectory(layout.targetRoot, create);
  if (!root.ok()) return root.status();
  const std::string homePath = layout.targetRoot + "/" + uid;
  absl::StatusOr<UniqueFd> home = openSubdirectory(root->get(), uid, homePath, create);
  if (!home.ok()) return home.status();
  const std::string sharePath = homePath + "/" + shareFolderName;
  absl::StatusOr<UniqueFd> share =
      openSubdirectory(home->get(), shareFolderName, sharePath, create);
  if (!share.ok()) return share.status();
  absl::StatusOr<UniqueFd> folder =
      openSubdirectory(share->get(), deployid, sharePath + "/" + deployid, create);
  if (!folder.ok()) return folder.status();
  return TargetDirs{std::move(*share), std::move(*folder)};
}

// A folder is a mount point when it lies on another mount than its parent.
// When that cannot be told, it is taken as not one: umount then works on
// the folder's own descriptor and fails safely instead.
bool isMountPoint(const TargetDirs& target) {
  absl::StatusOr<uint64_t> folder = mountIdOf(target.folder.get());
  absl::StatusOr<uint64_t> parent = mountIdOf(target.shareFolder.get());
  return folder.ok() && parent.ok() && *folder != *parent;
}

// Commands run only after the mutex is released, so request handlers are
// never held up by them.
std::map<std::string, std::string> snapshotShares(ShareState& state) {
  std::lock_guard<std::mutex> lock(state.mu);
  return state.SharedApps;
}

}  // namespace

std::string shareTargetPath(const std::string& targetRoot, const std::string& uid,
                            const std::string& deployid) {
  return absl::StrCat(targetRoot, "/", uid, "/", shareFolderName, "/", deployid);
}

bool isMounted(const std::string& path, const std::string& mountTable) {
  const absl::StatusOr<std::string> table = ReadWholeFile(mountTable);
  if (!table.ok()) return false;
  for (absl::string_view line : absl::StrSplit(*table, '\n')) {
    std::vector<absl::string_view> fields =
        absl::StrSplit(line, absl::ByAnyChar(" \t\v\f\r"), absl::SkipEmpty());
    if (fields.size() >= 2 && fields[1] == path) return true;
  }
  return false;
}

bool isMounted(const std::string& path) { return isMounted(path, MountLayout().mountTable); }

absl::Status mountApp(const MountLayout& layout, const std::string& uid,
                      const std::string& deployid) {
  if (absl::Status ids = checkIds(uid, deployid); !ids.ok()) return ids;
  const std::string sourcePath = layout.sourceRoot + "/" + deployid;
  const std::string targetPath = targetPathOf(layout, uid, deployid);

  KeyedMutex::Lock turn = targetTurns.lock(targetPath);
  if (isMounted(targetPath, layout.mountTable)) return absl::OkStatus();

  // Only a missing source stops the share; the mount reports anything else.
  struct stat st;
  if (stat(sourcePath.c_str(), &st) != 0 && errno == ENOENT) {
    return absl::NotFoundError(absl::StrFormat("source path does not exist: %s", sourcePath));
  }

  absl::StatusOr<TargetDirs> target = openTarget(layout, uid, deployid, /*create=*/true);
  if (!target.ok()) {
    return absl::Status(target.status().code(),
                        absl::StrFormat("failed to create target directory %s: %s",
                                        targetPath, target.status().message()));
  }

  // The mount table names a mount by its escaped path, and a folder whose
  // parent the user renamed shows up under the new name; the descriptor
  // tells for certain, so a second mount is never stacked on the first.
  if (isMountPoint(*target)) return absl::OkStatus();

  KLOG("SYSTEM: Executing mount --bind %s -> %s", escapeControls(sourcePath),
       escapeControls(targetPath));
  // The kernel mounts on exactly the folder that was checked, whatever the
  // user has renamed or linked since.
  CommandResult run = runCommand(
      {"mount", "--no-canonicalize", "--bind", sourcePath, passedFdPath()},
      target->folder.get());
  if (!run.error.ok()) {
    return absl::Status(run.error.code(),
                        absl::StrFormat("mount failed: %s, output: %s",
                                        run.error.message(), run.output));
  }
  return absl::OkStatus();
}

absl::Status mountApp(const std::string& uid, const std::string& deployid) {
  return mountApp(MountLayout(), uid, deployid);
}

absl::Status unmountApp(const MountLayout& layout, const std::string& uid,
                        const std::string& deployid) {
  if (absl::Status ids = checkIds(uid, deployid); !ids.ok()) return ids;
  const std::string targetPath = targetPathOf(layout, uid, deployid);

  KeyedMutex::Lock turn = targetTurns.lock(targetPath);
  absl::StatusOr<TargetDirs> target = openTarget(layout, uid, deployid, /*create=*/false);
  if (absl::IsNotFound(target.status())) return absl::OkStatus();
  if (!target.ok()) {
    return absl::Status(target.status().code(),
                        absl::StrFormat("failed to open target directory %s: %s",
                                        targetPath, target.status().message()));
  }

  KLOG("SYSTEM: Executing umount %s", escapeControls(targetPath));
  CommandResult run;
  if (isMountPoint(*target)) {
    // A mount point can be neither renamed nor removed, so its name inside
    // the held Korvadel folder keeps naming it; the folder's own descriptor
    // would hold the mount busy.
    target->folder.reset();
    run = runCommand({"umount", "--no-canonicalize", passedFdPath() + "/" + deployid},
                     target->shareFolder.get());
  } else {
    // Not mounted: umount says so in its own words.
    run = runCommand({"umount", "--no-canonicalize", passedFdPath()},
                     target->folder.get());
  }
  if (!run.error.ok()) {
    return absl::Status(run.error.code(),
                        absl::StrFormat("umount failed: %s, output: %s",
                                        run.error.message(), run.output));
  }
  // A folder the user filled meanwhile, or one still covered by an older
  // mount, stays; the share itself is undone.
  unlinkat(target->shareFolder.get(), deployid.c_str(), AT_REMOVEDIR);
  return absl::OkStatus();
}

absl::Status unmountApp(const std::string& uid, const std::string& deployid) {
  return unmountApp(MountLayout(), uid, deployid);
}

void restoreMounts(ShareState& state, const MountLayout& layout) {
  for (const auto& [deployid, uid] : snapshotShares(state)) {
    absl::Status mounted = mountApp(layout, uid, deployid);
    if (!mounted.ok()) {
      KLOG("Failed to restore mount for %s (uid: %s): %s", escapeControls(deployid),
           escapeControls(uid), escapeValuesIn(std::string(mounted.message()), {uid, deployid}));
    } else {
      KLOG("Restored mount for %s (uid: %s)", escapeControls(deployid), escapeControls(uid));
    }
  }
}

void restoreMounts() { restoreMounts(globalState, MountLayout()); }

void cleanupMounts(ShareState& state, const MountLayout& layout) {
  for (const auto& [deployid, uid] : snapshotShares(state)) {
    absl::Status unmounted = unmountApp(layout, uid, deployid);
    if (!unmounted.ok()) {
      KLOG("Failed to unmount %s: %s", escapeControls(deployid),
           escapeValuesIn(std::string(unmounted.message()), {uid, deployid}));
    } else {
      KLOG("Unmounted %s", escapeControls(deployid));
    }
  }
}

void cleanupMounts() { cleanupMounts(globalState, MountLayout()); }

}  // namespace korvadel
