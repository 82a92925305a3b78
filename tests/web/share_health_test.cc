// What the list page learns of a share's health: the mount table read once
// into a set of mount points, and the rows that carry who shared each
// application and whether its folder is mounted.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "mount_table.h"
#include "sys/package_manager.pb.h"
#include "tov_helper.h"

namespace korvadel {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system temp directory, deleted with all its contents when the object
// goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "share-health-XXXXXX").string();
    // mkdtemp replaces the six X's in the pattern's buffer with a unique name and returns that
    // buffer, so path_ holds the directory it created.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }

  // Binary mode keeps the text byte for byte, and each call truncates the file. Reusing one name
  // therefore leaves no trace of an earlier case.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string path = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The escapes are decoded once, left to right. So "\134040" becomes a backslash followed by a
// literal "040", while an unknown or cut-off escape is kept as written.
TEST(MountTable, ListsEachMountPointWithTheKernelsEscapesDecoded) {
  struct Case {
    const char* name;
    std::string table;
    MountPoints want;
  } cases[] = {
      {"plain lines",
       "proc /proc proc rw,nosuid 0 0\n/dev/sda1 / ext4 rw 0 0\n",
       {"/proc", "/"}},
      {"blank, tab, line break and backslash",
       "a /h/my\\040files x rw 0 0\nb /h/t\\011ab x rw 0 0\nc /h/l\\012f x rw 0 0\n"
       "d /h/back\\134slash x rw 0 0\n",
       {"/h/my files", "/h/t\tab", "/h/l\nf", "/h/back\\slash"}},
      {"an escaped backslash before digits stays one backslash",
       "a /h/x\\134040 x rw 0 0\n", {"/h/x\\040"}},
      {"other escapes and a cut-off one stay as written",
       "a /h/\\101b x rw 0 0\nb /h/end\\04 x rw 0 0\n", {"/h/\\101b", "/h/end\\04"}},
      {"last line without a line break", "a /last x rw 0 0", {"/last"}},
      {"lines with fewer than two fields", "\nnofields\na  x\n", {}},
      {"empty table", "", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseMountPoints(c.table), c.want);
    // The file reader must give exactly what the string parser gives for the same bytes.
    EXPECT_EQ(readMountPoints(dir.Write("mounts", c.table)), c.want);
  }
}

TEST(MountTable, AnUnreadableTableListsNothing) {
  TempDir dir;
  EXPECT_TRUE(readMountPoints(dir.path() + "/missing").empty());
  // A missing file and a directory in the table's place both give an empty set rather than an
  // error.
  EXPECT_TRUE(readMountPoints(dir.path()).empty());  // a directory
}

namespace sys = ::cloud::nimbrel::apis::sys;

// An app counts as mounted only when "/home/<recorded user>/Korvadel/<deploy ID>" is in the set.
// So "moved", mounted under bob but recorded for alice, is false, and "free", mounted but recorded
// for nobody, is false as well.
TEST(BuildAppRows, CarriesWhoSharedEachAppAndWhetherItsFolderIsMounted) {
  sys::QueryApplicationResponse answer;
  for (const char* id : {"mine", "mine-gone", "bobs", "blank", "free", "moved"}) {
    sys::AppInfo* info = answer.add_info_list();
    info->set_appid(std::string("app.") + id);
    info->set_deploy_id(id);
  }
  const std::map<std::string, std::string> sharedApps = {
      {"mine", "alice"}, {"mine-gone", "alice"}, {"bobs", "bob"},
      {"blank", "al ice"}, {"moved", "alice"}};
  // The escaped blank in "al\040ice" is decoded, so it matches the recorded user "al ice".
  const MountPoints mounted = parseMountPoints(
      "a /home/alice/Korvadel/mine x rw 0 0\n"
      "b /home/bob/Korvadel/bobs x rw 0 0\n"
      "c /home/al\\040ice/Korvadel/blank x rw 0 0\n"
      // Mounted, but recorded for nobody.
      "d /home/alice/Korvadel/free x rw 0 0\n"
      // Mounted under another user than the recorded one.
      "e /home/bob/Korvadel/moved x rw 0 0\n");

  struct Want {
    bool shared;
    std::string sharedBy;
    bool mounted;
  };
  const std::map<std::string, Want> want = {
      {"mine", {true, "alice", true}},       {"mine-gone", {true, "alice", false}},
      {"bobs", {true, "bob", true}},         {"blank", {true, "al ice", true}},
      {"free", {false, "", false}},          {"moved", {true, "alice", false}},
  };
  std::vector<AppInfo> rows = buildAppRows(answer, sharedApps, mounted, "/home");
  ASSERT_EQ(rows.size(), want.size());
  for (const AppInfo& row : rows) {
    SCOPED_TRACE(row.DeployID);
    // at throws for a deploy ID missing from want, so an unexpected row fails the test.
    const Want& w = want.at(row.DeployID);
    EXPECT_EQ(row.Shared, w.shared);
    EXPECT_EQ(row.SharedBy, w.sharedBy);
    EXPECT_EQ(row.Mounted, w.mounted);
  }

  // Without a mount table nothing counts as mounted; the rest is the same.
  std::vector<AppInfo> plain = buildAppRows(answer, sharedApps);
  ASSERT_EQ(plain.size(), rows.size());
  // Rows are compared by index, which relies on both calls returning them in the same order.
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_FALSE(plain[i].Mounted) << plain[i].DeployID;
    EXPECT_EQ(plain[i].SharedBy, rows[i].SharedBy);
    EXPECT_EQ(plain[i].SearchText, rows[i].SearchText);
  }
}

}  // namespace
}  // namespace korvadel
