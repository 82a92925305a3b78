#include "tests/support/sandbox.h"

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
#include <string>

namespace korvadel_test {
namespace {

pid_t fileManager = -1;

absl::Status Errno(const std::string& what) {
  return absl::InternalError(what + ": " + strerror(errno));
}

absl::Status LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  absl::Status status;
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    status = Errno("get flags of lo");
  } else {
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) status = Errno("bring lo up");
  }
  close(fd);
  return status;
}

// A namespace made from this one, in which the homes mount is a peer of
// ours and every other mount a private copy. The process only waits; tests
// look through its eyes by /proc/<pid>/root and /proc/<pid>/mountinfo.
absl::Status StartFileManager() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return Errno("pipe");
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return Errno("fork the file manager");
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
  fileManager = child;
  return absl::OkStatus();
}

}  // namespace

pid_t FileManagerPid() { return fileManager; }

absl::Status EnterSandbox() {
  if (mkdir("/tovapp", 0755) != 0 && errno != EEXIST) return Errno("mkdir /tovapp");
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    return Errno("unshare mount and network namespaces (tests run as root)");
  }
  // Nothing mounted from here on may propagate back to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errno("make / private");
  }
  if (mount("tovapp", "/tovapp", "tmpfs", 0, "mode=0755") != 0) {
    return Errno("mount tmpfs on /tovapp");
  }
  if (mkdir("/tovapp/run", 0755) != 0 || mkdir(kSandboxHomes, 0755) != 0) {
    return Errno("mkdir /tovapp/run/home");
  }
  if (mount(kSandboxHomes, kSandboxHomes, nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, kSandboxHomes, nullptr, MS_SHARED, nullptr) != 0) {
    return Errno("make /tovapp/run/home a shared mount");
  }
  if (absl::Status started = StartFileManager(); !started.ok()) return started;
  return LoopbackUp();
}

}  // namespace korvadel_test
