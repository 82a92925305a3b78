/*
 * Makes a share mount through open_tree, mount_setattr and move_mount, with or without an owner
 * mapping, and marks failures with status payloads. These let callers tell a kernel that cannot
 * map, a kernel without the mount calls, or a refused placement beneath apart from other faults.
 * mountForOwners picks mapped or unmapped by the owners' policy and falls back to unmapped only
 * when the error carries the cannot-map payload; the query functions read the payloads back.
 */
#include "share/mount/owner_mount.h"

#include <fcntl.h>
#include <sys/mount.h>

#include <cerrno>

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/types/optional.h"
#include "share/base/errors.h"
#include "share/base/unique_fd.h"
#include "share/log/log.h"
#include "share/mount/id_map.h"
#include "share/mount/user_namespace.h"

// Debian 12's headers predate it.
#ifndef MOVE_MOUNT_BENEATH
#define MOVE_MOUNT_BENEATH 0x00000200
#endif

namespace korvadel {
namespace {

// Set on an error that says the kernel cannot map here, with the reason in
// English; errors without it are never fallen back from.
constexpr char cannotMapPayload[] = "korvadel/mount/cannot-map";
// Set on ENOSYS from any of the mount calls.
constexpr char noMountCallsPayload[] = "korvadel/mount/no-mount-calls";
// Set on EINVAL from putting a mount beneath another.
constexpr char refusedBeneathPayload[] = "korvadel/mount/refused-beneath";

// The errnos with which the kernel refuses to map, rather than the code
// being at fault.
bool refusesToMap(int err) {
  return err == EINVAL || err == EPERM || err == ENOSYS || err == ENOSPC;
}

// Keeps the error's code and message; only the payload, read back by cannotMapBecause, says a
// fallback is allowed.
absl::Status withCannotMap(absl::Status error, const std::string& why) {
  error.SetPayload(cannotMapPayload, absl::Cord(why));
  return error;
}

// `error`, marked when `err` says the kernel lacks the call.
absl::Status withoutMountCalls(absl::Status error, int err) {
  if (err == ENOSYS) error.SetPayload(noMountCallsPayload, absl::Cord("ENOSYS"));
  return error;
}

std::string flagsText(ShareMode mode) {
  return mode == ShareMode::readOnly ? "nosuid,nodev,ro" : "nosuid,nodev";
}

std::string placementText(Placement where) {
  return where == Placement::beneath ? " (beneath the mount there)" : "";
}

// The user namespace that shows owners.App as owners.Writer.
absl::StatusOr<UniqueFd> mappingNamespace(const ShareOwners& owners) {
  // Maps the uid and the gid separately, each from the application's id to the writer's; an id
  // that buildIdMap rejects ends here with its error and no namespace.
  KORVADEL_ASSIGN_OR_RETURN(std::vector<IdMapLine> uids,
                            buildIdMap(owners.App.Uid, owners.Writer.Uid));
  KORVADEL_ASSIGN_OR_RETURN(std::vector<IdMapLine> gids,
                            buildIdMap(owners.App.Gid, owners.Writer.Gid));
  absl::StatusOr<UniqueFd> ns = makeUserNamespace(formatIdMap(uids), formatIdMap(gids));
  if (!ns.ok()) {
    absl::Status error = prefixError(ns.status(), "mount failed");
    // The namespace's own refusals: too many of them, or none allowed here.
    switch (ns.status().code()) {
      case absl::StatusCode::kResourceExhausted:
        return withCannotMap(error, "the kernel allows no more user namespaces");
      case absl::StatusCode::kPermissionDenied:
      case absl::StatusCode::kInvalidArgument:
      case absl::StatusCode::kUnimplemented:
        return withCannotMap(
            error, absl::StrCat("the kernel refuses a user namespace: ", ns.status().message()));
      // Any other code from makeUserNamespace returns unmarked and so is never fallen back from.
      default:
        return error;
    }
  }
  return ns;
}

// open_tree → mount_setattr → move_mount; `userns` is -1 for no mapping.
absl::Status cloneSetAttach(const OwnerMountRequest& request, int userns,
                            const std::string& flags) {
  // OPEN_TREE_CLONE without AT_RECURSIVE copies only the data folder's own mount, detached; with
  // AT_EMPTY_PATH and "" the descriptor itself is the source.
  UniqueFd tree(
      open_tree(request.DataFolder, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
  if (tree.get() < 0) {
    const int err = errno;
    absl::Status error =
        absl::ErrnoToStatus(err, absl::StrCat("mount failed: open_tree ", request.DataPath));
    return withoutMountCalls(std::move(error), err);
  }

  // Zeroed so attr_clr, propagation and userns_fd start empty; the attributes go on while the
  // clone is still unreachable.
  mount_attr attr = {};
  attr.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
  if (request.Mode == ShareMode::readOnly) attr.attr_set |= MOUNT_ATTR_RDONLY;
  if (userns >= 0) {
    attr.attr_set |= MOUNT_ATTR_IDMAP;
    attr.userns_fd = userns;
  }
  if (mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attr, sizeof(attr)) != 0) {
    const int err = errno;
    absl::Status error = absl::ErrnoToStatus(
        err, absl::StrFormat("mount failed: mount_setattr %s (%s)", request.DataPath, flags));
    // Without a mapping, no errno here means the kernel cannot map, so only ENOSYS is marked, as
    // missing mount calls.
    if (userns < 0) return withoutMountCalls(std::move(error), err);
    // With a mapping, EINVAL, EPERM, ENOSYS and ENOSPC become cannot-map reasons, so ENOSYS here
    // leads to a fallback rather than to the missing-calls mark.
    if (refusesToMap(err)) {
      return withCannotMap(error, err == EINVAL   ? "the file system cannot map owners"
                                  : err == ENOSYS ? "the kernel cannot map owners"
                                  : err == ENOSPC
                                      ? "the kernel allows no more idmapped mounts"
                                      : "the kernel does not let this service map owners");
    }
    return error;
  }

  unsigned int moveFlags = MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH;
  if (request.Where == Placement::beneath) moveFlags |= MOVE_MOUNT_BENEATH;
  // Target with an empty path and MOVE_MOUNT_T_EMPTY_PATH attaches at the descriptor itself.
  if (move_mount(tree.get(), "", request.Target, "", moveFlags) != 0) {
    // Closing the tree, still detached, undoes it.
    const int err = errno;
    absl::Status error = withoutMountCalls(
        absl::ErrnoToStatus(
            err, absl::StrFormat("mount failed: move_mount %s -> %s%s", request.DataPath,
                                 request.TargetPath,
                                 request.Where == Placement::beneath ? " (beneath)" : "")),
        err);
    // Only EINVAL with beneath is marked, so the caller may retry onTop; EINVAL onTop stays
    // unmarked.
    if (request.Where == Placement::beneath && err == EINVAL) {
      error.SetPayload(refusedBeneathPayload, absl::Cord("EINVAL"));
    }
    return error;
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status mountMapped(const OwnerMountRequest& request, const ShareOwners& owners) {
  const std::string flags = flagsText(request.Mode);
  KLOG("SYSTEM: Mounting %s -> %s with owners mapped (%s seen as %s; %s)%s", request.DataPath,
       request.TargetPath, ownerText(owners.App), ownerText(owners.Writer), flags,
       placementText(request.Where));
  KORVADEL_ASSIGN_OR_RETURN(UniqueFd ns, mappingNamespace(owners));
  return cloneSetAttach(request, ns.get(),
                        absl::StrFormat("idmap %s as %s, %s", ownerText(owners.App),
                                        ownerText(owners.Writer), flags));
}

absl::Status mountUnmapped(const OwnerMountRequest& request) {
  const std::string flags = flagsText(request.Mode);
  KLOG("SYSTEM: Mounting %s -> %s (%s)%s", request.DataPath, request.TargetPath, flags,
       placementText(request.Where));
  return cloneSetAttach(request, -1, flags);
}

absl::StatusOr<MadeOwnerMount> mountForOwners(const OwnerMountRequest& request,
                                              const ShareOwners& owners) {
  // A plain policy is refused before anything is mounted.
  if (owners.Mapping == OwnerMapping::plain) {
    return absl::FailedPreconditionError(
        absl::StrCat("mount failed: ", request.DataPath, " needs no owner mapping: ", owners.Why));
  }
  if (owners.Mapping == OwnerMapping::mapped) {
    absl::Status mapped = mountMapped(request, owners);
    if (mapped.ok()) return MadeOwnerMount{true, ""};
    // Example: mount_setattr with a mapping fails with ENOSPC, so why is "the kernel allows no
    // more idmapped mounts"; the warning is logged, the unmapped mount is made and {false, why}
    // returned. An EBADF leaves why empty, and its error returns.
    std::string why = cannotMapBecause(mapped);
    if (why.empty()) return mapped;
    KLOG("Warning: cannot map the owners of %s for %s: %s; mounting it unmapped", request.DataPath,
         request.TargetPath, why);
    KORVADEL_RETURN_IF_ERROR(mountUnmapped(request));
    return MadeOwnerMount{false, why};
  }
  // For unmappedRootOwner no mapping is tried, and the policy's own reason goes back as Why.
  KORVADEL_RETURN_IF_ERROR(mountUnmapped(request));
  return MadeOwnerMount{false, owners.Why};
}

std::string cannotMapBecause(const absl::Status& error) {
  absl::optional<absl::Cord> why = error.GetPayload(cannotMapPayload);
  // An error without the payload, including an OK status, gives an empty string.
  return why ? std::string(*why) : "";
}

bool mountCallsMissing(const absl::Status& error) {
  return error.GetPayload(noMountCallsPayload).has_value();
}

bool refusedBeneath(const absl::Status& error) {
  return error.GetPayload(refusedBeneathPayload).has_value();
}

// With both descriptors -1 nothing can be moved; EBADF or any errno other than EINVAL and ENOSYS
// counts as support.
bool kernelMountsBeneath() {
  // A kernel that knows the flag gets as far as the descriptors and finds
  // them bad; one that does not refuses the flag first.
  return move_mount(-1, "", -1, "",
                    MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH | MOVE_MOUNT_BENEATH) != 0 &&
         errno != EINVAL && errno != ENOSYS;
}

}  // namespace korvadel
