// The page set built into the program: what "index.html" shows for each
// shape of its data, how inserted values are escaped, and how a set that
// cannot be built is reported.
#include "share/pages/pages.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "share/pages/html_escape.h"
#include "tests/support/page_text.h"

namespace korvadel {
namespace {

using namespace std::string_literals;
using korvadel_test::Count;
using korvadel_test::Section;

// Builds an available row whose DeployID is the id plus "-deploy", so tests find its card by
// "value=\"<id>-deploy\"". Shared, SharedBy and Mounted keep their defaults. Example: app("zeta",
// "Z") has DeployID "zeta-deploy" and SearchText "zeta".
AppInfo app(std::string id, std::string title) {
  AppInfo a;
  a.AppID = id;
  a.DeployID = id + "-deploy";
  a.Title = std::move(title);
  a.SearchText = id;
  return a;
}

// The templates are process-wide state that loadTemplates replaces. Calling initTemplates before
// every fixture test gives each one the built-in set, whatever a LoadTemplates test loaded before
// it.
class PagesTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(initTemplates().ok()); }

  // A failed render is recorded as a failure and yields "". The counts that follow then fail on an
  // empty page instead of dereferencing a failed StatusOr.
  std::string render(const IndexPageData& data) {
    absl::StatusOr<std::string> page = renderIndexPage(data);
    EXPECT_TRUE(page.ok()) << page.status();
    return page.ok() ? *page : "";
  }
};

