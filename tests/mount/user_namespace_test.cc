// The user namespace made for one owner-mapped mount: what comes back is a
// user namespace with the maps asked for, nothing started for it is left
// behind, and a map the kernel refuses as malformed is a fault of the
// code, never a refusal to fall back from. As root.
#include "share/mount/user_namespace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace korvadel {
namespace {

// Every child of every thread of this process, zombies included.
std::set<std::string> Children() {
  std::set<std::string> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (std::string pid; list >> pid;) children.insert(pid);
  }
  return children;
}

TEST(UserNamespace, IsAUserNamespaceWithItsMapsAndLeavesNothingBehind) {
  const std::set<std::string> before = Children();
  absl::StatusOr<UniqueFd> ns =
      makeUserNamespace("0 4294967294 1\n1 1 999\n1000 0 1\n", "0 0 4294967295\n");
  ASSERT_TRUE(ns.ok()) << ns.status();
  EXPECT_EQ(ioctl(ns->get(), NS_GET_NSTYPE), CLONE_NEWUSER);
  // Made by root; what its maps do shows through a mount (owner_mount_test).
  uid_t owner = 1;
  ASSERT_EQ(ioctl(ns->get(), NS_GET_OWNER_UID, &owner), 0);
  EXPECT_EQ(owner, 0u);
  EXPECT_EQ(Children(), before);
}

TEST(UserNamespace, AMalformedMapIsTheCodesFault) {
  // Two lines over one inside id.
  absl::StatusOr<UniqueFd> ns = makeUserNamespace("0 0 10\n5 100 1\n", "0 0 4294967295\n");
  EXPECT_EQ(ns.status().code(), absl::StatusCode::kInternal) << ns.status();
  EXPECT_NE(ns.status().message().find("uid_map: map refused as malformed"), std::string::npos)
      << ns.status();
}

}  // namespace
}  // namespace korvadel
