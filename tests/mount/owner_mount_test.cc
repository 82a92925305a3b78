// Owner-mapped share mounts with real mounts in the test sandbox, looked at
// as the file manager sees them: over a table of owners, where new files
// land on disk, what a setuid file can do through the share and what the
// application's own uid can do there; then a file system that cannot map,
// a read-only share, and a mount put beneath another.
#include "share/mount/owner_mount.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "share/base/unique_fd.h"
#include "share/mount/mount_commands.h"
#include "share/mount/mount_reading.h"
#include "share/mount/mount_table.h"
#include "share/mount/share_mounts.h"
#include "share/mount/share_owners.h"
#include "tests/mounter/mount_fixture.h"
#include "tests/support/mount_view.h"
#include "tests/support/service_process.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

namespace fs = std::filesystem;
using korvadel::MadeOwnerMount;
using korvadel::Owner;
using korvadel::OwnerMapping;
using korvadel::OwnerMountRequest;
using korvadel::Placement;
using korvadel::ShareMode;
using korvadel::ShareOwners;
using korvadel::UniqueFd;

constexpr char kUser[] = "u1";

// The on-disk owner of `path`, links not followed.
Owner OwnerOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {4294967295u, 4294967295u};
  return {st.st_uid, st.st_gid};
}

std::string Text(const Owner& owner) { return korvadel::ownerText(owner); }

UniqueFd OpenPath(const std::string& path) {
  return UniqueFd(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The one mount at `deployid`'s share folder, as the file manager sees
// it; an entry without a mount ID when there is not exactly one.
korvadel::MountEntry SeenMount(const std::string& deployid) {
  korvadel::MountEntry found;
  int count = 0;
  for (const korvadel::MountEntry& entry : FileManagerView().Table()) {
    if (entry.mountPoint == TargetPath(kUser, deployid)) {
      found = entry;
      ++count;
    }
  }
  return count == 1 ? found : korvadel::MountEntry{};
}

bool HasOption(const korvadel::MountEntry& entry, const std::string& option) {
  for (absl::string_view each : absl::StrSplit(entry.options, ',')) {
    if (each == option) return true;
  }
  return false;
}

// The errno of creating `path` as a writer whose file system ids are
// `uid`:`gid`, with mode 04755; 0 when it was created.
int CreateAs(uid_t uid, gid_t gid, const std::string& path) {
  // Per thread, and put back at once: the test keeps running as root.
  setfsgid(gid);
  setfsuid(uid);
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 04755);
  int err = fd < 0 ? errno : 0;
  setfsuid(0);
  setfsgid(0);
  if (fd >= 0) close(fd);
  return err;
}

// What `id -u` prints when a process running as `uid` runs `program`.
std::string EffectiveUidOfRunning(const std::string& program, uid_t uid) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(120);
    }
    execl(program.c_str(), "id", "-u", static_cast<char*>(nullptr));
    _exit(121);
  }
  close(out[1]);
  std::string printed;
  char buffer[64];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return printed;
}

class OwnerMountTest : public MountTest {
 protected:
  // A data folder for `deployid` owned by `app`, with its file "data" too,
  // and `kUser`'s home owned by `writer`, with the share's folder in it.
  void Prepare(const std::string& deployid, Owner app, Owner writer) {
    MakeSource(deployid);
    const std::string data = appDataRoot + "/" + deployid;
    ASSERT_EQ(chown(data.c_str(), app.Uid, app.Gid), 0);
    ASSERT_EQ(chown((data + "/data").c_str(), app.Uid, app.Gid), 0);
    fs::create_directories(TargetPath(kUser, deployid));
    ASSERT_EQ(chown((homesRoot + "/" + kUser).c_str(), writer.Uid, writer.Gid), 0);
  }

