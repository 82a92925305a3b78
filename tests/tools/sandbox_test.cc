// The sandbox, for each way of setting it up: where a mount made inside
// reaches (the host, the file manager) and where it must not, and whose
// network it has. The test process stands for the host, in a mount
// namespace of its own so that nothing it mounts outlives it; each sandbox
// is a child that waits until the test has looked.
#include "tools/sandbox/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/mount_view.h"
#include "tests/support/service_process.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

namespace fs = std::filesystem;

const char kShare[] = "/run/home/alice/Korvadel/app";

bool LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq ifr {};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) != 0;
  if (fd >= 0) close(fd);
  return up;
}

ino_t NamespaceOf(const std::string& proc, const char* kind) {
  struct stat st {};
  return stat((proc + "/ns/" + kind).c_str(), &st) == 0 ? st.st_ino : 0;
}

// A sandbox entered in a child, with a share mounted in its homes (an
// application's data bound there, as the service does) and a tmpfs over
// /tovapp/var; the child waits until it is destroyed.
class SandboxChild {
 public:
  // Reports in `report`: "ok <file manager's pid> <1 when lo is up>", the
  // error of enterSandbox or the step that failed.
  explicit SandboxChild(const korvadel::SandboxOptions& options) {
    int toParent[2], toChild[2];
    if (pipe2(toParent, O_CLOEXEC) != 0 || pipe2(toChild, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(toParent[0]);
      close(toChild[1]);
      const std::string said = Inside(options) + "\n";
      (void)!write(toParent[1], said.data(), said.size());
      close(toParent[1]);
      char byte;
      (void)!read(toChild[0], &byte, 1);
      _exit(0);
    }
    close(toParent[1]);
    close(toChild[0]);
    hold_ = toChild[1];
    // Up to the end of the line: the file manager holds the pipe open too.
    char byte;
    while (read(toParent[0], &byte, 1) == 1 && byte != '\n') report += byte;
    close(toParent[0]);
  }

  ~SandboxChild() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }
  std::string report;

 private:
  static std::string Inside(const korvadel::SandboxOptions& options) {
    absl::StatusOr<korvadel::Sandbox> entered = korvadel::enterSandbox(options);
    if (!entered.ok()) return entered.status().ToString();
    const std::string data = appDataRoot + "/app";
    const std::string share = platformRoot + kShare;
    const std::string var = dataDir;
    std::error_code ignored;
    fs::create_directories(data, ignored);
    fs::create_directories(share, ignored);
    fs::create_directories(var, ignored);
    WriteFile(data + "/data", "the application's");
    if (mount(data.c_str(), share.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind failed";
    if (mount("var", var.c_str(), "tmpfs", 0, nullptr) != 0) return "tmpfs failed";
    WriteFile(var + "/inside", "the sandbox's own");
    return "ok " + std::to_string(entered->FileManager) + " " + (LoopbackUp() ? "1" : "0");
  }

  pid_t pid_ = -1;
  int hold_ = -1;
};

class Sandbox : public testing::Test {
 protected:
  // A tmpfs over /tmp, so that the hosts' folders go with the test; a
  // shared one, as a host's mounts often are, so that a sandbox that kept
  // a peer of it would be seen.
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "tests run as root";
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("host-tmp", "/tmp", "tmpfs", 0, nullptr), 0);
    ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_SHARED, nullptr), 0);
  }

  // A fresh folder that script/server would bind over /tovapp, with a
  // file of the host's; its homes shared as script/server gives them, or
  // a plain folder.
  static std::string HostFolder(bool sharedHomes) {
    char dir[] = "/tmp/host-XXXXXX";
    if (mkdtemp(dir) == nullptr) return "";
    const std::string folder = std::string(dir) + "/tovapp";
    const std::string homes = folder + "/run/home";
    fs::create_directories(homes);
    WriteFile(folder + "/marker", "the host's");
    if (sharedHomes && (mount(homes.c_str(), homes.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                        mount(nullptr, homes.c_str(), nullptr, MS_SHARED, nullptr) != 0)) {
      return "";
    }
    return folder;
  }
};

TEST_F(Sandbox, MountsReachOnlyThePeersOfTheHomes) {
  struct Case {
    const char* name;
    bool hostFolder;  // else a tmpfs
    bool sharedHomes;
    bool network;
    bool fileManager;
    bool shareReachesHost;
  };
  const Case cases[] = {
      {"the tests': a tmpfs, shared homes, a file manager, a network", false, true, true, true,
       false},
      {"the benchmarks': a tmpfs and a network", false, false, true, false, false},
      {"the development server's: the host's folder and its shared homes", true, true, false, false,
       true},
      {"the host's folder with private homes", true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hostFolder = c.hostFolder ? HostFolder(c.sharedHomes) : "";
    ASSERT_EQ(hostFolder.empty(), !c.hostFolder);
    const std::vector<std::string> hostTovappBefore = MountView().MountPointsUnder(platformRoot);
    korvadel::SandboxOptions options;
    options.TovappFolder = hostFolder;
    options.SharedHomes = c.sharedHomes;
    options.Network = c.network;
    options.FileManager = c.fileManager;
    SandboxChild child(options);
    ASSERT_EQ(child.report.substr(0, 3), "ok ") << child.report;
    const pid_t fileManager = std::atoi(child.report.c_str() + 3);
    const MountView inside(child.pid());

    EXPECT_TRUE(fs::exists(inside.Path(appDataRoot + "/app/data")));
    EXPECT_EQ(fs::exists(inside.Path("/tovapp/marker")), c.hostFolder);
    // The host: the share where the folder's homes are, if they are a peer;
    // nothing else, and its own /tovapp untouched.
    const std::string hostRoot = c.hostFolder ? hostFolder : platformRoot;
    EXPECT_EQ(fs::exists(hostRoot + kShare + "/data"), c.shareReachesHost);
    EXPECT_FALSE(fs::exists(hostRoot + "/var/inside"));
    EXPECT_EQ(MountView().MountPointsUnder(platformRoot), hostTovappBefore);
    // The file manager: the share, not the sandbox's other mounts.
    EXPECT_EQ(fileManager > 0, c.fileManager);
    if (fileManager > 0) {
      const MountView files(fileManager);
      EXPECT_TRUE(fs::exists(files.Path(platformRoot + kShare + "/data")));
      EXPECT_FALSE(fs::exists(files.Path(dataDir + "/inside")));
    }
    const std::string proc = "/proc/" + std::to_string(child.pid());
    EXPECT_EQ(NamespaceOf(proc, "net") != NamespaceOf("/proc/self", "net"), c.network);
    EXPECT_EQ(child.report.back() == '1', c.network || LoopbackUp());
  }
}

TEST_F(Sandbox, RefusesWhatCannotWork) {
  struct Case {
    const char* name;
    bool hostFolder;
    bool fileManager;
    absl::StatusCode code;
  };
  const Case cases[] = {
      {"a file manager without shared homes", false, true, absl::StatusCode::kInvalidArgument},
      {"a host folder whose homes are no mount", true, false,
       absl::StatusCode::kFailedPrecondition},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvadel::SandboxOptions options;
    if (c.hostFolder) options.TovappFolder = HostFolder(false);
    options.SharedHomes = c.hostFolder;
    options.FileManager = c.fileManager;
    SandboxChild child(options);
    EXPECT_EQ(child.report.rfind(absl::StatusCodeToString(c.code), 0), 0u) << child.report;
  }
}

}  // namespace
}  // namespace korvadel_test
