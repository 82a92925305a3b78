// A clean /tovapp for mount tests inside the test sandbox: no mounts below
// it but the shared homes mount, no files but the service log, and helpers
// that look at the mount table and the log as the service leaves them.
//
// The mounts below the homes are looked at as the file manager sees them,
// in its own mount namespace, since that is where a share is worth
// anything; every other mount (the staging folder, a test's own binds) as
// the test's namespace holds it.
#ifndef KORVADEL_TESTS_MOUNTER_MOUNT_FIXTURE_H_
#define KORVADEL_TESTS_MOUNTER_MOUNT_FIXTURE_H_

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "share/mount/mount_layout.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {

// A gateway fixture in which every user lists app1 ("One") and app2 ("Two").
inline constexpr char kApps[] = R"json({"default": [
  {"appid": "one", "deploy_id": "app1", "title": "One"},
  {"appid": "two", "deploy_id": "app2", "title": "Two"}
]})json";

// How many mounts have `path` as their mount point (2: one stacked on
// another).
int MountCount(const std::string& path);
bool IsMounted(const std::string& path);

// The mount points that start with `prefix`.
std::vector<std::string> MountPointsUnder(const std::string& prefix);

// The mount points that start with `prefix` of mounts showing an
// application's data: `deployid`'s, or any application's when empty.
// /tovapp is one tmpfs, so their root is /run/appvar/<deploy ID>.
std::vector<std::string> DataMountsUnder(const std::string& prefix,
                                         const std::string& deployid = "");

// Renames `from` to `to` as a user can from elsewhere: from a mount
// namespace of its own in which no share is mounted (its mounts made
// private first, so that nothing undone there reaches anyone else), so
// that even a mount point moves (here, the kernel refuses to rename one).
void RenameElsewhere(const std::string& from, const std::string& to);

// Bind-mounts `source` on `target` with mount(2), as something other than
// the service would.
void BindMount(const std::string& source, const std::string& target);

// The errno of each way of changing the folder `dir` (which holds the file
// "data"): create, write, delete and rename a file, make a folder; 0 where
// it succeeded. What one case changes is put back.
std::vector<std::pair<std::string, int>> ChangeErrors(const std::string& dir);
// Every way failing with `err` (0: every way succeeding).
std::vector<std::pair<std::string, int>> AllFailWith(int err);

// The platform's layout, one for the whole test process, so that the
// per-target turns it carries are shared as the service's are.
const korvadel::MountLayout& PlatformLayout();

class MountTest : public testing::Test {
 protected:
  // Undoes every mount below /tovapp but the homes mount itself, empties
  // it but for the log, opens the log (once per process) and notes where it
  // ends.
  void SetUp() override;

  // Makes <appDataRoot>/<deployid> with one file, "data", holding the ID.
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