// The banner appears exactly when Error is non-empty. Each section holds either its list, with one
// card and one share or unshare form per row, or its empty-state text. A nullopt list, as after a
// failed catalogue query, renders like an empty one.
TEST_F(PagesTest, ListPageShowsBannerCardsAndEmptyStatesByItsData) {
  struct Case {
    const char* name;
    IndexPageData data;
    bool banner;
    int sharedCards, availableCards;
  } cases[] = {
      {"catalogue failed: error alone",
       {"获取应用列表失败: down", std::nullopt, std::nullopt},
       true,
       0,
       0},
      {"nothing to report", {"", std::vector<AppInfo>{}, std::vector<AppInfo>{}}, false, 0, 0},
      {"failed share with both lists",
       {"挂载失败: busy", std::vector<AppInfo>{app("s1", "S1")},
        std::vector<AppInfo>{app("a1", "A1"), app("a2", "A2")}},
       true,
       1,
       2},
      {"one shared, none available",
       {"", std::vector<AppInfo>{app("s1", "S1")}, std::vector<AppInfo>{}},
       false,
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string page = render(c.data);
    // The count of the banner class is 1 with an error and 0 with "", so a page that kept an empty
    // banner fails.
    EXPECT_EQ(Count(page, "class=\"error-banner\""), c.banner ? 1u : 0u);
    if (c.banner) {
      // The error strings here contain none of the bytes htmlEscape replaces, so the banner's text
      // must equal them byte for byte; for example, "挂载失败: busy" passes through unchanged.
      EXPECT_NE(page.find("<div class=\"error-banner\">" + c.data.Error + "</div>"),
                std::string::npos);
      EXPECT_LT(page.find("class=\"error-banner\""), page.find("id=\"app-search\""));
    }
    // Cards are counted within each section, so a card rendered in the wrong section fails even
    // when the page-wide total is right.
    std::string shared = Section(page, "shared-section");
    std::string available = Section(page, "available-section");
    EXPECT_EQ(Count(shared, "class=\"app-card\""), size_t(c.sharedCards));
    EXPECT_EQ(Count(available, "class=\"app-card\""), size_t(c.availableCards));
    // The empty-state text and the app-list wrapper exclude each other: for a section with no
    // cards, expect noShared or noAvailable once and no list.
    EXPECT_EQ(Count(shared, "data-i18n=\"noShared\""), c.sharedCards ? 0u : 1u);
    EXPECT_EQ(Count(available, "data-i18n=\"noAvailable\""), c.availableCards ? 0u : 1u);
    EXPECT_EQ(Count(shared, "class=\"app-list\""), c.sharedCards ? 1u : 0u);
    EXPECT_EQ(Count(available, "class=\"app-list\""), c.availableCards ? 1u : 0u);
    // Shared cards unshare, available cards share.
    EXPECT_EQ(Count(shared, "action=\"/unmount\""), size_t(c.sharedCards));
    EXPECT_EQ(Count(shared, "class=\"btn-unmount\""), size_t(c.sharedCards));
    EXPECT_EQ(Count(available, "action=\"/mount\""), size_t(c.availableCards));
    EXPECT_EQ(Count(available, "class=\"btn-mount\""), size_t(c.availableCards));
  }
}

// The available rows are given out of alphabetical order. A page that sorted them would put alpha
// first and fail.
TEST_F(PagesTest, CardsKeepTheOrderGiven) {
  std::string page =
      render({"", std::vector<AppInfo>{},
              std::vector<AppInfo>{app("zeta", "Z"), app("alpha", "A"), app("mid", "M")}});
  size_t z = page.find("value=\"zeta-deploy\"");
  size_t a = page.find("value=\"alpha-deploy\"");
  size_t m = page.find("value=\"mid-deploy\"");
  // Only m needs the npos check. A missing z or a is npos, the largest size_t, so one of the two
  // comparisons after it fails anyway.
  ASSERT_NE(m, std::string::npos);
  EXPECT_LT(z, a);
  EXPECT_LT(a, m);
}

// The raw value holds every byte the escaper replaces, plus NUL and non-ASCII text. Its expected
// form replaces & < > " ' + by entities and NUL by the UTF-8 bytes of U+FFFD, and leaves the
// Chinese as is.
TEST_F(PagesTest, InsertedValuesAreEscapedInTextAndAttributes) {
  // The s suffix keeps the bytes after the embedded \0; without it the literal would end there and
  // " 数据</b>" would never reach the page.
  const std::string raw = "<b>Tom & Jerry's \"+1\"\0 数据</b>"s;
  const std::string escaped =
      "&lt;b&gt;Tom &amp; Jerry&#39;s &#34;&#43;1&#34;\xEF\xBF\xBD 数据&lt;/b&gt;";
  AppInfo a;
  a.AppID = raw;
  a.DeployID = raw;
  a.Title = raw;
  a.SearchText = raw;
  // The value goes into the banner and into one shared card, so each place below occurs exactly
  // once, in both text and attribute positions.
  std::string page = render({raw, std::vector<AppInfo>{a}, std::vector<AppInfo>{}});
  for (const std::string& place : {
           "<div class=\"error-banner\">" + escaped + "</div>",
           "<li class=\"app-card\" data-search=\"" + escaped + "\">",
           "<img class=\"app-icon\" data-appid=\"" + escaped + "\" alt=\"\">",
           "aria-label=\"取消共享：" + escaped + "\"",
           "<div class=\"app-name\">" + escaped + "</div>",
           "<div class=\"app-id\">" + escaped + "</div>",
           "<input type=\"hidden\" name=\"deployid\" value=\"" + escaped + "\">",
       }) {
    EXPECT_EQ(Count(page, place), 1u) << place;
  }
  // Neither the raw markup nor the raw NUL may appear anywhere on the page, not only in the places
  // checked above.
  EXPECT_EQ(page.find("<b>Tom"), std::string::npos);
  EXPECT_EQ(page.find('\0'), std::string::npos);
}

// Builds a shared row. Whether it is the user's own comes from comparing SharedBy with the page's
// User, so "alice" is own on every page below that sets User to "alice".
AppInfo share(std::string id, std::string sharedBy, bool mounted) {
  AppInfo a = app(std::move(id), "T");
  a.Shared = true;
  a.SharedBy = std::move(sharedBy);
  a.Mounted = mounted;
  return a;
}

// The markup of the card whose form sends `deployid`, from its <li> to its
// </li>; empty when absent.
std::string Card(const std::string& page, const std::string& deployid) {
  // The closing quote in the searched text keeps "s1" from matching the card for "s10". The first
  // hidden input found is the card's first form; later forms of the same card lie before its
  // </li>, so they stay in the result.
  size_t at = page.find("name=\"deployid\" value=\"" + deployid + "\"");
  if (at == std::string::npos) return "";
  size_t begin = page.rfind("<li ", at);
  return page.substr(begin, page.find("</li>", at) - begin);
}

// Each shared card gets exactly one status line of its kind, and only a missing one gets a remount
// form. The notice counts the user's own unmounted shares. In the last case s1 and s4 are alice's
// and unmounted, so it shows 2, while bob's s2 and the mounted s3 do not count.
TEST_F(PagesTest, SharedCardsShowTheirStatusAndANoticeCountsTheUsersUnmountedShares) {
  struct Want {
    const char* key;  // the status line's i18n key
    bool remount;
  };
  // Maps each expected kind to its status key and whether a remount form is expected.
  const std::map<std::string, Want> kinds = {
      {"mounted", {"statusMounted", false}},
      {"missing", {"statusMissing", true}},
      {"other", {"sharedByOther", false}},
  };
  struct Case {
    const char* name;
    std::vector<AppInfo> shared;
    std::vector<std::string> kindOf;  // per card, a key of `kinds`
    int notice;                       // 0: no notice
  } cases[] = {
      {"the user's own, mounted", {share("s1", "alice", true)}, {"mounted"}, 0},
      {"the user's own, not mounted", {share("s1", "alice", false)}, {"missing"}, 1},
      {"another user's, mounted or not",
       {share("s1", "bob", true), share("s2", "bob", false)},
       {"other", "other"},
       0},
      {"recorded for an empty user", {share("s1", "", false)}, {"other"}, 0},
      {"the notice counts only the user's own",
       {share("s1", "alice", false), share("s2", "bob", false), share("s3", "alice", true),
        share("s4", "alice", false)},
       {"missing", "other", "mounted", "missing"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-empty error makes the banner appear, so the notice's place can be checked against it.
    // The one available card gives the available section something to carry no status.
    IndexPageData data{"挂载失败: x", c.shared, std::vector<AppInfo>{app("a1", "A1")}};
    data.User = "alice";
    std::string page = render(data);
    for (size_t i = 0; i < c.shared.size(); ++i) {
      const AppInfo& row = c.shared[i];
      // map::at throws std::out_of_range for a kind that is not in `kinds`, which ends the test
      // with an exception.
      const Want& want = kinds.at(c.kindOf[i]);
      SCOPED_TRACE(row.DeployID);
      std::string card = Card(page, row.DeployID);
      ASSERT_FALSE(card.empty());
      // The class is matched without its closing quote, so a status line that also carries classes
      // such as status-mounted still counts.
      EXPECT_EQ(Count(card, "class=\"app-status"), 1u);
      EXPECT_EQ(Count(card, "data-i18n=\""s + want.key + "\""), 1u) << card;
      // Under the ID line, inside the info block.
      EXPECT_LT(card.find("class=\"app-id\""), card.find("class=\"app-status"));
      EXPECT_LT(card.find("class=\"app-status"), card.find("<form"));
      // The remount form comes after the unshare form and sends the same ID.
      EXPECT_EQ(Count(card, "class=\"btn-remount\""), want.remount ? 1u : 0u);
      if (want.remount) {
        size_t unshare = card.find("action=\"/unmount\"");
        size_t remount = card.find("action=\"/mount\"");
        ASSERT_NE(remount, std::string::npos);
        EXPECT_LT(unshare, remount);
        // From the remount form onward the deploy ID occurs once, so the remount form sends the
        // card's own ID and nothing after it repeats it.
        EXPECT_EQ(Count(card.substr(remount), "name=\"deployid\" value=\"" + row.DeployID + "\""),
                  1u);
        EXPECT_NE(card.find("data-i18n=\"remountBtn\">重新挂载</button>"), std::string::npos);
      }
    }
    // The other user is never named.
    EXPECT_EQ(page.find("bob"), std::string::npos);
    // Available cards carry no status.
    EXPECT_EQ(Count(Section(page, "available-section"), "app-status"), 0u);

    // No notice when the count is 0.
    EXPECT_EQ(Count(page, "class=\"missing-notice\""), c.notice ? 1u : 0u);
    if (c.notice) {
      std::string n = std::to_string(c.notice);
      // The singular key is used for exactly 1 and the plural for more. data-count carries the
      // number for the page's script; for 2 the expected text is "有 2 个共享未挂载" under
      // "missingNotice".
      std::string key = c.notice == 1 ? "missingNoticeOne" : "missingNotice";
      EXPECT_EQ(Count(page, "data-i18n=\"" + key + "\" data-count=\"" + n + "\">有 " + n +
                                " 个共享未挂载</span>"),
                1u)
          << page;
      // Between the banner and the search box.
      EXPECT_LT(page.find("class=\"error-banner\""), page.find("class=\"missing-notice\""));
      EXPECT_LT(page.find("class=\"missing-notice\""), page.find("id=\"app-search\""));
    }
  }
}

// The share state's notices: each only when its flag is set, between the
// banner and the search box, Chinese in the markup, and its texts in both
// languages in the page's dictionary.
TEST_F(PagesTest, StateNoticesShowOnlyWhileTheirConditionHolds) {
  // Each notice's key, its Chinese markup text and the English text the page's dictionary must
  // carry.
  struct Notice {
    const char* key;
    const char* zh;
    const char* en;
  } const saveFailed = {"saveFailedNotice", "更改未能保存，服务重启后将会丢失",
                        "Changes could not be saved and will not survive a restart"},
          modesLost = {"modesLostNotice",
                       "共享的读写设置已丢失，因此这些共享现为只读；每个都可重新设为可写",
                       "The shares' modes were lost, so they are read-only now; each can be "
                       "made writable again"},
          reserveUsed = {"reserveUsedNotice",
                         "磁盘已满：取消共享或设为只读的更改已用预留空间保存；请释放 /tovapp/var "
                         "的空间",
                         "The disk is full: a change that took access away was saved in the "
                         "space kept for it; free some space under /tovapp/var"};
  struct Case {
    const char* name;
    bool saveFailed, modesLost, reserveUsed;
  } cases[] = {
      {"none", false, false, false},      {"a failed save", true, false, false},
      {"lost modes", false, true, false}, {"a used reserve", false, false, true},
      {"all", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The error fills the banner, so each shown notice can be checked to sit between the banner
    // and the search box.
    IndexPageData data{"挂载失败: x", std::vector<AppInfo>{share("s1", "alice", true)},
                       std::vector<AppInfo>{app("a1", "A1")}};
    data.User = "alice";
    data.SaveFailed = c.saveFailed;
    data.ModesLost = c.modesLost;
    data.ReserveUsed = c.reserveUsed;
    const std::string page = render(data);
    // Every notice is checked in every case, so a set flag must show only its own notice, and the
    // "all" case shows all three together.
    for (const auto& [notice, shown] :
         {std::pair{saveFailed, c.saveFailed}, std::pair{modesLost, c.modesLost},
          std::pair{reserveUsed, c.reserveUsed}}) {
      SCOPED_TRACE(notice.key);
      const std::string markup = "<span data-i18n=\""s + notice.key + "\">" + notice.zh + "</span>";
      EXPECT_EQ(Count(page, markup), shown ? 1u : 0u) << page;
      // The dictionary entries, "key: \"text\"", appear in both languages only while the notice is
      // shown; an unset flag leaves neither in the page.
      EXPECT_EQ(Count(page, notice.key + ": \""s + notice.zh + "\""), shown ? 1u : 0u);
      EXPECT_EQ(Count(page, notice.key + ": \""s + notice.en + "\""), shown ? 1u : 0u);
      if (shown) {
        EXPECT_LT(page.find("class=\"error-banner\""), page.find(markup));
        EXPECT_LT(page.find(markup), page.find("id=\"app-search\""));
      }
    }
  }
}

TEST_F(PagesTest, TheStatusTextsAreRenderedInChinese) {
  // User "u" owns m and x; v is someone else, so each of the three status texts is expected
  // exactly once.
  IndexPageData data{
      "",
      std::vector<AppInfo>{share("m", "u", true), share("x", "u", false), share("o", "v", true)},
      std::vector<AppInfo>{}};
  data.User = "u";
  std::string page = render(data);
  for (const char* shown : {
           "<span data-i18n=\"statusMounted\">已挂载</span>",
           "<span data-i18n=\"statusMissing\">未挂载，点击重新挂载</span>",
           "<span data-i18n=\"sharedByOther\">由其他用户共享</span>",
       }) {
    EXPECT_EQ(Count(page, shown), 1u) << shown;
  }
}

// The user's own shares carry a toggle after the unshare form that posts
// the other mode; another user's share carries none; a mounted read-only
// share says so in its status line.
TEST_F(PagesTest, OwnSharesCarryAReadOnlyToggleAndReadOnlyOnesSaySo) {
  // The toggle follows the mounted mode when the share is mounted, and the recorded one when it is
  // not. So "rw" (read-only recorded, mounted writable) posts 1, "wr" posts 0, and the unmounted
  // read-only "m" posts 0.
  struct Case {
    const char* name;
    AppInfo row;
    const char* status;  // the status line's i18n key and Chinese text
    const char* statusText;
    const char* toggle;  // the toggle's posted value, i18n key and text; "" for none
    const char* toggleKey;
    const char* toggleText;
  } cases[] = {
      {"own, mounted, writable", share("w", "alice", true), "statusMounted", "已挂载", "1",
       "makeReadOnlyBtn", "设为只读"},
      {"own, mounted, read-only",
       [] {
         AppInfo a = share("r", "alice", true);
         a.ReadOnly = true;
         a.MountedReadOnly = true;
         return a;
       }(),
       "statusMountedReadOnly", "已挂载（只读）", "0", "makeWritableBtn", "设为可写"},
      // The card tells the mode the mounts have, not the one recorded, and
      // offers the toggle that changes it.
      {"own, read-only asked, mounted writable",
       [] {
         AppInfo a = share("rw", "alice", true);
         a.ReadOnly = true;
         return a;
       }(),
       "statusWritableAgainstRecord", "已挂载（可写，但已要求只读）", "1", "makeReadOnlyBtn",
       "设为只读"},
      {"own, writable asked, mounted read-only",
       [] {
         AppInfo a = share("wr", "alice", true);
         a.MountedReadOnly = true;
         return a;
       }(),
       "statusMountedReadOnly", "已挂载（只读）", "0", "makeWritableBtn", "设为可写"},
      {"own, not mounted, read-only",
       [] {
         AppInfo a = share("m", "alice", false);
         a.ReadOnly = true;
         return a;
       }(),
       "statusMissing", "未挂载，点击重新挂载", "0", "makeWritableBtn", "设为可写"},
      {"another user's, read-only",
       [] {
         AppInfo a = share("o", "bob", true);
         a.ReadOnly = true;
         return a;
       }(),
       "sharedByOther", "由其他用户共享", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexPageData data{"", std::vector<AppInfo>{c.row}, std::vector<AppInfo>{app("a1", "A1")}};
    data.User = "alice";
    std::string card = Card(render(data), c.row.DeployID);
    ASSERT_FALSE(card.empty());
    EXPECT_EQ(Count(card, "class=\"app-status"), 1u);
    EXPECT_EQ(Count(card, "<span data-i18n=\""s + c.status + "\">" + c.statusText + "</span>"), 1u)
        << card;
    const size_t toggle = card.find("<form method=\"post\" action=\"/readonly\"");
    // An empty toggle value means no toggle: the card must have neither the form nor its button
    // class.
    if (*c.toggle == '\0') {
      EXPECT_EQ(toggle, std::string::npos) << card;
      EXPECT_EQ(Count(card, "btn-readonly"), 0u);
      continue;
    }
    ASSERT_NE(toggle, std::string::npos) << card;
    EXPECT_EQ(Count(card, "action=\"/readonly\""), 1u);
    // The toggle comes after the unshare form.
    EXPECT_LT(card.find("action=\"/unmount\""), toggle);
    // The toggle form is cut at its own </form>, so its fields are checked apart from the card's
    // other forms.
    const std::string form = card.substr(toggle, card.find("</form>", toggle) - toggle);
    EXPECT_EQ(
        Count(form, "<input type=\"hidden\" name=\"deployid\" value=\"" + c.row.DeployID + "\">"),
        1u)
        << form;
    // The posted value is the mode asked for: "1" goes with the make-read-only button and "0" with
    // the make-writable one.
    EXPECT_EQ(Count(form, "<input type=\"hidden\" name=\"readonly\" value=\""s + c.toggle + "\">"),
              1u)
        << form;
    EXPECT_EQ(Count(form, "data-i18n=\""s + c.toggleKey + "\">" + c.toggleText + "</button>"), 1u)
        << form;
    // The shared card's existing parts all stay.
    EXPECT_EQ(Count(card, "data-i18n=\"unmountBtn\">取消共享</button>"), 1u);
  }
}

// The user's own mounted share says whose its new files will be when its
// mounts map owners, or why not when the owners differ; the texts come in
// both languages, and only with a card that shows them.
TEST_F(PagesTest, OwnSharesSayWhoseTheirNewFilesWillBe) {
  // An owners line: its key, its Chinese markup text and its English dictionary text.
  struct Line {
    const char* key;
    const char* zh;
    const char* en;
  } const mapped = {"ownersMapped", "新建的文件归此应用所有", "New files belong to the app"},
          rootOwns = {"ownersRootOwnsData", "新建的文件不会归此应用所有（其数据文件夹属于 root）",
                      "New files will not belong to the app (its data folder belongs to root)"},
          cannotMap = {"ownersCannotMap",
                       "新建的文件不会归此应用所有（系统无法为此文件夹映射所有者）",
                       "New files will not belong to the app (the system cannot map owners for "
                       "this folder)"};
  struct Case {
    const char* name;
    std::string sharedBy;
    bool mounted, mappedMount, readOnly;
    UnmappedOwners unmapped;
    const Line* shown;  // null: no owners line
  } cases[] = {
      {"mapped", "alice", true, true, false, UnmappedOwners::none, &mapped},
      {"mapped and read-only", "alice", true, true, true, UnmappedOwners::none, &mapped},
      {"the data is root's", "alice", true, false, false, UnmappedOwners::rootOwnsData, &rootOwns},
      {"cannot map", "alice", true, false, false, UnmappedOwners::cannotMap, &cannotMap},
      {"the same owners", "alice", true, false, false, UnmappedOwners::none, nullptr},
      {"another user's mapped share", "bob", true, true, false, UnmappedOwners::none, nullptr},
      {"not mounted", "alice", false, false, false, UnmappedOwners::cannotMap, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppInfo row = share("s1", c.sharedBy, c.mounted);
    row.MountedMapped = c.mappedMount;
    // ReadOnly and MountedReadOnly are set together, so each case differs from the others only by
    // ownership, mounting, mapping and the unmapped reason.
    row.MountedReadOnly = row.ReadOnly = c.readOnly;
    row.OwnersUnmapped = c.unmapped;
    IndexPageData data{"", std::vector<AppInfo>{row}, std::vector<AppInfo>{}};
    data.User = "alice";
    const std::string page = render(data);
    const std::string card = Card(page, row.DeployID);
    ASSERT_FALSE(card.empty());
    // All three lines are checked in every case. Only the chosen one may appear, in the card and
    // in the dictionary. Not mounted, another user's share, or same owners without mapping give
    // none, even with a reason set.
    for (const Line* line : {&mapped, &rootOwns, &cannotMap}) {
      SCOPED_TRACE(line->key);
      const bool shown = line == c.shown;
      EXPECT_EQ(Count(card, "<span data-i18n=\""s + line->key + "\">" + line->zh + "</span>"),
                shown ? 1u : 0u)
          << card;
      EXPECT_EQ(Count(page, line->key + ": \""s + line->zh + "\""), shown ? 1u : 0u);
      EXPECT_EQ(Count(page, line->key + ": \""s + line->en + "\""), shown ? 1u : 0u);
    }
    // Under the share's own status line.
    if (c.shown != nullptr) {
      // A mounted card keeps the status-mounted class even when read-only. A missing class gives
      // npos, and this comparison fails.
      EXPECT_LT(card.find("class=\"app-status status-mounted"), card.find("status-owners"));
    }
  }
}

// Each button of a card names the card's application for a screen reader,
// since its own text ("取消共享") is the same on every card: by the title,
// or by the ID that the card shows when the platform sent no title.
TEST_F(PagesTest, ADetachedCopyIsToldOnItsOwnersCardWhateverItsStatus) {
  // The notice as the card's markup shows it, in Chinese.
  const std::string notice =
      "<span data-i18n=\"detachedCopyNotice\">更改前已打开的文件和文件夹在关闭之前仍可能被写入"
      "</span>";
  // The notice's English text as the page's dictionary carries it.
  const std::string english =
      "detachedCopyNotice: \"Files and folders opened before the change may still be written "
      "until they are closed\"";
  struct Case {
    const char* name;
    std::string owner;
    bool mounted;
    bool detached;
    bool told;
  } cases[] = {
      {"own, mounted, detached", "alice", true, true, true},
      {"own, not mounted, detached", "alice", false, true, true},
      {"own, mounted, nothing detached", "alice", true, false, false},
      // Only the owner's page speaks of the owner's folders.
      {"another user's, detached", "bob", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppInfo row = share("d", c.owner, c.mounted);
    // Every row is recorded read-only and is mounted read-only exactly when it is mounted, so only
    // ownership and CopyDetached vary.
    row.ReadOnly = true;
    row.MountedReadOnly = c.mounted;
    row.CopyDetached = c.detached;
    IndexPageData data{"", std::vector<AppInfo>{row}, std::vector<AppInfo>{app("a1", "A1")}};
    data.User = "alice";
    const std::string page = render(data);
    // The notice is counted within the owner's card and the English text page-wide. Both appear
    // for the user's own detached copy whether or not it is mounted, and never for bob's.
    EXPECT_EQ(Count(Card(page, row.DeployID), notice), c.told ? 1u : 0u);
    EXPECT_EQ(Count(page, english), c.told ? 1u : 0u);
  }
}

// Each label is the button text, a full-width colon and the name. The name falls back from the
// title to the app ID to the deploy ID; for example, with no title and app ID "org.photos", the
// label is "取消共享：org.photos".
TEST_F(PagesTest, EveryCardButtonNamesItsApplication) {
  struct Case {
    const char* name;
    std::string appid, deployid, title;
    const char* named;  // the name in every label
  } cases[] = {
      {"by the title", "org.photos", "photos", "相册", "相册"},
      {"by the app ID without a title", "org.photos", "photos", "", "org.photos"},
      {"by the deploy ID without either", "", "photos", "", "photos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppInfo available;
    available.AppID = c.appid;
    available.DeployID = c.deployid;
    available.Title = c.title;
    // Not mounted and read-only: every button that a shared card can have.
    AppInfo own = available;
    own.Shared = true;
    own.SharedBy = "alice";
    // Read-only and not mounted give the shared card all three of its buttons: unshare, make
    // writable and remount.
    own.ReadOnly = true;
    const std::string page =
        render({"", std::vector<AppInfo>{own}, std::vector<AppInfo>{}, "alice"});
    const std::string shared = Card(page, c.deployid);
    // The same application rendered as an available card, for the share button.
    const std::string other = Card(
        render({"", std::vector<AppInfo>{}, std::vector<AppInfo>{available}, "alice"}), c.deployid);
    for (const auto& [card, button, label, key] : {
             std::tuple{shared, "btn-unmount", "取消共享", "unmountLabel"},
             std::tuple{shared, "btn-readonly", "设为可写", "makeWritableLabel"},
             std::tuple{shared, "btn-remount", "重新挂载", "remountLabel"},
             std::tuple{other, "btn-mount", "共享数据", "mountLabel"},
         }) {
      SCOPED_TRACE(button);
      // The card's label and its data-i18n-label key must match exactly, class first, so the
      // script can find the key for each button.
      EXPECT_EQ(Count(card, "class=\""s + button + "\" aria-label=\"" + label + "：" + c.named +
                                "\" data-i18n-label=\"" + key + "\""),
                1u)
          << card;
      // The script switches the label with the language from the same key.
      EXPECT_EQ(Count(page, key + ": \""s + label + "：{name}\""), 1u);
    }
    // The button counts match the labels checked, so no card has an unlabelled button.
    EXPECT_EQ(Count(shared, "<button"), 3u);
    EXPECT_EQ(Count(other, "<button"), 1u);
  }
}

// The escaper replaces exactly & < > " ' + and NUL, and nothing else: control bytes, other
// punctuation and multibyte UTF-8 pass unchanged.
TEST(HtmlEscape, ReplacesExactlyTheTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"&", "&amp;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"\"", "&#34;"},
      {"'", "&#39;"},
      {"+", "&#43;"},
      {std::string(1, '\0'), "\xEF\xBF\xBD"},
      {"a\nb\tc =/;%#`", "a\nb\tc =/;%#`"},
      {"微信 é ✓", "微信 é ✓"},
  };
  for (const Case& c : cases) EXPECT_EQ(htmlEscape(c.in), c.want) << c.in;
  // Every other byte passes unchanged, alone and between replaced ones.
  const std::string replaced("&<>\"'+\0", 7);
  // Every byte value not in the table, including bytes 128 to 255 that are not valid UTF-8 alone,
  // passes unchanged both alone and next to replaced bytes.
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    if (replaced.find(in) != std::string::npos) continue;
    EXPECT_EQ(htmlEscape(in), in) << b;
    EXPECT_EQ(htmlEscape("<" + in + in + ">"), "&lt;" + in + in + "&gt;") << b;
  }
  // Each replaced byte at every place of a long value, the first, the last,
  // and beside a second one, wherever the scan's blocks begin and end.
  for (char special : replaced) {
    const std::string entity = htmlEscape(std::string(1, special));
    for (size_t at = 0; at < 48; ++at) {
      std::string in(48, 'a');
      in[at] = special;
      // For at 0 the expected value is the entity then 47 'a's, and for at 47 it is 47 'a's then
      // the entity.
      std::string want = std::string(at, 'a') + entity + std::string(47 - at, 'a');
      EXPECT_EQ(htmlEscape(in), want) << static_cast<int>(special) << " at " << at;
      in += special;
      // The appended byte makes the value 49 long, so at 47 two replaced bytes are adjacent at its
      // end.
      EXPECT_EQ(htmlEscape(in), want + entity) << static_cast<int>(special) << " at " << at;
    }
  }
}

TEST(LoadTemplates, ReportsAFileThatDoesNotParseAndASetWithoutTemplates) {
  struct Case {
    const char* name;
    std::vector<EmbeddedFile> files;
    absl::StatusCode code;
    std::vector<std::string> inMessage;
  } cases[] = {
      {"unclosed section",
       {{"templates/help.html", "<p>help</p>"}, {"templates/index.html", "{{#Shared}}<li>"}},
       absl::StatusCode::kInvalidArgument,
       {"templates/index.html", "section"}},
      {"no file at all", {}, absl::StatusCode::kNotFound, {"templates/*.html"}},
      {"nothing matches the pattern",
       {{"templates/index.htm", "x"}, {"templates/sub/index.html", "x"}, {"other/help.html", "x"}},
       absl::StatusCode::kNotFound,
       {"templates/*.html"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status s = loadTemplates(c.files);
    EXPECT_EQ(s.code(), c.code) << s;
    for (const std::string& part : c.inMessage) {
      EXPECT_NE(s.message().find(part), std::string::npos) << s;
    }
  }
}

TEST(LoadTemplates, NamesEachTemplateByItsBaseName) {
  std::vector<EmbeddedFile> files = {
      {"templates/help.html", "<p>help</p>"},
      {"templates/index.html", "{{#ErrorBanner}}<p>{{Error:x-html}}</p>{{/ErrorBanner}}"},
      {"templates/notes.txt", "{{#broken"}};
  // notes.txt does not match the pattern, so its broken section never reaches the parser and the
  // load succeeds.
  ASSERT_TRUE(loadTemplates(files).ok());
  EXPECT_EQ(*renderHelpPage(), "<p>help</p>");
  // The pages' x-html modifier escapes the banner's value: "a+b" comes out as "a&#43;b".
  EXPECT_EQ(*renderIndexPage({"a+b", std::nullopt, std::nullopt}), "<p>a&#43;b</p>");
  // A value inserted without the pages' modifier is still escaped, by the
  // auto-escaping that every template is parsed with.
  ASSERT_TRUE(
      loadTemplates(std::vector<EmbeddedFile>{
                        {"templates/index.html",
                         "{{#ErrorBanner}}<p title=\"{{Error}}\">{{Error}}</p>{{/ErrorBanner}}"}})
          .ok());
  EXPECT_EQ(*renderIndexPage({"<x>", std::nullopt, std::nullopt}),
            "<p title=\"&lt;x&gt;\">&lt;x&gt;</p>");
  // The second load named no help page, so loading replaces the whole set rather than adding to
  // it.
  EXPECT_EQ(renderHelpPage().status().code(), absl::StatusCode::kNotFound);
  // The built-in set is put back for later tests in the same process, since loadTemplates changed
  // it.
  ASSERT_TRUE(initTemplates().ok());
}

}  // namespace
}  // namespace korvadel
