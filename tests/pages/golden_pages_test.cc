// The list page, byte for byte, for a set of data that exercises every part
// of it: both sections, every share status and mode, the owners lines,
// the notice, the banner, empty and absent lists, and values that need
// escaping. The expected pages in golden/ were rendered once and are
// compared whole, so that a change of how the page is rendered can never
// change what it shows.
//
// To accept a deliberate change of the page, run this test with
// KORVADEL_WRITE_GOLDEN=1 and review the difference of golden/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "share/pages/pages.h"
#include "tests/support/service_process.h"

namespace korvadel {
namespace {

constexpr char kGoldenDir[] = KORVADEL_SOURCE_DIR "/tests/pages/golden/";

AppInfo row(std::string appid, std::string deployid, std::string title, std::string sharedBy = "",
            bool mounted = false, bool readOnly = false) {
  AppInfo a;
  a.AppID = std::move(appid);
  a.DeployID = std::move(deployid);
  a.Title = std::move(title);
  a.Shared = !sharedBy.empty();
  a.SearchText = a.Title + "|" + a.DeployID + "||";
  a.SharedBy = std::move(sharedBy);
  a.Mounted = mounted;
  a.ReadOnly = readOnly;
  a.MountedReadOnly = mounted && readOnly;
  return a;
}

struct Golden {
  const char* name;
  IndexPageData data;
};

std::vector<Golden> goldens() {
  const std::string hostile = "<b>Tom & Jerry's \"+1\"</b>\n\t";
  return {
      {"catalogue_failed",
       {"获取应用列表失败: query application failed: down", std::nullopt, std::nullopt, "alice"}},
      {"empty", {"", std::vector<AppInfo>{}, std::vector<AppInfo>{}, "alice"}},
      {"every_status",
       {"",
        std::vector<AppInfo>{row("org.photos", "photos", "相册", "alice", true),
                             row("org.wiki", "wiki", "Wiki", "alice", false),
                             row("org.mail", "mail", "邮件", "bob", true),
                             row("org.blank", "blank", "", "", false),
                             row("org.docs", "docs", "文档", "alice", true, true),
                             row("org.music", "music", "音乐", "alice", false, true),
                             row("org.video", "video", "视频", "bob", true, true)},
        std::vector<AppInfo>{row("org.notes", "notes-1", "Notes"),
                             row("x.y<z>", "tricky", hostile)},
        "alice"}},
      {"owner_lines",
       {"",
        std::vector<AppInfo>{[&] {
                               AppInfo a = row("org.photos", "photos", "相册", "alice", true);
                               a.MountedMapped = true;
                               return a;
                             }(),
                             [&] {
                               AppInfo a = row("org.wiki", "wiki", "Wiki", "alice", true, true);
                               a.OwnersUnmapped = UnmappedOwners::rootOwnsData;
                               return a;
                             }(),
                             [&] {
                               AppInfo a = row("org.mail", "mail", "邮件", "alice", true);
                               a.OwnersUnmapped = UnmappedOwners::cannotMap;
                               return a;
                             }(),
                             [&] {
                               AppInfo a = row("org.video", "video", "视频", "bob", true);
                               a.MountedMapped = true;
                               return a;
                             }()},
        std::vector<AppInfo>{}, "alice"}},
      {"one_missing_and_banner",
       {"挂载失败: source path does not exist: /tovapp/run/appvar/x<y>",
        std::vector<AppInfo>{row("a", "a", "A", "alice", false)}, std::vector<AppInfo>{}, "alice"}},
      {"escaping",
       {hostile, std::vector<AppInfo>{row(hostile, hostile, hostile, hostile, true)},
        std::vector<AppInfo>{row(std::string("nul\0byte", 8), "d\"'", "+&<>")}, hostile}},
  };
}

TEST(GoldenPages, TheListPageIsRenderedByteForByteAsBefore) {
  ASSERT_TRUE(initTemplates().ok());
  const bool write = std::getenv("KORVADEL_WRITE_GOLDEN") != nullptr;
  for (const Golden& g : goldens()) {
    SCOPED_TRACE(g.name);
    absl::StatusOr<std::string> page = renderIndexPage(g.data);
    ASSERT_TRUE(page.ok()) << page.status();
    const std::string path = std::string(kGoldenDir) + g.name + ".html";
    if (write) {
      std::ofstream(path, std::ios::binary) << *page;
      // A run that writes the pages compares nothing, so it must not pass.
      ADD_FAILURE() << "wrote " << path << "; review the difference and run again without "
                    << "KORVADEL_WRITE_GOLDEN";
      continue;
    }
    const std::string want = korvadel_test::ReadFile(path);
    ASSERT_FALSE(want.empty()) << "no golden page " << path;
    EXPECT_EQ(*page, want);
  }
}

}  // namespace
}  // namespace korvadel
