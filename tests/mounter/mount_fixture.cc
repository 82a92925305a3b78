/*
 * Builds one mount table from two namespaces, mounts outside the homes as the test sees them and
 * mounts below the homes as the file manager sees them, and answers the count, prefix and
 * data-mount queries from it. Each query reads the mount tables afresh. RenameElsewhere and
 * BindMount change mounts directly. ChangeErrors probes whether a folder is writable in the order
 * AllFailWith expects. MountTest resets /tovapp before each test and keeps a byte offset into the
 * log, so MarkLog before an action and NewLog after it give only that action's lines.
 */
#include "tests/mounter/mount_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <sstream>

#include "share/log/log.h"
#include "share/mount/mount_table.h"
#include "tests/support/mount_view.h"
#include "tests/support/service_process.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {

namespace fs = std::filesystem;

namespace {

// The trailing slash keeps the homes mount point itself out. With homesRoot "/h", "/h/u1" matches
// but "/h" and "/h2" do not.
bool UnderHomes(const std::string& path) { return path.rfind(homesRoot + "/", 0) == 0; }

// The test's own mounts outside the homes, then the file manager's below
// them. The sandbox's homes mount itself is no one's share.
korvadel::MountTable Table() {
  korvadel::MountTable table;
  for (korvadel::MountEntry& entry : MountView().Table()) {
    // The homes mount is left out here, and the second loop takes only mounts below the homes.
    // Each mount is therefore taken from exactly one view and never counted twice.
    if (!UnderHomes(entry.mountPoint) && entry.mountPoint != homesRoot) {
      table.push_back(std::move(entry));
    }
  }
  for (korvadel::MountEntry& entry : FileManagerView().Table()) {
    if (UnderHomes(entry.mountPoint)) table.push_back(std::move(entry));
  }
  return table;
}

std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  for (const korvadel::MountEntry& entry : Table()) points.push_back(entry.mountPoint);
  return points;
}

}  // namespace

// Duplicates are counted, so a mount stacked on another at the same point gives 2.
int MountCount(const std::string& path) {
  std::vector<std::string> points = MountPoints();
  return static_cast<int>(std::count(points.begin(), points.end(), path));
}

std::vector<std::string> MountPointsUnder(const std::string& prefix) {
  std::vector<std::string> under;
  for (const std::string& point : MountPoints()) {
    // This is a plain string prefix test: prefix "/a/b" also matches "/a/b" itself and "/a/bc".
    if (point.rfind(prefix, 0) == 0) under.push_back(point);
  }
  return under;
}

bool IsMounted(const std::string& path) { return MountCount(path) > 0; }

std::vector<std::string> DataMountsUnder(const std::string& prefix, const std::string& deployid) {
  return DataMountsIn(Table(), prefix, deployid);
}

