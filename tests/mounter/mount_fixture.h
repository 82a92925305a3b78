// A clean /tovapp for mount tests inside the test sandbox: no mounts below
// it, no files but the service log, and helpers that look at the mount
// table and the log as the service leaves them.
#ifndef KORVADEL_TESTS_MOUNTER_MOUNT_FIXTURE_H_
#define KORVADEL_TESTS_MOUNTER_MOUNT_FIXTURE_H_

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvadel_test {

inline const std::string kAppvar = "/tovapp/run/appvar";
inline const std::string kHome = "/tovapp/run/home";
inline const std::string kLog = "/tovapp/var/logs/korvadel.log";

// <kHome>/<uid>/Korvadel/<deployid>
std::string Target(const std::string& uid, const std::string& deployid);

// How many lines of /proc/self/mountinfo have `path` as their mount point
// (decoded).
int MountCount(const std::string& path);
bool IsMounted(const std::string& path);

// The mount points in /proc/self/mountinfo that start with `prefix`.
std::vector<std::string> MountPointsUnder(const std::string& prefix);

// The mount points that start with `prefix` of mounts showing an
// application's data: `deployid`'s, or any application's when empty.
// /tovapp is one tmpfs, so their root is /run/appvar/<deploy ID>.
std::vector<std::string> DataMountsUnder(const std::string& prefix,
                                         const std::string& deployid = "");

// Renames `from` to `to` as the user's file manager can: from a mount
// namespace of its own in which no share is mounted, so that even a mount
// point moves (here, the kernel refuses to rename one).
void RenameElsewhere(const std::string& from, const std::string& to);

// Bind-mounts `source` on `target` with mount(2), as something other than
// the service would.
void BindMount(const std::string& source, const std::string& target);

class MountTest : public testing::Test {
 protected:
  // Undoes every mount below /tovapp, empties it but for the log, opens the
  // log (once per process) and notes where it ends.
  void SetUp() override;

  // Makes <kAppvar>/<deployid> with one file, "data", holding the ID.
  static void MakeSource(const std::string& deployid);

  // What the service logged since SetUp or the last MarkLog.
  std::string NewLog() const;
  void MarkLog();

  // Every path below /tovapp (links not followed), the log excepted.
  static std::set<std::string> Tree();

 private:
  size_t logStart_ = 0;
};

}  // namespace korvadel_test

#endif  // KORVADEL_TESTS_MOUNTER_MOUNT_FIXTURE_H_
