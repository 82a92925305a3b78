#include "share/mount/user_namespace.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "absl/strings/str_cat.h"
#include "share/base/errors.h"

namespace korvadel {
namespace {

// Enough for the child's one call; it shares this process's memory, so its
// stack must be its own.
constexpr size_t childStackBytes = 16 * 1024;

// A system call as one instruction: the child must not touch errno, which
// it would share with the thread that started it.
long rawCall(long number, long a = 0, long b = 0, long c = 0) {
#if defined(__x86_64__)
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "0"(number), "D"(a), "S"(b), "d"(c)
               : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
  return x0;
#else
  return syscall(number, a, b, c);
#endif
}

// The pipe's two ends as the child got them in its own copy of the
// descriptor table.
struct ChildPipe {
  int readEnd;
  int writeEnd;
};

// The child: closes its copy of the write end, waits until the parent
// closes its own (or dies), then returns, and clone's own code ends it
// with a bare exit call.
int holdNamespace(void* arg) {
  const ChildPipe* pipe = static_cast<const ChildPipe*>(arg);
  rawCall(SYS_close, pipe->writeEnd);
  char byte;
  while (rawCall(SYS_read, pipe->readEnd, reinterpret_cast<long>(&byte), 1) == -EINTR) {
  }
  return 0;
}

// Reaps the child held by `pidfd`; it is ending, or has ended.
void reap(int pidfd) {
  siginfo_t info;
  while (waitid(P_PIDFD, pidfd, &info, WEXITED | __WALL) != 0) {
    if (errno == EINTR) continue;
    // Reaped by someone else: its stack must still not go before it has.
    pollfd ended = {pidfd, POLLIN, 0};
    while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
}

absl::Status writeProcFile(const std::string& path, const std::string& text) {
  UniqueFd file(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (file.get() < 0) return absl::ErrnoToStatus(errno, "open " + path);
  // The kernel takes a map in one write only.
  ssize_t written = write(file.get(), text.data(), text.size());
  if (written < 0 && errno == EINVAL) {
    // A map the kernel finds malformed is this code's fault, never a
    // refusal to fall back from.
    return absl::InternalError(absl::StrCat("write ", path, ": map refused as malformed: ", text));
  }
  if (written < 0) return absl::ErrnoToStatus(errno, "write " + path);
  if (static_cast<size_t>(written) != text.size()) {
    return absl::InternalError(absl::StrCat("write ", path, ": short write"));
  }
  return absl::OkStatus();
}

// Writes the maps of the namespace held by `pid` and opens it.
absl::StatusOr<UniqueFd> mapAndOpen(pid_t pid, const std::string& uidMap,
                                    const std::string& gidMap) {
  const std::string proc = absl::StrCat("/proc/", pid);
  KORVADEL_RETURN_IF_ERROR(writeProcFile(proc + "/uid_map", uidMap));
  KORVADEL_RETURN_IF_ERROR(writeProcFile(proc + "/gid_map", gidMap));
  const std::string nsPath = proc + "/ns/user";
  UniqueFd ns(open(nsPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (ns.get() < 0) return absl::ErrnoToStatus(errno, "open " + nsPath);
  return ns;
}

}  // namespace

absl::StatusOr<UniqueFd> makeUserNamespace(const std::string& uidMap, const std::string& gidMap) {
  constexpr char failure[] = "cannot make a user namespace";
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    return prefixError(absl::ErrnoToStatus(errno, "pipe"), failure);
  }
  UniqueFd readEnd(pipeEnds[0]);
  UniqueFd writeEnd(pipeEnds[1]);
  ChildPipe childPipe = {readEnd.get(), writeEnd.get()};
  std::unique_ptr<char[]> stack(new char[childStackBytes]);
  int pidfd = -1;
  // No exit signal: the service's SIGCHLD handling never hears of it.
  pid_t pid = clone(holdNamespace, stack.get() + childStackBytes,
                    CLONE_VM | CLONE_NEWUSER | CLONE_PIDFD, &childPipe, &pidfd);
  if (pid < 0) return prefixError(absl::ErrnoToStatus(errno, "clone"), failure);
  UniqueFd child(pidfd);

  absl::StatusOr<UniqueFd> ns = mapAndOpen(pid, uidMap, gidMap);

  // Whatever happened, the child ends now and is reaped before its stack
  // goes.
  writeEnd.reset();
  reap(child.get());
  if (!ns.ok()) return prefixError(ns.status(), failure);
  return ns;
}

}  // namespace korvadel