void RenameElsewhere(const std::string& from, const std::string& to) {
  // Each failing step in the child exits with its own code (10, 12 or 11), and that code shows in
  // the status printed by the assertion below.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Made private, so that nothing undone here reaches the test's
    // namespace or the file manager's but the rename itself.
    if (unshare(CLONE_NEWNS) != 0) _exit(10);
    // Without this, the detaches below would propagate through shared peers and undo the shares in
    // the test's and the file manager's namespaces.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(12);
    for (const std::string& point : MountPointsUnder(homesRoot + "/")) {
      umount2(point.c_str(), MNT_DETACH);
    }
    _exit(rename(from.c_str(), to.c_str()) == 0 ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << from << " -> " << to << ": status " << status;
}

void BindMount(const std::string& source, const std::string& target) {
  ASSERT_EQ(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
      << source << " -> " << target << ": " << strerror(errno);
}

// The errno of each way of changing the folder `dir` (which holds the file
// "data"), or 0 where it succeeded. What one case changes is put back, so
// that the cases stay independent on a writable folder.
std::vector<std::pair<std::string, int>> ChangeErrors(const std::string& dir) {
  // errno is read straight after the call it belongs to, before any close or unlink can overwrite
  // it.
  const auto result = [](bool ok) { return ok ? 0 : errno; };
  struct Case {
    const char* name;
    std::function<int()> change;
  } cases[] = {
      {"create a file",
       [&] {
         int fd = open((dir + "/new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         int err = result(fd >= 0);
         if (fd >= 0) {
           close(fd);
           unlink((dir + "/new").c_str());
         }
         return err;
       }},
      {"write a file",
       [&] {
         int fd = open((dir + "/data").c_str(), O_WRONLY | O_APPEND);
         int err = result(fd >= 0);
         if (fd >= 0) close(fd);
         return err;
       }},
      {"delete a file",
       [&] {
         // The contents are read first so that a successful unlink can be undone by writing the
         // file back.
         const std::string data = ReadFile(dir + "/data");
         int err = result(unlink((dir + "/data").c_str()) == 0);
         if (err == 0) WriteFile(dir + "/data", data);
         return err;
       }},
      {"rename a file",
       [&] {
         int err = result(rename((dir + "/data").c_str(), (dir + "/moved").c_str()) == 0);
         if (err == 0) rename((dir + "/moved").c_str(), (dir + "/data").c_str());
         return err;
       }},
      {"make a folder",
       [&] {
         int err = result(mkdir((dir + "/sub").c_str(), 0755) == 0);
         if (err == 0) rmdir((dir + "/sub").c_str());
         return err;
       }},
  };
  std::vector<std::pair<std::string, int>> errors;
  // The cases run in declaration order, which must match AllFailWith's order for the vectors to
  // compare equal.
  for (const Case& c : cases) errors.emplace_back(c.name, c.change());
  return errors;
}

std::vector<std::pair<std::string, int>> AllFailWith(int err) {
  return {{"create a file", err},
          {"write a file", err},
          {"delete a file", err},
          {"rename a file", err},
          {"make a folder", err}};
}

void MountTest::SetUp() {
  // Later mounts first, so that stacked and nested ones come off; undone
  // here, those below the homes go from the file manager's view too.
  std::vector<std::string> mounts = MountView().MountPointsUnder(platformRoot + "/");
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (*it != homesRoot) umount2(it->c_str(), MNT_DETACH);
  }
  fs::create_directories(fs::path(logFile).parent_path());
  // platformRoot is scanned first and the kept directories are emptied in their own later passes.
  // logDir is never scanned, so the log survives.
  for (const std::string& dir : {platformRoot, dataDir, platformRoot + "/run", homesRoot}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      const fs::path& path = entry.path();
      if (path != dataDir && path != logDir && path != platformRoot + "/run" && path != homesRoot) {
        fs::remove_all(path);
      }
    }
  }
  // A function-local static is initialised once, so the log is opened a single time however many
  // tests run in the process.
  static const bool logOpened = [] {
    absl::Status opened = korvadel::openLogFile(logFile);
    EXPECT_TRUE(opened.ok()) << opened;
    return true;
  }();
  (void)logOpened;
  MarkLog();
}

// The offset is the log's size in bytes at this moment.
void MountTest::MarkLog() { logStart_ = ReadFile(logFile).size(); }

void MountTest::MakeSource(const std::string& deployid) {
  WriteFile(appDataRoot + "/" + deployid + "/data", deployid);
}

std::string MountTest::NewLog() const { return ReadFile(logFile).substr(logStart_); }

std::set<std::string> MountTest::Tree() {
  std::set<std::string> paths;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(platformRoot)) {
    if (entry.path() != logFile) paths.insert(entry.path());
  }
  return paths;
}

const korvadel::MountLayout& PlatformLayout() {
  // The layout is allocated on the heap and never freed, so it is never destroyed at exit, and
  // every caller shares the same object.
  static const korvadel::MountLayout* layout = new korvadel::MountLayout();
  return *layout;
}

}  // namespace korvadel_test
