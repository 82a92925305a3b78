// What the list page's share health costs the server: a page of 1,000
// applications with 100 shares, built (rows) and rendered with each shared
// card's mount status, against the same page without it. The status adds
// one read and parse of the mount table (/proc/self/mountinfo's format),
// one look-up per share of the data folder's mounts under its user's home,
// and a status line per shared card.
#include <benchmark/benchmark.h>
#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "bench/titles.h"
#include "share/mount/mount_reading.h"
#include "share/mount/mount_table.h"
#include "share/mount/safe_dir.h"
#include "share/mount/share_mounts.h"
#include "share/pages/embedded_files.h"
#include "share/pages/pages.h"
#include "share/tov_helper.h"
#include "sys/package_manager.pb.h"

namespace korvadel::bench {
namespace {

namespace sys = ::cloud::nimbrel::apis::sys;

constexpr int kApps = 1000;
constexpr char kUser[] = "u1";
constexpr char kTargetRoot[] = "/tovapp/run/home";

// What a container on the platform lists besides the shares: the root, the
// kernel's file systems and the runtime's bind mounts; 30 lines.
const char* const kSystemMounts[] = {
    "overlay / overlay "
    "rw,relatime,lowerdir=/var/lib/l/1:/var/lib/l/2,upperdir=/var/lib/u,workdir=/var/lib/w 0 0",
    "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0",
    "tmpfs /dev tmpfs rw,nosuid,size=65536k,mode=755 0 0",
    "devpts /dev/pts devpts rw,nosuid,noexec,relatime,gid=5,mode=620,ptmxmode=666 0 0",
    "mqueue /dev/mqueue mqueue rw,nosuid,nodev,noexec,relatime 0 0",
    "shm /dev/shm tmpfs rw,nosuid,nodev,noexec,relatime,size=65536k 0 0",
    "sysfs /sys sysfs ro,nosuid,nodev,noexec,relatime 0 0",
    "cgroup /sys/fs/cgroup cgroup2 ro,nosuid,nodev,noexec,relatime 0 0",
    "/dev/sda1 /etc/resolv.conf ext4 rw,relatime 0 0",
    "/dev/sda1 /etc/hostname ext4 rw,relatime 0 0",
    "/dev/sda1 /etc/hosts ext4 rw,relatime 0 0",
    "tmpfs /tovapp tmpfs rw,relatime 0 0",
    "/dev/sda1 /tovapp/var ext4 rw,relatime 0 0",
    "/dev/sda1 /tovapp/run/appvar ext4 rw,relatime 0 0",
    "/dev/sda1 /tovapp/run/home ext4 rw,relatime 0 0",
    "tmpfs /tovapp/run/certs tmpfs ro,relatime 0 0",
    "tmpfs /tovapp/run/sys tmpfs rw,relatime 0 0",
    "proc /proc/bus proc ro,nosuid,nodev,noexec,relatime 0 0",
    "proc /proc/fs proc ro,nosuid,nodev,noexec,relatime 0 0",
    "proc /proc/irq proc ro,nosuid,nodev,noexec,relatime 0 0",
    "proc /proc/sys proc ro,nosuid,nodev,noexec,relatime 0 0",
    "proc /proc/sysrq-trigger proc ro,nosuid,nodev,noexec,relatime 0 0",
    "tmpfs /proc/acpi tmpfs ro,relatime 0 0",
    "tmpfs /proc/kcore tmpfs rw,nosuid,size=65536k,mode=755 0 0",
    "tmpfs /proc/keys tmpfs rw,nosuid,size=65536k,mode=755 0 0",
    "tmpfs /proc/timer_list tmpfs rw,nosuid,size=65536k,mode=755 0 0",
    "tmpfs /proc/scsi tmpfs ro,relatime 0 0",
    "tmpfs /sys/firmware tmpfs ro,relatime 0 0",
    "/dev/sdb1 /tovapp/run/home/u2/Media\\040Library ext4 rw,relatime 0 0",
    "/dev/sdb1 /mnt/backup ext4 rw,relatime 0 0",
};

// The platform's answer, its share state (one deploy ID in ten, all the
// user's own) and a mount table file in which all of those are mounted.
// The table lines are in the format of /proc/mounts above and turned into
// /proc/self/mountinfo's here, each with a mount ID and a device of its own.
std::string mountInfoLine(int id, const std::string& mountsLine) {
  std::vector<std::string> f = absl::StrSplit(mountsLine, ' ');
  return absl::StrCat(id, " 1 0:", id, " / ", f[1], " ", f[3], " - ", f[2], " ", f[0], " ", f[3],
                      "\n");
}

struct Fixture {
  sys::QueryApplicationResponse answer;
  std::map<std::string, std::string> sharedApps;
  std::string mountTable;  // path of a temporary file
  // A real folder standing for the source root, so that its mount is found
  // by its descriptor as the service finds it; the table lists that mount
  // as the process sees it, and every share as a bind mount of a folder in it.
  std::string scratch;
  MountLayout layout;
  // The page as it was before the status: index.html with every status
  // part cut out (the notice and the cards' status and remount sections),
  // parsed as the service parses its templates.
  ctemplate::TemplateCache before;

