#include "sandbox.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvadel_test {
namespace {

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

}  // namespace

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
  return LoopbackUp();
}

}  // namespace korvadel_test
