// What the list page learns of a share's health: the mount table read once
// and parsed, the shares' mounts known by their data folder wherever they
// lie in the home, and the rows that carry who shared each application and
// whether it is mounted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "share/mount/mount_table.h"
#include "share/mount/safe_dir.h"
#include "share/mount/share_mounts.h"
#include "share/tov_helper.h"
#include "sys/package_manager.pb.h"

namespace korvadel {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "share-health-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }

  std::string Write(const std::string& name, const std::string& text) const {
    std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(MountTable, ParsesEveryFieldWithTheKernelsEscapesDecoded) {
  struct Case {
    const char* name;
    std::string table;
    std::vector<MountEntry> want;
  } cases[] = {
      {"a whole filesystem, one optional field",
       "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n",
       {{22,
         1,
         8,
         1,
         "/",
         "/",
         "rw,relatime",
         {"shared:1"},
         "ext4",
         "/dev/sda1",
         "rw,errors=remount-ro"}}},
      {"a bind mount of a subfolder: its root is the folder",
       "40 22 0:45 /run/appvar/app1 /h/u1/Korvadel/app1 rw - tmpfs t rw\n",
       {{40, 22, 0, 45, "/run/appvar/app1", "/h/u1/Korvadel/app1", "rw", {}, "tmpfs", "t", "rw"}}},
      {"a removed folder's root",
       "41 22 0:45 /run/appvar/gone//deleted /h/g rw - tmpfs t rw\n",
       {{41, 22, 0, 45, "/run/appvar/gone//deleted", "/h/g", "rw", {}, "tmpfs", "t", "rw"}}},
      {"several optional fields",
       "42 22 0:45 / /m rw shared:3 master:1 propagate_from:1 - tmpfs t rw\n",
       {{42,
         22,
         0,
         45,
         "/",
         "/m",
         "rw",
         {"shared:3", "master:1", "propagate_from:1"},
         "tmpfs",
         "t",
         "rw"}}},
      {"blank, tab, line break and backslash in a mount point",
       "1 0 0:1 / /h/my\\040files rw - x s o\n2 0 0:1 / /h/t\\011ab rw - x s o\n"
       "3 0 0:1 / /h/l\\012f rw - x s o\n4 0 0:1 / /h/back\\134slash rw - x s o\n",
       {{1, 0, 0, 1, "/", "/h/my files", "rw", {}, "x", "s", "o"},
        {2, 0, 0, 1, "/", "/h/t\tab", "rw", {}, "x", "s", "o"},
        {3, 0, 0, 1, "/", "/h/l\nf", "rw", {}, "x", "s", "o"},
        {4, 0, 0, 1, "/", "/h/back\\slash", "rw", {}, "x", "s", "o"}}},
      {"escapes in the root, the source and the super options",
       "5 0 0:1 /my\\040app /m rw - fuse.x my\\040src a=b\\134c\n",
       {{5, 0, 0, 1, "/my app", "/m", "rw", {}, "fuse.x", "my src", "a=b\\c"}}},
      {"an escaped backslash before digits stays one backslash",
       "6 0 0:1 / /h/x\\134040 rw - x s o\n",
       {{6, 0, 0, 1, "/", "/h/x\\040", "rw", {}, "x", "s", "o"}}},
      {"other escapes and a cut-off one stay as written",
       "7 0 0:1 / /h/\\101b rw - x s o\n8 0 0:1 / /h/end\\04 rw - x s o",
       {{7, 0, 0, 1, "/", "/h/\\101b", "rw", {}, "x", "s", "o"},
        {8, 0, 0, 1, "/", "/h/end\\04", "rw", {}, "x", "s", "o"}}},
      {"an empty source is kept empty",
       "9 0 0:1 / /m rw - x  o\n",
       {{9, 0, 0, 1, "/", "/m", "rw", {}, "x", "", "o"}}},
      {"short and odd lines are skipped, the good ones kept",
       "\n"
       "nofields\n"
       "10 0 0:1 / /short rw - x s\n"  // no super options
       "11 0 0:1 / /nosep rw x s o\n"  // no separator
       "x 0 0:1 / /id rw - x s o\n"    // mount ID not a number
       "12 0 01 / /dev rw - x s o\n"   // device without a colon
       "13 0 0:1 / /ok rw - x s o\n"
       "14 0 0:1 / /sepfirst - rw x s o\n",  // separator where options belong
       {{13, 0, 0, 1, "/", "/ok", "rw", {}, "x", "s", "o"}}},
      {"empty table", "", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const MountTable& got :
         {parseMountInfo(c.table), *readMountInfo(dir.Write("mountinfo", c.table))}) {
      ASSERT_EQ(got.size(), c.want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        const MountEntry& g = got[i];
        const MountEntry& w = c.want[i];
        EXPECT_EQ(g.mountId, w.mountId);
        EXPECT_EQ(g.parentId, w.parentId);
        EXPECT_EQ(g.major, w.major);
        EXPECT_EQ(g.minor, w.minor);
        EXPECT_EQ(g.root, w.root);
        EXPECT_EQ(g.mountPoint, w.mountPoint);
        EXPECT_EQ(g.options, w.options);
        EXPECT_EQ(g.optionalFields, w.optionalFields);
        EXPECT_EQ(g.fsType, w.fsType);
        EXPECT_EQ(g.source, w.source);
        EXPECT_EQ(g.superOptions, w.superOptions);
      }
    }
  }
}

TEST(MountTable, AnUnreadableTableIsAnErrorNamingIt) {
  TempDir dir;
  absl::StatusOr<MountTable> missing = readMountInfo(dir.path() + "/missing");
  EXPECT_TRUE(absl::IsNotFound(missing.status())) << missing.status();
  EXPECT_NE(missing.status().message().find(dir.path() + "/missing"), std::string::npos);
  EXPECT_FALSE(readMountInfo(dir.path()).ok());  // a directory
  // The process's own table lists at least its root.
  absl::StatusOr<MountTable> own = readMountInfo();
  ASSERT_TRUE(own.ok()) << own.status();
  EXPECT_FALSE(own->empty());
}

namespace sys = ::cloud::nimbrel::apis::sys;

// A real folder standing for the source root, found in the process's own
// mount table by its descriptor, and a table made of that one mount and the
// given lines: each line "<mount point> <source>", where the source is a
// deploy ID's data folder ("data:<id>"), a folder in the same filesystem
// ("same:<path>"), or any other device ("other").
class DataTable {
 public:
  DataTable() : root_(openDirectory(dir_.path(), false).value()) {
    absl::StatusOr<MountTable> own = readMountInfo();
    absl::StatusOr<uint64_t> id = mountIdOf(root_.get());
    EXPECT_TRUE(own.ok() && id.ok());
    for (const MountEntry& e : *own) {
      if (e.mountId == *id) holder_ = e;
    }
    folders_ = DataFolders::find(root_.get(), MountTable{holder_}).value();
  }

  MountTable With(const std::vector<std::pair<std::string, std::string>>& lines) const {
    MountTable table = {holder_};
    uint64_t id = 1000;
    for (const auto& [point, what] : lines) {
      MountEntry e;
      e.mountId = id++;
      e.mountPoint = point;
      if (what.rfind("data:", 0) == 0) {
        MountSource s = folders_.sourceOf(what.substr(5));
        e.major = s.major, e.minor = s.minor, e.root = s.root;
      } else if (what.rfind("same:", 0) == 0) {
        e.major = holder_.major, e.minor = holder_.minor, e.root = what.substr(5);
      } else {
        e.major = 259, e.minor = 99, e.root = folders_.sourceOf("mine").root;
      }
      table.push_back(e);
    }
    return table;
  }

  const DataFolders& folders() const { return folders_; }
  const MountSource source(const std::string& deployid) const {
    return folders_.sourceOf(deployid);
  }
  int fd() const { return root_.get(); }

 private:
  TempDir dir_;
  UniqueFd root_;
  MountEntry holder_;
  DataFolders folders_;
};

TEST(ShareMounts, KnowsAShareByItsDataFolderWhereverItLiesInTheHome) {
  DataTable data;
  const MountSource mine = data.source("mine");
  const MountTable table = data.With({
      {"/home/alice/Korvadel/mine", "data:mine"},
      {"/home/alice/Renamed/deep/moved", "data:moved"},
      {"/home/alice/Korvadel/gone", "same:" + data.source("gone").root + "//deleted"},
      {"/home/bob/Korvadel/bobs", "data:bobs"},
      {"/home/al ice/Korvadel/blank", "data:blank"},
      {"/home/alice/Korvadel/free", "data:free"},
      {"/home/bob/Korvadel/elsewhere", "data:elsewhere"},
      // Not a share: a subfolder of the data, another device with the
      // same root, a mount at a home itself, and the data outside homes.
      {"/home/alice/Korvadel/sub", "same:" + mine.root + "/sub"},
      {"/home/alice/Korvadel/dev", "other"},
      {"/home/alice", "data:athome"},
      {"/elsewhere/outside", "data:outside"},
  });
  ShareMounts mounts(table, data.folders(), "/home");

  const std::map<std::string, std::string> sharedApps = {
      {"mine", "alice"},   {"moved", "alice"},     {"gone", "alice"},     {"bobs", "bob"},
      {"blank", "al ice"}, {"elsewhere", "alice"}, {"sub", "alice"},      {"dev", "alice"},
      {"athome", "alice"}, {"outside", "alice"},   {"unmounted", "alice"}};
  sys::QueryApplicationResponse answer;
  for (const auto& [id, uid] : sharedApps) answer.add_info_list()->set_deploy_id(id);
  answer.add_info_list()->set_deploy_id("free");

  const std::map<std::string, bool> wantMounted = {
      {"mine", true},    {"moved", true},      {"gone", true},       {"bobs", true},
      {"blank", true},   {"elsewhere", false}, {"sub", false},       {"dev", false},
      {"athome", false}, {"outside", false},   {"unmounted", false}, {"free", false}};
  std::vector<AppInfo> rows = buildAppRows(answer, sharedApps, mounts);
  ASSERT_EQ(rows.size(), wantMounted.size());
  for (const AppInfo& row : rows) {
    SCOPED_TRACE(row.DeployID);
    EXPECT_EQ(row.Shared, row.DeployID != "free");
    EXPECT_EQ(row.SharedBy, row.DeployID == "free" ? "" : sharedApps.at(row.DeployID));
    EXPECT_EQ(row.Mounted, wantMounted.at(row.DeployID));
  }

  // Every mount of a data folder strictly below a home, whoever it is for.
  std::vector<std::string> all;
  for (const HomeMount& m : mounts.all()) all.push_back(m.uid + " " + m.deployid);
  EXPECT_EQ(all, (std::vector<std::string>{"alice mine", "alice moved", "alice gone", "bob bobs",
                                           "al ice blank", "alice free", "bob elsewhere"}));

  // The same rows without a mount table: nothing counts as mounted.
  for (const AppInfo& row : buildAppRows(answer, sharedApps)) {
    EXPECT_FALSE(row.Mounted) << row.DeployID;
  }
}

TEST(ShareMounts, ADataFolderThatIsAMountOfItsOwnIsKnownByThatMount) {
  DataTable data;
  // <root>/vol is a volume of its own; what lies beneath it is not the data.
  MountTable table = data.With({});
  std::string rootPath =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(data.fd()));
  MountEntry volume;
  volume.mountId = 2000;
  volume.major = 253, volume.minor = 7, volume.root = "/volumes/vol";
  volume.mountPoint = rootPath + "/vol";
  table.push_back(volume);
  DataFolders folders = DataFolders::find(data.fd(), table).value();
  EXPECT_EQ(folders.sourceOf("vol"), (MountSource{253, 7, "/volumes/vol"}));

  MountEntry share = volume, beneath = volume;
  share.mountPoint = "/home/u/Korvadel/vol";
  beneath.major = data.source("x").major, beneath.minor = data.source("x").minor;
  beneath.root = data.source("vol").root;  // the folder hidden under the volume
  EXPECT_EQ(folders.deployIdShownBy(share), "vol");
  EXPECT_EQ(folders.deployIdShownBy(beneath), "") << beneath.root;
}

}  // namespace
}  // namespace korvadel