  Fixture() {
    const std::vector<std::string> titles = makeMixedTitles(kApps);
    char dir[] = "/tmp/korvadel-health-XXXXXX";
    scratch = mkdtemp(dir);
    layout.sourceRoot = scratch;
    layout.targetRoot = kTargetRoot;
    absl::StatusOr<MountTable> real = readMountInfo();
    absl::StatusOr<UniqueFd> root = openDirectory(scratch, false);
    if (!real.ok() || !root.ok()) std::abort();
    absl::StatusOr<uint64_t> rootMount = mountIdOf(root->get());
    const MountEntry* holder = nullptr;
    for (const MountEntry& e : *real) {
      if (rootMount.ok() && e.mountId == *rootMount) holder = &e;
    }
    if (holder == nullptr) std::abort();
    std::string table;
    int id = 100;
    for (const char* line : kSystemMounts) absl::StrAppend(&table, mountInfoLine(id++, line));
    absl::StrAppend(&table, holder->mountId, " 1 ", holder->major, ":", holder->minor, " ",
                    holder->root, " ", holder->mountPoint, " rw - ", holder->fsType, " x rw\n");
    absl::StatusOr<DataFolders> folders = DataFolders::find(root->get(), *real);
    if (!folders.ok()) std::abort();
    for (int i = 0; i < kApps; ++i) {
      sys::AppInfo* info = answer.add_info_list();
      info->set_appid(absl::StrCat("com.example.app", i));
      info->set_deploy_id(absl::StrCat("App-", i, "-d", i % 7));
      info->set_title(titles[i]);
      if (i % 10 == 0) {
        sharedApps.emplace(info->deploy_id(), kUser);
        const MountSource data = folders->sourceOf(info->deploy_id());
        absl::StrAppend(&table, id++, " 1 ", data.major, ":", data.minor, " ", data.root, " ",
                        kTargetRoot, "/", kUser, "/Korvadel/", info->deploy_id(),
                        " rw,relatime shared:5 - ext4 /dev/sda1 rw\n");
      }
    }
    char path[] = "/tmp/korvadel-mounts-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    mountTable = path;
    std::ofstream(mountTable, std::ios::binary) << table;

    // The service's own set, which also registers the "x-html" modifier
    // that the copy below uses.
    if (!initTemplates().ok()) std::abort();
    std::string withStatus;
    for (const EmbeddedFile& file : embeddedFiles()) {
      if (file.path == "templates/index.html") withStatus = file.content;
    }
    static const std::regex statusParts(
        R"(\{\{#(MissingNotice|Status\w+)\}\}[\s\S]*?\{\{/\1\}\}\n?)");
    std::string withoutStatus = std::regex_replace(withStatus, statusParts, "");
    if (withoutStatus.find("{{#Status") != std::string::npos ||
        withoutStatus.find("{{#MissingNotice") != std::string::npos ||
        withoutStatus.find("{{#SharedList}}") == std::string::npos ||
        !before.StringToTemplateCache("index.html",
                                      "{{%AUTOESCAPE context=\"HTML\"}}" + withoutStatus,
                                      ctemplate::DO_NOT_STRIP)) {
      std::abort();  // the template has changed shape: fix the pattern
    }
    before.Freeze();
  }
  ~Fixture() {
    unlink(mountTable.c_str());
    std::filesystem::remove_all(scratch);
  }

