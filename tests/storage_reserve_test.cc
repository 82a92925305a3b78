// The share state on a disk that fills up: a change that takes access away
// is still saved, into the room kept for it, and what a restart reads is
// that change; a change that gives access takes none of that room. Each
// case on a tmpfs of its own, a few pages large, filled to the last byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "share/storage.h"
#include "tests/support/service_process.h"

namespace korvadel {
namespace {

using korvadel_test::ReadFile;

namespace fs = std::filesystem;

const std::string kDir = "/tovapp/small";
const std::string kState = kDir + "/share_state.json";
const std::string kModes = kDir + "/share_modes.json";
// Two pages for each file: far more than the records below, so a file
// never outgrows its room here.
constexpr uint64_t kFileBytes = 8192;

// Writes to a file of its own until the disk has no byte left.
void FillDisk() {
  int fd = open((kDir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  const std::string page(4096, 'x');
  while (write(fd, page.data(), page.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  // Then byte by byte, for what a page no longer fits.
  while (write(fd, "x", 1) > 0) {
  }
  close(fd);
}

void FreeDisk() { fs::remove(kDir + "/filler"); }

// What the disk keeps for `path` beyond its end; -1 when it is not there.
long long HeldBeyondEnd(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_blocks) * 512 - st.st_size;
}

using Change = std::function<void(ShareRecord&)>;
const Change kUnshare = [](ShareRecord& record) { record.Owner.reset(); };
const Change kReadOnly = [](ShareRecord& record) { record.ReadOnly = true; };

class ReserveTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(kDir);
    ASSERT_EQ(mount("tmpfs", kDir.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
  }
  void TearDown() override { umount2(kDir.c_str(), MNT_DETACH); }
};

TEST_F(ReserveTest, TakingAccessAwayIsSavedOnAFullDisk) {
  struct Case {
    const char* name;
    // Recorded while there is room: deploy ID -> user, and the read-only ones.
    std::map<std::string, std::string> shares;
    std::set<std::string> readOnly;
    // Whether a start made the reserves before the disk filled.
    bool reservesMade;
    // Whether a modes file was written before (a fresh service writes none).
    bool modesFile;
    // On the full disk, one after the other.
    std::vector<std::pair<std::string, Change>> revokes;
    bool saved;  // each of them
    // What a restart reads afterwards.
    std::string state, modes;
  } cases[] = {
      {"an unshare",
       {{"a", "u"}, {"b", "u"}},
       {},
       true,
       true,
       {{"b", kUnshare}},
       true,
       "{\n  \"a\": \"u\"\n}",
       "{}"},
      {"a make-read-only",
       {{"a", "u"}},
       {},
       true,
       true,
       {{"a", kReadOnly}},
       true,
       "{\n  \"a\": \"u\"\n}",
       "{\n  \"a\": \"ro\"\n}"},
      {"an unshare of a read-only share, which saves both files",
       {{"a", "u"}, {"b", "u"}},
       {"b"},
       true,
       true,
       {{"b", kUnshare}},
       true,
       "{\n  \"a\": \"u\"\n}",
       "{}"},
      // Each reserve is made again from what its use freed, as far as
      // that goes: a file that grows costs its reserve the growth.
      {"several in a row",
       {{"a", "u"}, {"b", "u"}, {"c", "v"}, {"d", "v"}},
       {},
       true,
       true,
       {{"a", kReadOnly}, {"d", kUnshare}, {"b", kReadOnly}, {"c", kUnshare}, {"a", kUnshare}},
       true,
       "{\n  \"b\": \"u\"\n}",
       "{\n  \"b\": \"ro\"\n}"},
      // A file written anew frees nothing, so its reserve is made again a
      // page short, which still takes the next save.
      {"two make-read-only, the first writing the modes file anew",
       {{"a", "u"}, {"b", "u"}},
       {},
       true,
       false,
       {{"a", kReadOnly}, {"b", kReadOnly}},
       true,
       "{\n  \"a\": \"u\",\n  \"b\": \"u\"\n}",
       "{\n  \"a\": \"ro\",\n  \"b\": \"ro\"\n}"},
      {"no reserve, the disk having filled before the start",
       {{"a", "u"}},
       {},
       false,
       true,
       {{"a", kUnshare}},
       false,
       "{\n  \"a\": \"u\"\n}",
       "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(kDir)) fs::remove(entry.path());
    {
      ShareState before;
      before.maxFileBytes = kFileBytes;
      for (const auto& [deployid, uid] : c.shares) {
        ASSERT_TRUE(setAppShared(before, kState, deployid, uid, true).ok());
      }
      for (const std::string& deployid : c.readOnly) {
        ASSERT_TRUE(setShareReadOnly(before, kState, deployid, true).ok());
      }
    }
    if (!c.modesFile) fs::remove(kModes);
    if (!c.reservesMade) {
      for (const auto& entry : fs::directory_iterator(kDir)) {
        if (entry.path().extension() == ".reserve") fs::remove(entry.path());
      }
      FillDisk();
    }
    ShareState state;
    state.maxFileBytes = kFileBytes;
    ASSERT_TRUE(initStorage(state, kState).ok());
    if (c.reservesMade) {
      EXPECT_GE(HeldBeyondEnd(reservePathFor(kState)), kFileBytes);
      EXPECT_GE(HeldBeyondEnd(reservePathFor(kModes)), kFileBytes);
      FillDisk();
    }

    for (const auto& [deployid, change] : c.revokes) {
      const SharedAppsCopy was = copySharedApps(state);
      absl::StatusOr<ShareRecord> done = changeShareRecord(state, kState, deployid, change);
      EXPECT_EQ(done.ok(), c.saved) << deployid << ": " << done.status();
      if (!done.ok()) {
        // It says why, and nothing has changed.
        EXPECT_NE(done.status().message().find("No space left on device; nor could its reserve "
                                               "take it: the reserve " +
                                               reservePathFor(kState) + " holds 0 bytes"),
                  std::string::npos)
            << done.status();
        EXPECT_EQ(copySharedApps(state).SharedApps, was.SharedApps);
      }
    }
    EXPECT_EQ(shareStateNoticesFor(state, "u").ReserveUsed, c.saved);
    EXPECT_EQ(shareStateNoticesFor(state, "u").SaveFailed, false);
    EXPECT_EQ(ReadFile(kState), c.state);
    EXPECT_EQ(ReadFile(kModes), c.modes);
    ShareState restarted;
    restarted.maxFileBytes = kFileBytes;
    EXPECT_TRUE(loadState(restarted, kState).ok());
    EXPECT_EQ(restarted.SharedApps, copySharedApps(state).SharedApps);
    EXPECT_EQ(restarted.ReadOnlyApps, copySharedApps(state).ReadOnlyApps);

    // Once there is room again the reserves are whole, and the page's
    // notice goes.
    FreeDisk();
    refreshReserves(state, kState);
    EXPECT_GE(HeldBeyondEnd(reservePathFor(kState)), kFileBytes);
    EXPECT_GE(HeldBeyondEnd(reservePathFor(kModes)), kFileBytes);
    EXPECT_FALSE(shareStateNoticesFor(state, "u").ReserveUsed);
  }
}

// A change that gives access on a full disk is made in memory and its save
// fails, as ever, without taking the room kept for taking access away: the
// unshare after it is still saved, the lagging share with it.
TEST_F(ReserveTest, GivingAccessOnAFullDiskTakesNothingFromTheReserve) {
  ShareState state;
  state.maxFileBytes = kFileBytes;
  ASSERT_TRUE(initStorage(state, kState).ok());
  ASSERT_TRUE(setAppShared(state, kState, "a", "u", true).ok());
  FillDisk();
  absl::Status shared = setAppShared(state, kState, "b", "u", true);
  EXPECT_TRUE(absl::IsResourceExhausted(shared)) << shared;
  EXPECT_TRUE(shareStateNoticesFor(state, "u").SaveFailed);
  EXPECT_FALSE(shareStateNoticesFor(state, "u").ReserveUsed);
  EXPECT_EQ(ReadFile(kState), "{\n  \"a\": \"u\"\n}");
  EXPECT_GE(HeldBeyondEnd(reservePathFor(kState)), kFileBytes);

  ASSERT_TRUE(changeShareRecord(state, kState, "a", kUnshare).ok());
  EXPECT_EQ(ReadFile(kState), "{\n  \"b\": \"u\"\n}");
  EXPECT_FALSE(shareStateNoticesFor(state, "u").SaveFailed);
  EXPECT_TRUE(shareStateNoticesFor(state, "u").ReserveUsed);
}

// A disk without room for the whole reserves keeps what room it has for
// the saves: a reserve is never made of part of it, but right after one
// was used.
TEST_F(ReserveTest, AReserveThatCannotBeWholeLeavesTheRoomToSaves) {
  ShareState state;
  state.maxFileBytes = 1 << 20;  // more than the disk
  ASSERT_TRUE(initStorage(state, kState).ok());
  EXPECT_EQ(HeldBeyondEnd(reservePathFor(kState)), 0);
  EXPECT_EQ(HeldBeyondEnd(reservePathFor(kModes)), 0);
  ASSERT_TRUE(setAppShared(state, kState, "a", "u", true).ok());
  ASSERT_TRUE(setShareReadOnly(state, kState, "a", true).ok());
  EXPECT_EQ(ReadFile(kModes), "{\n  \"a\": \"ro\"\n}");
}

}  // namespace
}  // namespace korvadel