  // The share's mount as the owners call for it.
  absl::StatusOr<MadeOwnerMount> Share(const std::string& deployid, ShareMode mode,
                                       ShareOwners* owners = nullptr) {
    const std::string data = appDataRoot + "/" + deployid;
    const std::string home = homesRoot + "/" + kUser;
    UniqueFd dataFd = OpenPath(data);
    UniqueFd homeFd = OpenPath(home);
    UniqueFd target = OpenPath(TargetPath(kUser, deployid));
    absl::StatusOr<ShareOwners> read = korvadel::readOwners(homeFd.get(), home, dataFd.get(), data);
    if (!read.ok()) return read.status();
    if (owners != nullptr) *owners = *read;
    OwnerMountRequest request;
    request.DataFolder = dataFd.get();
    request.DataPath = data;
    request.Target = target.get();
    request.TargetPath = TargetPath(kUser, deployid);
    request.Mode = mode;
    return korvadel::mountForOwners(request, *read);
  }
};

TEST(ShareOwners, DecidesFromTheTwoOwners) {
  struct Case {
    const char* name;
    Owner writer;
    Owner app;
    OwnerMapping mapping;
  };
  const Case cases[] = {
      {"the same owner", {1000, 1000}, {1000, 1000}, OwnerMapping::plain},
      {"root on both sides", {0, 0}, {0, 0}, OwnerMapping::plain},
      {"root writes, the app is 1000", {0, 0}, {1000, 1000}, OwnerMapping::mapped},
      {"another user writes", {1001, 1001}, {1000, 1000}, OwnerMapping::mapped},
      {"the same uid, another group", {1000, 100}, {1000, 1000}, OwnerMapping::mapped},
      {"the data is root's", {1001, 1001}, {0, 0}, OwnerMapping::unmappedRootOwner},
      {"the data's uid is root's", {1001, 1001}, {0, 1000}, OwnerMapping::unmappedRootOwner},
      {"the data's group is root's", {1001, 1001}, {1000, 0}, OwnerMapping::unmappedRootOwner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(korvadel::decideOwners(c.writer, c.app).Mapping, c.mapping);
  }
}

TEST_F(OwnerMountTest, WhatIsWrittenThroughTheShareBelongsToWhomTheOwnersCallFor) {
  struct Case {
    const char* name;
    Owner app;
    Owner writer;
    bool mapped;
    // What root's new files through the share are on disk.
    Owner landsAs;
  };
  const Case cases[] = {
      {"root writes, the app is 1000", {1000, 1000}, {0, 0}, true, {1000, 1000}},
      {"1001 writes, the app is 1000", {1000, 1000}, {1001, 1001}, true, {0, 0}},
      {"1001 writes, the data is root's", {0, 0}, {1001, 1001}, false, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Prepare("app1", c.app, c.writer);
    absl::StatusOr<MadeOwnerMount> made = Share("app1", ShareMode::writable);
    ASSERT_TRUE(made.ok()) << made.status();
    EXPECT_EQ(made->Mapped, c.mapped);

    korvadel::MountEntry seen = SeenMount("app1");
    ASSERT_NE(seen.mountId, 0u) << "the file manager sees no one share mount";
    EXPECT_EQ(HasOption(seen, "idmapped"), c.mapped) << seen.options;
    EXPECT_TRUE(HasOption(seen, "nosuid")) << seen.options;
    EXPECT_TRUE(HasOption(seen, "nodev")) << seen.options;
    EXPECT_FALSE(HasOption(seen, "ro")) << seen.options;

    const std::string share = FileManagerView().Path(TargetPath(kUser, "app1"));
    const std::string data = appDataRoot + "/app1";
    std::string log = NewLog();
    if (c.mapped) {
      EXPECT_TRUE(absl::StrContains(
          log, absl::StrCat("SYSTEM: Mounting ", data, " -> ", TargetPath(kUser, "app1"),
                            " with owners mapped (", Text(c.app), " seen as ", Text(c.writer),
                            "; nosuid,nodev)")))
          << log;
      // The application's files show as the writer's.
      struct stat st;
      ASSERT_EQ(stat((share + "/data").c_str(), &st), 0);
      EXPECT_EQ(Text({st.st_uid, st.st_gid}), Text(c.writer));
      // The writer's new file, folder and copy land as the application's.
      setfsgid(c.writer.Gid);
      setfsuid(c.writer.Uid);
      WriteFile(share + "/new", "through the share");
      fs::create_directory(share + "/folder");
      fs::copy_file(share + "/data", share + "/copy");
      setfsuid(0);
      setfsgid(0);
      for (const char* made : {"new", "folder", "copy"}) {
        EXPECT_EQ(Text(OwnerOf(data + "/" + made)), Text(c.app)) << made;
      }
      // A chown through the share lands as given, for an id the map leaves
      // as it is.
      ASSERT_EQ(chown((share + "/new").c_str(), 1234, 1234), 0);
      EXPECT_EQ(Text(OwnerOf(data + "/new")), "1234:1234");
      // The application's own uid makes nothing through the share: it
      // cannot plant a file (a setuid one least of all) that would land as
      // the writer, root perhaps.
      // The folder is open to all, so that only the mapping stands in the
      // way.
      ASSERT_EQ(chmod(data.c_str(), 0777), 0);
      EXPECT_EQ(CreateAs(c.app.Uid, c.app.Gid, share + "/planted"), EOVERFLOW);
      EXPECT_FALSE(fs::exists(data + "/planted"));
    } else {
      EXPECT_TRUE(
          absl::StrContains(log, absl::StrCat("SYSTEM: Mounting ", data, " -> ",
                                              TargetPath(kUser, "app1"), " (nosuid,nodev)")))
          << log;
      WriteFile(share + "/new", "through the share");
      EXPECT_EQ(Text(OwnerOf(data + "/new")), Text(c.landsAs));
      // A setuid-root program of the application's does not run as root
      // for the writer.
      fs::copy_file("/usr/bin/id", data + "/id");
      ASSERT_EQ(chmod((data + "/id").c_str(), 04755), 0);
      ASSERT_EQ(EffectiveUidOfRunning(data + "/id", c.writer.Uid), "0\n")
          << "the data folder itself should let setuid work, else this shows nothing";
      EXPECT_EQ(EffectiveUidOfRunning(TargetPath(kUser, "app1") + "/id", c.writer.Uid),
                absl::StrCat(c.writer.Uid, "\n"));
    }

    // The list page's view of the share.
    absl::StatusOr<korvadel::ShareMounts> mounts = korvadel::readHomeMounts(PlatformLayout());
    ASSERT_TRUE(mounts.ok()) << mounts.status();
    EXPECT_EQ(mounts->isMountedMapped(kUser, "app1"), c.mapped);
    std::optional<OwnerMapping> unmapped = mounts->unmappedOwners(kUser, "app1");
    if (c.mapped) {
      EXPECT_FALSE(unmapped.has_value());
    } else {
      EXPECT_EQ(unmapped, OwnerMapping::unmappedRootOwner);
    }
  }
}

TEST_F(OwnerMountTest, AReadOnlyShareIsReadOnlyAndMappedFromItsFirstMoment) {
  Prepare("app1", {1000, 1000}, {0, 0});
  absl::StatusOr<MadeOwnerMount> made = Share("app1", ShareMode::readOnly);
  ASSERT_TRUE(made.ok()) << made.status();
  EXPECT_TRUE(made->Mapped);
  // One mount, made with its flags before anyone could reach it: no
  // remount followed it.
  korvadel::MountEntry seen = SeenMount("app1");
  ASSERT_NE(seen.mountId, 0u);
  EXPECT_TRUE(HasOption(seen, "ro") && HasOption(seen, "idmapped")) << seen.options;
  EXPECT_EQ(ChangeErrors(FileManagerView().Path(TargetPath(kUser, "app1"))), AllFailWith(EROFS));
  EXPECT_TRUE(absl::StrContains(NewLog(), "(1000:1000 seen as 0:0; nosuid,nodev,ro)"));
}

TEST_F(OwnerMountTest, AFileSystemThatCannotMapFallsBackToAnUnmappedMountAndSaysWhy) {
  Prepare("app1", {1000, 1000}, {0, 0});
  // ramfs cannot map owners; the data folder becomes one.
  const std::string data = appDataRoot + "/app1";
  ASSERT_EQ(mount("ramfs", data.c_str(), "ramfs", 0, "mode=0755"), 0) << strerror(errno);
  ASSERT_EQ(chown(data.c_str(), 1000, 1000), 0);

  UniqueFd dataFd = OpenPath(data);
  UniqueFd target = OpenPath(TargetPath(kUser, "app1"));
  OwnerMountRequest request;
  request.DataFolder = dataFd.get();
  request.DataPath = data;
  request.Target = target.get();
  request.TargetPath = TargetPath(kUser, "app1");
  const ShareOwners owners = korvadel::decideOwners({0, 0}, {1000, 1000});

  // Told apart from any other failure, with nothing left mounted.
  absl::Status mapped = korvadel::mountMapped(request, owners);
  EXPECT_EQ(mapped.code(), absl::StatusCode::kInvalidArgument) << mapped;
  EXPECT_EQ(korvadel::cannotMapBecause(mapped), "the file system cannot map owners");
  EXPECT_TRUE(absl::StartsWith(mapped.message(), "mount failed: mount_setattr " + data)) << mapped;
  EXPECT_EQ(SeenMount("app1").mountId, 0u);

  MarkLog();
  absl::StatusOr<MadeOwnerMount> made = korvadel::mountForOwners(request, owners);
  ASSERT_TRUE(made.ok()) << made.status();
  EXPECT_FALSE(made->Mapped);
  EXPECT_EQ(made->Why, "the file system cannot map owners");
  korvadel::MountEntry seen = SeenMount("app1");
  ASSERT_NE(seen.mountId, 0u);
  EXPECT_FALSE(HasOption(seen, "idmapped"));
  EXPECT_TRUE(HasOption(seen, "nosuid") && HasOption(seen, "nodev")) << seen.options;
  EXPECT_TRUE(absl::StrContains(
      NewLog(),
      absl::StrCat("Warning: cannot map the owners of ", data, " for ", TargetPath(kUser, "app1"),
                   ": the file system cannot map owners; mounting it unmapped")));
  // The card's notice: the owners call for a mapping the mount lacks.
  absl::StatusOr<korvadel::ShareMounts> mounts = korvadel::readHomeMounts(PlatformLayout());
  ASSERT_TRUE(mounts.ok()) << mounts.status();
  EXPECT_EQ(mounts->unmappedOwners(kUser, "app1"), OwnerMapping::mapped);
}

TEST_F(OwnerMountTest, AMountPutBeneathTakesTheOldOnesPlaceWhenItGoes) {
  // Linux has mounted beneath since 6.5.
  utsname kernel;
  ASSERT_EQ(uname(&kernel), 0);
  int major = 0, minor = 0;
  ASSERT_EQ(sscanf(kernel.release, "%d.%d", &major, &minor), 2) << kernel.release;
  const bool beneath = major > 6 || (major == 6 && minor >= 5);
  ASSERT_EQ(korvadel::kernelMountsBeneath(), beneath) << kernel.release;
  if (!beneath) return;
  Prepare("app1", {1000, 1000}, {0, 0});
  ASSERT_TRUE(Share("app1", ShareMode::writable).ok());
  const std::string targetPath = TargetPath(kUser, "app1");

  // The top mount's root, opened anew now that it is mounted.
  UniqueFd top = OpenPath(targetPath);
  UniqueFd dataFd = OpenPath(appDataRoot + "/app1");
  OwnerMountRequest request;
  request.DataFolder = dataFd.get();
  request.DataPath = appDataRoot + "/app1";
  request.Target = top.get();
  request.TargetPath = targetPath;
  request.Mode = ShareMode::readOnly;
  request.Where = Placement::beneath;
  ASSERT_TRUE(korvadel::mountMapped(request, korvadel::decideOwners({0, 0}, {1000, 1000})).ok());
  EXPECT_TRUE(absl::StrContains(NewLog(), "; nosuid,nodev,ro) (beneath the mount there)"));
  // Both there, the old one still on top.
  EXPECT_EQ(FileManagerView().MountCount(targetPath), 2);
  EXPECT_EQ(ChangeErrors(FileManagerView().Path(targetPath)), AllFailWith(0));

  top.reset();
  UniqueFd parent = OpenPath(homesRoot + "/" + kUser + "/" + korvadel::shareFolderName);
  ASSERT_TRUE(korvadel::unmountAt(parent.get(), "app1", targetPath).ok());
  korvadel::MountEntry seen = SeenMount("app1");
  ASSERT_NE(seen.mountId, 0u);
  EXPECT_TRUE(HasOption(seen, "ro") && HasOption(seen, "idmapped")) << seen.options;
}

}  // namespace
}  // namespace korvadel_test