  ShareMounts readMounts() const {
    MountLayout withTable = layout;
    withTable.mountTable = mountTable;
    absl::StatusOr<ShareMounts> mounts = readHomeMounts(withTable);
    if (!mounts.ok()) std::abort();
    return *std::move(mounts);
  }
};

const Fixture& fixture() {
  static const Fixture f;  // its destructor removes the temporary file
  return f;
}

// What renderIndex does with the rows: split them and render.
std::string renderPage(std::vector<AppInfo> rows) {
  IndexPageData data;
  data.Shared.emplace();
  data.Available.emplace();
  for (AppInfo& app : rows) {
    (app.Shared ? *data.Shared : *data.Available).push_back(std::move(app));
  }
  data.User = kUser;
  return *renderIndexPage(data);
}

// The same before the status: the rows split alike, each card given the
// four values it had, rendered from the template without the status parts.
std::string renderPageBefore(const Fixture& f, std::vector<AppInfo> rows) {
  IndexPageData split;
  split.Shared.emplace();
  split.Available.emplace();
  for (AppInfo& app : rows) {
    (app.Shared ? *split.Shared : *split.Available).push_back(std::move(app));
  }
  ctemplate::TemplateDictionary dict("index.html");
  auto addCards = [&](const char* list_section, const char* row_section, const char* empty_section,
                      const std::vector<AppInfo>& cards) {
    if (cards.empty()) {
      dict.ShowSection(empty_section);
      return;
    }
    ctemplate::TemplateDictionary* list = dict.AddSectionDictionary(list_section);
    for (const AppInfo& app : cards) {
      ctemplate::TemplateDictionary* card = list->AddSectionDictionary(row_section);
      card->SetValue("Title", app.Title);
      card->SetValue("AppID", app.AppID);
      card->SetValue("DeployID", app.DeployID);
      card->SetValue("SearchText", app.SearchText);
    }
  };
  addCards("SharedList", "Shared", "NoShared", *split.Shared);
  addCards("AvailableList", "Available", "NoAvailable", *split.Available);
  // Reserved as the service reserves its pages, so that only the status
  // differs between the two.
  std::string out;
  out.reserve(indexPageSizeHint(split));
  if (!f.before.ExpandNoLoad("index.html", ctemplate::DO_NOT_STRIP, &dict, nullptr, &out)) {
    std::abort();
  }
  return out;
}

void BM_PageWithoutStatus(benchmark::State& state) {
  const Fixture& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = renderPageBefore(f, buildAppRows(f.answer, f.sharedApps));
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

void BM_PageWithStatus(benchmark::State& state) {
  const Fixture& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    const ShareMounts mounted = f.readMounts();
    std::string page = renderPage(buildAppRows(f.answer, f.sharedApps, mounted));
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

// The parts of the difference: the table's read and parse, and the rows
// with and without the look-ups.
void BM_ReadMountTable(benchmark::State& state) {
  const Fixture& f = fixture();
  size_t points = 0;
  for (auto _ : state) {
    ShareMounts mounted = f.readMounts();
    points = mounted.all().size();
    benchmark::DoNotOptimize(mounted);
  }
  state.counters["share_mounts"] = static_cast<double>(points);
}

void BM_RowsWithoutStatus(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    std::vector<AppInfo> rows = buildAppRows(f.answer, f.sharedApps);
    benchmark::DoNotOptimize(rows.data());
  }
}

void BM_RowsWithStatus(benchmark::State& state) {
  const Fixture& f = fixture();
  const ShareMounts mounted = f.readMounts();
  for (auto _ : state) {
    std::vector<AppInfo> rows = buildAppRows(f.answer, f.sharedApps, mounted);
    benchmark::DoNotOptimize(rows.data());
  }
}

double threadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The two pages above, one right after the other, many times: on a machine
// shared with other work the load drifts between separate runs far more
// than the few per cent looked for, while the two halves of one pair see
// nearly the same load. The order alternates within the pairs. Reports the
// median of the pairs' ratios and each page's median thread CPU time.
void BM_PagePairs(benchmark::State& state) {
  const Fixture& f = fixture();
  const int pairs = static_cast<int>(state.range(0));
  std::vector<double> without, with, ratio;
  auto timeWithout = [&] {
    double start = threadSeconds();
    std::string page = renderPageBefore(f, buildAppRows(f.answer, f.sharedApps));
    benchmark::DoNotOptimize(page.data());
    return threadSeconds() - start;
  };
  auto timeWith = [&] {
    double start = threadSeconds();
    const ShareMounts mounted = f.readMounts();
    std::string page = renderPage(buildAppRows(f.answer, f.sharedApps, mounted));
    benchmark::DoNotOptimize(page.data());
    return threadSeconds() - start;
  };
  for (auto _ : state) {
    for (int i = 0; i < pairs; ++i) {
      double a, b;
      if (i % 2 == 0) {
        a = timeWithout();
        b = timeWith();
      } else {
        b = timeWith();
        a = timeWithout();
      }
      without.push_back(a);
      with.push_back(b);
      ratio.push_back(b / a);
    }
  }
  state.counters["without_us"] = median(without) * 1e6;
  state.counters["with_us"] = median(with) * 1e6;
  state.counters["ratio"] = median(ratio);
}

BENCHMARK(BM_PageWithoutStatus)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageWithStatus)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadMountTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowsWithoutStatus)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowsWithStatus)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PagePairs)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvadel::bench
