// The share state file on disk: what reading accepts, a save that never
// leaves the file short, the modes file beside it, and a file that cannot be
// read or decoded kept as it is.
#include "share/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/service_process.h"

namespace korvadel {
namespace {

using korvadel_test::FolderAt;
using korvadel_test::LinkLoopAt;
using korvadel_test::PathMaker;
using korvadel_test::ReadFile;
using korvadel_test::TextAt;
using korvadel_test::TreeSnapshot;
using korvadel_test::WriteFile;

class StateFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvadel-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/share_state.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_, path_;
  ShareState state_;
};

TEST_F(StateFileTest, MissingFileIsAnEmptySetAndTheFirstShareCreatesIt) {
  ASSERT_TRUE(loadState(state_, path_).ok());
  EXPECT_TRUE(state_.SharedApps.empty());
  mode_t old = umask(022);
  ASSERT_TRUE(setAppShared(state_, path_, "app", "alice", true).ok());
  umask(old);
  EXPECT_EQ(ReadFile(path_), "{\n  \"app\": \"alice\"\n}");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(StateFileTest, ShareUnshareAndRewrite) {
  ASSERT_TRUE(setAppShared(state_, path_, "b", "u1", true).ok());
  ASSERT_TRUE(setAppShared(state_, path_, "a", "u2", true).ok());
  EXPECT_EQ(ReadFile(path_), "{\n  \"a\": \"u2\",\n  \"b\": \"u1\"\n}");
  ASSERT_TRUE(setAppShared(state_, path_, "a", "u3", true).ok());  // replaces
  ASSERT_TRUE(setAppShared(state_, path_, "nothing", "", false).ok());
  EXPECT_EQ(ReadFile(path_), "{\n  \"a\": \"u3\",\n  \"b\": \"u1\"\n}");
  ASSERT_TRUE(setAppShared(state_, path_, "a", "", false).ok());
  ASSERT_TRUE(setAppShared(state_, path_, "b", "", false).ok());
  EXPECT_EQ(ReadFile(path_), "{}");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(StateFileTest, LoadThenSaveRewritesInTheStandardLayout) {
  WriteFile(path_, "{\"b\":\"2\",\"a\":\"1\"}\n");
  ASSERT_TRUE(loadState(state_, path_).ok());
  ASSERT_TRUE(setAppShared(state_, path_, "c", "3", true).ok());
  EXPECT_EQ(ReadFile(path_), "{\n  \"a\": \"1\",\n  \"b\": \"2\",\n  \"c\": \"3\"\n}");
}

TEST_F(StateFileTest, BadContentLeavesTheSetEmptyAndTheNextChangeOverwrites) {
  for (const char* text : {"", "not json", "[1]"}) {
    ShareState state;
    WriteFile(path_, text);
    EXPECT_FALSE(loadState(state, path_).ok()) << text;
    EXPECT_TRUE(state.SharedApps.empty()) << text;
    ASSERT_TRUE(setAppShared(state, path_, "x", "u", true).ok());
    EXPECT_EQ(ReadFile(path_), "{\n  \"x\": \"u\"\n}");
  }
}

TEST_F(StateFileTest, NullLoadsEmptyAndStaysUsable) {
  WriteFile(path_, "null");
  ASSERT_TRUE(loadState(state_, path_).ok());
  ASSERT_TRUE(setAppShared(state_, path_, "x", "u", true).ok());
  EXPECT_EQ(ReadFile(path_), "{\n  \"x\": \"u\"\n}");
}

TEST_F(StateFileTest, UnreadableFileIsAnErrorNamingIt) {
  std::filesystem::create_directory(path_);  // a directory in the file's place
  absl::Status status = loadState(state_, path_);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find(path_), std::string::npos) << status;
  EXPECT_TRUE(state_.SharedApps.empty());
}

TEST_F(StateFileTest, SaveKeepsModeOfAnExistingFile) {
  WriteFile(path_, "{}");
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  ASSERT_TRUE(setAppShared(state_, path_, "x", "u", true).ok());
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(StateFileTest, FailedSaveLeavesTheOldFileWholeAndKeepsTheChangeInMemory) {
  ASSERT_TRUE(setAppShared(state_, path_, "a", "u", true).ok());
  // A directory where the temporary file goes makes the save fail before the
  // old file is touched.
  std::filesystem::create_directory(path_ + ".tmp");
  std::filesystem::create_directory(path_ + ".tmp/busy");
  EXPECT_FALSE(setAppShared(state_, path_, "b", "u", true).ok());
  EXPECT_EQ(ReadFile(path_), "{\n  \"a\": \"u\"\n}");
  EXPECT_EQ(state_.SharedApps.count("b"), 1u);
}

// The files beside the state file whose names start with its name and
// ".broken-", sorted.
std::vector<std::string> BrokenFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("share_state.json.broken-", 0) == 0) found.push_back(entry.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST_F(StateFileTest, AtStartAnUndecodableFileIsKeptAsideByteForByte) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> loaded;  // what the set holds after
    std::string saved;                          // the state file the start writes; "" for none
  } cases[] = {
      {"not JSON", "{not json", {}, ""},
      {"empty", "", {}, ""},
      {"not an object", "[1]", {}, ""},
      // What loaded is saved at once, so that the next start finds it.
      {"a member that is not a string",
       "{\"a\": 1, \"b\": \"u\"}",
       {{"b", "u"}},
       "{\n  \"b\": \"u\"\n}"},
      {"bytes that are not text", std::string("\xff\0{\x01", 4), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ShareState state;
    WriteFile(path_, c.text);
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);

    absl::Status status = initStorage(state, path_);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(state.SharedApps, c.loaded);
    if (c.saved.empty()) {
      EXPECT_FALSE(std::filesystem::exists(path_));
    } else {
      EXPECT_EQ(ReadFile(path_), c.saved);
    }
    std::vector<std::string> kept = BrokenFiles(dir_);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::regex_match(kept[0], std::regex(".*/share_state\\.json\\.broken-"
                                                     "[0-9]{8}-[0-9]{6}")))
        << kept[0];
    EXPECT_EQ(ReadFile(kept[0]), c.text);
    struct stat st;
    ASSERT_EQ(stat(kept[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The message says what was wrong and where the file went.
    EXPECT_NE(status.message().find(path_ + ": "), std::string::npos) << status;
    EXPECT_NE(status.message().find("; kept it as " + kept[0]), std::string::npos) << status;

    // The next share writes a fresh file and leaves the kept one alone.
    ASSERT_TRUE(setAppShared(state, path_, "x", "u", true).ok());
    EXPECT_EQ(ReadFile(path_),
              c.loaded.empty() ? "{\n  \"x\": \"u\"\n}" : "{\n  \"b\": \"u\",\n  \"x\": \"u\"\n}");
    EXPECT_EQ(ReadFile(kept[0]), c.text);
  }
}

// The modes file goes aside with a state file that cannot be decoded, so
// that putting the pair back brings every share back in its mode; the
// shares that did load come back read-only, since their modes went too.
TEST_F(StateFileTest, AtStartTheModesFileIsKeptAsideWithAnUndecodableStateFile) {
  const std::string modes = modesPathFor(path_);
  struct Case {
    const char* name;
    std::string text;
    std::set<std::string> readOnly;  // after the start
  } cases[] = {
      {"nothing loaded", "{not json", {}},
      {"one share loaded", "{\"a\": 1, \"b\": \"u\"}", {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    WriteFile(path_, c.text);
    WriteFile(modes, "{\n  \"a\": \"ro\"\n}");
    ShareState state;
    absl::Status status = initStorage(state, path_);
    const size_t kept =
        status.message().find("; kept the modes file beside it as " + modes + ".broken-");
    ASSERT_NE(kept, std::string::npos) << status;
    const std::string keptPath(status.message().substr(
        kept + std::string_view("; kept the modes file beside it as ").size(),
        modes.size() + std::string_view(".broken-YYYYMMDD-HHMMSS").size()));
    EXPECT_EQ(ReadFile(keptPath), "{\n  \"a\": \"ro\"\n}");
    EXPECT_EQ(state.ReadOnlyApps, c.readOnly);
    // The next share saves both files without touching the kept ones.
    ASSERT_TRUE(setAppShared(state, path_, "x", "u", true).ok());
    EXPECT_EQ(ReadFile(keptPath), "{\n  \"a\": \"ro\"\n}");
    EXPECT_EQ(isShareReadOnly(state, "b"), c.readOnly.contains("b"));
  }
}

TEST_F(StateFileTest, AKeptFileIsNeverReplacedByTheNextOne) {
  // Two broken starts within one second.
  for (const char* text : {"first", "second"}) {
    ShareState state;
    WriteFile(path_, text);
    EXPECT_FALSE(initStorage(state, path_).ok());
  }
  std::vector<std::string> kept = BrokenFiles(dir_);
  ASSERT_EQ(kept.size(), 2u);
  std::set<std::string> texts = {ReadFile(kept[0]), ReadFile(kept[1])};
  EXPECT_EQ(texts, (std::set<std::string>{"first", "second"}));
}

TEST_F(StateFileTest, AtStartAGoodOrMissingFileStaysWhereItIs) {
  EXPECT_TRUE(initStorage(state_, path_).ok());
  EXPECT_FALSE(std::filesystem::exists(path_));
  for (const char* text : {"{\"a\": \"u\"}", "null"}) {
    WriteFile(path_, text);
    EXPECT_TRUE(initStorage(state_, path_).ok()) << text;
    EXPECT_EQ(ReadFile(path_), text);
  }
  EXPECT_EQ(BrokenFiles(dir_), std::vector<std::string>{});
}

TEST_F(StateFileTest, AFailedSaveIsRetriedOnceMoreAtStop) {
  ASSERT_TRUE(setAppShared(state_, path_, "a", "u", true).ok());
  // Nothing failed, so the retry touches nothing.
  std::filesystem::remove(path_);
  EXPECT_TRUE(retryFailedSave(state_, path_).ok());
  EXPECT_FALSE(std::filesystem::exists(path_));

  WriteFile(path_, "{\n  \"a\": \"u\"\n}");
  std::filesystem::create_directories(path_ + ".tmp/busy");  // as a full disk would
  EXPECT_FALSE(setAppShared(state_, path_, "b", "u", true).ok());
  EXPECT_FALSE(retryFailedSave(state_, path_).ok());
  std::filesystem::remove_all(path_ + ".tmp");
  EXPECT_TRUE(retryFailedSave(state_, path_).ok());
  EXPECT_EQ(ReadFile(path_), "{\n  \"a\": \"u\",\n  \"b\": \"u\"\n}");
}

// The modes file beside the state file: written only once a share is
// read-only, in the state file's layout; a mode goes with its share; a
// mode with no share is ignored and dropped at the next save; the state
// file never changes its format for a mode.
TEST_F(StateFileTest, ModesLiveBesideTheStateFileAndGoWithTheirShare) {
  const std::string modes = dir_ + "/share_modes.json";
  EXPECT_EQ(modesPathFor(path_), modes);
  ASSERT_TRUE(loadState(state_, path_).ok());  // as at start: no files yet
  ASSERT_TRUE(setAppShared(state_, path_, "b", "u", true).ok());
  ASSERT_TRUE(setAppShared(state_, path_, "a", "u", true).ok());
  EXPECT_FALSE(std::filesystem::exists(modes));
  EXPECT_EQ(setShareReadOnly(state_, path_, "nobody", true).code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_FALSE(std::filesystem::exists(modes));

  ASSERT_TRUE(setShareReadOnly(state_, path_, "b", true).ok());
  ASSERT_TRUE(setShareReadOnly(state_, path_, "a", true).ok());
  EXPECT_EQ(ReadFile(modes), "{\n  \"a\": \"ro\",\n  \"b\": \"ro\"\n}");
  EXPECT_EQ(ReadFile(path_), "{\n  \"a\": \"u\",\n  \"b\": \"u\"\n}");
  EXPECT_TRUE(isShareReadOnly(state_, "a"));
  // Shared again (a remount), a share keeps its mode.
  ASSERT_TRUE(setAppShared(state_, path_, "a", "u", true).ok());
  EXPECT_TRUE(isShareReadOnly(state_, "a"));
  ASSERT_TRUE(setShareReadOnly(state_, path_, "b", false).ok());
  EXPECT_EQ(ReadFile(modes), "{\n  \"a\": \"ro\"\n}");
  // Unshared, it loses it, and a new share starts writable.
  ASSERT_TRUE(setAppShared(state_, path_, "a", "", false).ok());
  EXPECT_EQ(ReadFile(modes), "{}");
  ASSERT_TRUE(setAppShared(state_, path_, "a", "u", true).ok());
  EXPECT_FALSE(isShareReadOnly(state_, "a"));
}

TEST_F(StateFileTest, LoadingTakesTheModesOfRecordedSharesOnly) {
  const std::string modes = dir_ + "/share_modes.json";
  struct Case {
    const char* name;
    std::string modesText;
    bool ok;
    std::set<std::string> readOnly;
    std::string afterSave;  // the modes file after the next save
  } cases[] = {
      {"no modes file", "", true, {}, ""},
      {"a mode per share, and one whose share is gone",
       R"({"a": "ro", "gone": "ro", "b": "rw", "c": 1})",
       true,
       {"a"},
       "{\n  \"a\": \"ro\"\n}"},
      {"null", "null", true, {}, "{}"},
      // Which were read-only is unknown, so every share is.
      {"not JSON", "{ro", false, {"a", "b"}, "{\n  \"a\": \"ro\",\n  \"b\": \"ro\"\n}"},
      {"not an object", "[\"a\"]", false, {"a", "b"}, "{\n  \"a\": \"ro\",\n  \"b\": \"ro\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    WriteFile(path_, R"({"a": "u", "b": "u"})");
    if (!c.modesText.empty()) WriteFile(modes, c.modesText);
    ShareState state;
    absl::Status loaded = loadState(state, path_);
    EXPECT_EQ(loaded.ok(), c.ok) << loaded;
    if (!c.ok) {
      EXPECT_NE(loaded.message().find(modes), std::string::npos) << loaded;
    }
    EXPECT_EQ(state.SharedApps.size(), 2u);
    EXPECT_EQ(state.ReadOnlyApps, c.readOnly);
    // The state file's save leaves a modes file that already says the same
    // alone, and creates none for no modes.
    ASSERT_TRUE(setAppShared(state, path_, "x", "u", true).ok());
    if (c.afterSave.empty()) {
      EXPECT_FALSE(std::filesystem::exists(modes));
    } else {
      EXPECT_EQ(ReadFile(modes), c.afterSave);
    }
  }
}

// A broken modes file fails closed: every share comes back read-only, and
// stays so across a restart that comes before any change, while the broken
// file is kept aside byte for byte.
TEST_F(StateFileTest, AtStartAnUndecodableModesFileIsKeptAsideAndEveryShareIsReadOnly) {
  const std::string modes = dir_ + "/share_modes.json";
  const std::string allReadOnly = "{\n  \"a\": \"ro\",\n  \"b\": \"ro\"\n}";
  WriteFile(path_, R"({"a": "u", "b": "v"})");
  WriteFile(modes, "{broken");
  absl::Status status = initStorage(state_, path_);
  EXPECT_FALSE(status.ok());
  const size_t kept = status.message().find("; kept it as " + modes + ".broken-");
  ASSERT_NE(kept, std::string::npos) << status;
  const std::string keptPath(status.message().substr(kept + 13, modes.size() + 23));
  EXPECT_EQ(ReadFile(keptPath), "{broken");
  EXPECT_EQ(state_.SharedApps.size(), 2u);
  EXPECT_EQ(state_.ReadOnlyApps, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(ReadFile(modes), allReadOnly);
  EXPECT_FALSE(state_.saveFailed);

  // Only the owners of such shares are told, until the mode is set again.
  EXPECT_TRUE(shareStateNoticesFor(state_, "u").ModesLost);
  EXPECT_TRUE(shareStateNoticesFor(state_, "v").ModesLost);
  EXPECT_FALSE(shareStateNoticesFor(state_, "w").ModesLost);
  ASSERT_TRUE(setShareReadOnly(state_, path_, "a", false).ok());
  EXPECT_FALSE(shareStateNoticesFor(state_, "u").ModesLost);
  ASSERT_TRUE(setAppShared(state_, path_, "b", "", false).ok());
  EXPECT_FALSE(shareStateNoticesFor(state_, "v").ModesLost);
  EXPECT_EQ(ReadFile(modes), "{}");
  EXPECT_EQ(ReadFile(keptPath), "{broken");

  // A restart right after the broken start still finds both read-only.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  WriteFile(path_, R"({"a": "u", "b": "v"})");
  WriteFile(modes, "[1]");
  ShareState broken;
  ASSERT_FALSE(initStorage(broken, path_).ok());
  ShareState restarted;
  ASSERT_TRUE(initStorage(restarted, path_).ok());
  EXPECT_EQ(restarted.ReadOnlyApps, (std::set<std::string>{"a", "b"}));
  EXPECT_FALSE(shareStateNoticesFor(restarted, "u").ModesLost);
}

// A file that exists but cannot be read holds records that nobody has seen:
// nothing is ever written over it, no share action changes anything, and
// the stop's retry writes nothing either. Beside an unreadable state file
// a broken modes file stays where it is.
TEST_F(StateFileTest, AFileThatCannotBeReadIsNeverWrittenOver) {
  const std::string modes = dir_ + "/share_modes.json";
  struct Case {
    const char* name;
    PathMaker makeState, makeModes;
    const char* cause;               // the warning names the file and this
    std::set<std::string> readOnly;  // what loads
    bool modesLost;
  } cases[] = {
      {"a folder in the state file's place",
       FolderAt,
       TextAt(R"({"a": "ro"})"),
       "Is a directory",
       {},
       false},
      {"a state file that cannot be opened",
       LinkLoopAt,
       TextAt(R"({"a": "ro"})"),
       "Too many levels of symbolic links",
       {},
       false},
      {"an unreadable state file beside a broken modes file",
       FolderAt,
       TextAt("{broken"),
       "Is a directory",
       {},
       false},
      {"a folder in the modes file's place",
       TextAt(R"({"a": "u", "b": "v"})"),
       FolderAt,
       "Is a directory",
       {"a", "b"},
       true},
      {"a modes file that cannot be opened",
       TextAt(R"({"a": "u", "b": "v"})"),
       LinkLoopAt,
       "Too many levels of symbolic links",
       {"a", "b"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    c.makeState(path_);
    c.makeModes(modes);
    const auto before = TreeSnapshot(dir_);

    ShareState state;
    absl::Status loaded = initStorage(state, path_);
    EXPECT_FALSE(loaded.ok());
    EXPECT_NE(loaded.message().find(c.cause), std::string::npos) << loaded;
    const std::string& unreadable = c.readOnly.empty() ? path_ : modes;
    EXPECT_NE(loaded.message().find(unreadable), std::string::npos) << loaded;
    EXPECT_EQ(state.ReadOnlyApps, c.readOnly);
    EXPECT_EQ(shareStateNoticesFor(state, "u").ModesLost, c.modesLost);

    absl::Status allowed = checkSaveAllowed(state);
    EXPECT_EQ(allowed.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_NE(allowed.message().find(unreadable), std::string::npos) << allowed;
    const auto shares = state.SharedApps;
    EXPECT_EQ(setAppShared(state, path_, "x", "u", true), allowed);
    EXPECT_EQ(setAppShared(state, path_, "a", "", false), allowed);
    EXPECT_EQ(setShareReadOnly(state, path_, "a", false), allowed);
    EXPECT_EQ(saveState(state, path_), allowed);
    EXPECT_TRUE(retryFailedSave(state, path_).ok());
    EXPECT_EQ(state.SharedApps, shares);
    EXPECT_EQ(state.ReadOnlyApps, c.readOnly);
    EXPECT_FALSE(shareStateNoticesFor(state, "u").SaveFailed);
    EXPECT_EQ(TreeSnapshot(dir_), before);
  }
}

// A share recorded again for the same user changes nothing, so nothing is
// written, unless the last save failed and the files lag behind.
TEST_F(StateFileTest, SharingAgainForTheSameUserSavesNothingUnlessASaveFailed) {
  const auto inode = [&] {
    struct stat st;
    EXPECT_EQ(stat(path_.c_str(), &st), 0);
    return st.st_ino;
  };
  ASSERT_TRUE(setAppShared(state_, path_, "a", "u", true).ok());
  const ino_t first = inode();
  ASSERT_TRUE(setAppShared(state_, path_, "a", "u", true).ok());
  EXPECT_EQ(inode(), first);

  std::filesystem::create_directories(path_ + ".tmp/busy");  // as a full disk would
  EXPECT_FALSE(setAppShared(state_, path_, "b", "u", true).ok());
  EXPECT_TRUE(shareStateNoticesFor(state_, "u").SaveFailed);
  EXPECT_FALSE(setAppShared(state_, path_, "a", "u", true).ok());  // tried again
  std::filesystem::remove_all(path_ + ".tmp");
  ASSERT_TRUE(setAppShared(state_, path_, "a", "u", true).ok());
  EXPECT_NE(inode(), first);
  EXPECT_EQ(ReadFile(path_), "{\n  \"a\": \"u\",\n  \"b\": \"u\"\n}");
  EXPECT_FALSE(shareStateNoticesFor(state_, "u").SaveFailed);
}

// Each file, as a save writes it, stays within state.maxFileBytes, also
// once every share is read-only, so that the room kept for a save that
// takes access away always holds it: a share past that is refused and
// nothing changes. One share of a deploy ID of n bytes by user "u" is
// 13 + n bytes in the state file and 14 + n in the modes file.
TEST_F(StateFileTest, ARecordThatWouldTakeAFilePastItsBoundIsRefused) {
  struct Case {
    const char* name;
    std::string deployid, uid;
    bool recorded;
  } cases[] = {
      {"both files at most 64 bytes", std::string(50, 'd'), "u", true},
      {"the modes file a byte over, once read-only", std::string(51, 'd'), "u", false},
      {"the state file over", std::string(52, 'd'), "u", false},
      // Counted as written: "<" is written as \u003c.
      {"ten bytes that are written as sixty", std::string(10, '<'), "u", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ShareState state;
    state.maxFileBytes = 64;
    absl::Status shared = setAppShared(state, path_, c.deployid, c.uid, true);
    EXPECT_EQ(shared.ok(), c.recorded) << shared;
    EXPECT_EQ(state.SharedApps.contains(c.deployid), c.recorded);
    EXPECT_EQ(std::filesystem::exists(path_), c.recorded);
    if (!c.recorded) {
      EXPECT_EQ(shared.code(), absl::StatusCode::kFailedPrecondition);
      EXPECT_NE(shared.message().find("past 64 bytes"), std::string::npos) << shared;
    }
  }

  // A new user for a recorded share is refused the same way, and the share
  // stays the first user's.
  ShareState state;
  state.maxFileBytes = 64;
  ASSERT_TRUE(setAppShared(state, path_, std::string(40, 'd'), "u", true).ok());
  EXPECT_FALSE(setAppShared(state, path_, std::string(40, 'd'), std::string(20, 'v'), true).ok());
  EXPECT_EQ(state.SharedApps, (std::map<std::string, std::string>{{std::string(40, 'd'), "u"}}));
  EXPECT_EQ(ReadFile(path_), "{\n  \"" + std::string(40, 'd') + "\": \"u\"\n}");
}

}  // namespace
}  // namespace korvadel
