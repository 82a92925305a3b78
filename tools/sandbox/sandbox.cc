#include "tools/sandbox/sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/status/status.h"
#include "share/base/settings.h"

namespace korvadel {
namespace {

absl::Status errnoStatus(const std::string& what) { return absl::ErrnoToStatus(errno, what); }

absl::Status makeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return errnoStatus("mkdir " + path);
  return absl::OkStatus();
}

absl::Status checkMountPoint(const std::string& path) {
  struct statx st;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &st) != 0) {
    return errnoStatus("stat " + path);
  }
  if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
      (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0) {
    return absl::FailedPreconditionError(
        path + " is not a mount point: bind it onto itself and make it shared first");
  }
  return absl::OkStatus();
}

absl::Status loopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoStatus("socket for lo");
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  absl::Status status;
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    status = errnoStatus("get flags of lo");
  } else {
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) status = errnoStatus("bring lo up");
  }
  close(fd);
  return status;
}

// Over a tmpfs the homes get a shared mount of their own: bound onto
// themselves, so that they are a mount whose propagation can be set.
absl::Status shareFreshHomes() {
  if (mount(homesRoot, homesRoot, nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, homesRoot, nullptr, MS_SHARED, nullptr) != 0) {
    return errnoStatus(std::string("make ") + homesRoot + " a shared mount");
  }
  return absl::OkStatus();
}

// The host's homes mount comes in as a peer: a clone of it taken before
// everything is made private (a clone of a shared mount joins its peers),
// put where the bound folder brought a private copy of it.
absl::Status attachHostHomes(int clone) {
  if (umount2(homesRoot, MNT_DETACH) != 0) {
    return errnoStatus(std::string("unmount the private copy of ") + homesRoot);
  }
  if (move_mount(clone, "", AT_FDCWD, homesRoot, MOVE_MOUNT_F_EMPTY_PATH) != 0) {
    return errnoStatus(std::string("mount the host's homes on ") + homesRoot);
  }
  return absl::OkStatus();
}

// A namespace made from this one, in which the homes mount is a peer of
// ours and every other mount a private copy. The process only waits;
// whoever looks through its eyes uses /proc/<pid>/root and
// /proc/<pid>/mountinfo.
absl::StatusOr<pid_t> startFileManager() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return errnoStatus("pipe to the file manager");
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return errnoStatus("fork the file manager");
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    char ok = unshare(CLONE_NEWNS) == 0 ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  const bool told = read(ready[0], &ok, 1) == 1;
  close(ready[0]);
  if (!told || !ok) return absl::InternalError("the file manager's namespace could not be made");
  return child;
}

absl::Status enterMounts(const SandboxOptions& options, int hostHomes) {
  // Nothing mounted from here on may propagate back to the host, but
  // through the homes when they are the host's peer.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return errnoStatus("make / private");
  }
  if (options.TovappFolder.empty()) {
    if (mount("tovapp", platformRoot, "tmpfs", 0, "mode=0755") != 0) {
      return errnoStatus(std::string("mount tmpfs on ") + platformRoot);
    }
    if (absl::Status made = makeDirectory(std::string(platformRoot) + "/run"); !made.ok()) {
      return made;
    }
    if (absl::Status made = makeDirectory(homesRoot); !made.ok()) return made;
    return options.SharedHomes ? shareFreshHomes() : absl::OkStatus();
  }
  if (mount(options.TovappFolder.c_str(), platformRoot, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return errnoStatus("bind " + options.TovappFolder + " on " + platformRoot);
  }
  return hostHomes >= 0 ? attachHostHomes(hostHomes) : absl::OkStatus();
}

}  // namespace

absl::StatusOr<Sandbox> enterSandbox(const SandboxOptions& options) {
  if (options.FileManager && !options.SharedHomes) {
    return absl::InvalidArgumentError("a file manager sees shares only through shared homes");
  }
  const bool hostPeer = options.SharedHomes && !options.TovappFolder.empty();
  const std::string hostHomes = options.TovappFolder + "/run/home";
  if (hostPeer) {
    if (absl::Status checked = checkMountPoint(hostHomes); !checked.ok()) return checked;
  }
  if (absl::Status made = makeDirectory(platformRoot); !made.ok()) return made;
  if (unshare(CLONE_NEWNS | (options.Network ? CLONE_NEWNET : 0)) != 0) {
    return errnoStatus(options.Network ? "unshare the mount and network namespaces (needs root)"
                                       : "unshare the mount namespace (needs root)");
  }
  int clone = -1;
  if (hostPeer) {
    clone = open_tree(AT_FDCWD, hostHomes.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    if (clone < 0) return errnoStatus("clone the mount of " + hostHomes);
  }
  absl::Status mounted = enterMounts(options, clone);
  if (clone >= 0) close(clone);
  if (!mounted.ok()) return mounted;

  Sandbox sandbox;
  if (options.FileManager) {
    absl::StatusOr<pid_t> started = startFileManager();
    if (!started.ok()) return started.status();
    sandbox.FileManager = *started;
  }
  if (options.Network) {
    if (absl::Status up = loopbackUp(); !up.ok()) return up;
  }
  return sandbox;
}

}  // namespace korvadel
