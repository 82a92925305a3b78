// What the checks before a share's mount and an unshare's umount cost, now
// that a share's mounts are found by what they show in the mount table,
// against the checks they replace; and a whole share-and-unshare cycle
// with the real mount and umount programs.
//
// Runs as root: it moves itself into a mount namespace of its own with a
// tmpfs holding 100 applications' data folders and one user's home with
// 100 of them shared (so the table has 100 more lines than the machine's),
// and leaves nothing behind.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "absl/strings/str_cat.h"
#include "share/base/file_io.h"
#include "share/mount/data_folder.h"
#include "share/mount/folder_place.h"
#include "share/mount/home_walk.h"
#include "share/mount/mount_layout.h"
#include "share/mount/mount_table.h"
#include "share/mount/safe_dir.h"
#include "share/mount/share_mounts.h"
#include "share/mount/share_place.h"
#include "share/mounter.h"

namespace korvadel::bench {
namespace {

constexpr int kShares = 100;
constexpr char kUser[] = "u1";
constexpr char kScratch[] = "/tmp/korvadel-share-checks";
// An application whose data belongs to a user of its own (1000:1000), while
// the home is root's: its share maps owners.
constexpr char kMapped[] = "mapped";

MountLayout layout() {
  MountLayout l;
  l.sourceRoot = std::string(kScratch) + "/appvar";
  l.targetRoot = std::string(kScratch) + "/home";
  l.serviceDir = std::string(kScratch) + "/var";
  l.stagingRoot = std::string(kScratch) + "/var/staging";
  return l;
}

std::string appId(int i) { return absl::StrCat("app", i); }

// The former check of a share: is the target's path, as the table writes
// it, the second field of a line of /proc/mounts; and does the source
// exist (stat, following links).
bool formerShareCheck(const std::string& source, const std::string& target) {
  struct stat st;
  if (stat(source.c_str(), &st) != 0) return false;
  absl::StatusOr<std::string> table = readWholeFile("/proc/mounts");
  if (!table.ok()) return false;
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string device, point;
    if (fields >> device >> point && point == target) return true;
  }
  return false;
}

void BM_FormerShareCheck(benchmark::State& state) {
  const MountLayout l = layout();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        formerShareCheck(l.sourceRoot + "/app7", shareTargetPath(l.targetRoot, kUser, "app7")));
  }
}

// The share's checks now: the data folder opened by descriptor, the table
// read and parsed, the source root found in it, and the data folder's
// mounts under the home looked up.
void BM_ShareCheck(benchmark::State& state) {
  const MountLayout l = layout();
  size_t found = 0;
  for (auto _ : state) {
    absl::StatusOr<UniqueFd> root = openDirectory(l.sourceRoot, false);
    absl::StatusOr<UniqueFd> folder =
        openSubdirectory(root->get(), "app7", l.sourceRoot + "/app7", false);
    absl::StatusOr<MountTable> table = readMountInfo(l.mountTable);
    absl::StatusOr<DataFolders> folders = DataFolders::find(root->get(), *table);
    found = mountsBelow(*table, folders->sourceOf("app7"), l.targetRoot + "/" + kUser).size();
    benchmark::DoNotOptimize(folder);
  }
  if (found != 1) state.SkipWithError("the share's mount was not found");
}

// The former unshare's check: the walk to the target folder and whether it
// is a mount point.
void BM_FormerUnshareCheck(benchmark::State& state) {
  const MountLayout l = layout();
  for (auto _ : state) {
    absl::StatusOr<UniqueFd> root = openDirectory(l.targetRoot, false);
    absl::StatusOr<UniqueFd> home = openSubdirectory(root->get(), kUser, "", false);
    absl::StatusOr<UniqueFd> share = openSubdirectory(home->get(), shareFolderName, "", false);
    absl::StatusOr<UniqueFd> folder = openSubdirectory(share->get(), "app7", "", false);
    benchmark::DoNotOptimize(mountIdOf(folder->get()).value() != mountIdOf(share->get()).value());
  }
}

// The unshare's checks now: the table, the share's mounts under the home,
// and for the one found the walk to it and the check of its mount ID.
void BM_UnshareCheck(benchmark::State& state) {
  const MountLayout l = layout();
  bool same = false;
  for (auto _ : state) {
    absl::StatusOr<UniqueFd> sourceRoot = openDirectory(l.sourceRoot, false);
    absl::StatusOr<MountTable> table = readMountInfo(l.mountTable);
    absl::StatusOr<DataFolders> folders = DataFolders::find(sourceRoot->get(), *table);
    std::vector<const MountEntry*> mounts =
        mountsBelow(*table, folders->sourceOf("app7"), l.targetRoot + "/" + kUser);
    absl::StatusOr<UniqueFd> root = openDirectory(l.targetRoot, false);
    absl::StatusOr<UniqueFd> home = openSubdirectory(root->get(), kUser, "", false);
    absl::StatusOr<UniqueFd> share = openSubdirectory(home->get(), shareFolderName, "", false);
    absl::StatusOr<UniqueFd> folder = openSubdirectory(share->get(), "app7", "", false);
    same = !mounts.empty() && mountIdOf(folder->get()).value() == mounts[0]->mountId;
  }
  if (!same) state.SkipWithError("the share's mount was not found");
}

// What a share's data folder costs to open and check, now that a folder at,
// above or below the service's own in its file system is refused: the open
// from the held source root, the walk of the service folder's ancestors,
// and the places of both folders from one more read of the table.
void BM_OpenDataFolder(benchmark::State& state) {
  const MountLayout l = layout();
  const SharePlace place = SharePlace::of(l, kUser, "app7");
  absl::StatusOr<UniqueFd> sourceRoot = openDirectory(l.sourceRoot, false);
  for (auto _ : state) {
    absl::StatusOr<UniqueFd> opened = openDataFolder(l, place, sourceRoot->get());
    if (!opened.ok()) {
      state.SkipWithError(std::string(opened.status().message()).c_str());
      break;
    }
  }
}

// The part of it that places the two folders in their file system.
void BM_FolderPlaces(benchmark::State& state) {
  const MountLayout l = layout();
  absl::StatusOr<UniqueFd> root = openDirectory(l.sourceRoot, false);
  absl::StatusOr<UniqueFd> folder =
      openSubdirectory(root->get(), "app7", l.sourceRoot + "/app7", false);
  absl::StatusOr<UniqueFd> own = openDirectory(l.serviceDir, false);
  bool apart = false;
  for (auto _ : state) {
    absl::StatusOr<MountTable> table = readMountInfo();
    absl::StatusOr<std::optional<FolderPlace>> shown = placeOf(folder->get(), *table, "app7");
    absl::StatusOr<std::optional<FolderPlace>> service = placeOf(own->get(), *table, "var");
    apart = nestingOf(**shown, **service) == Nesting::apart;
  }
  if (!apart) state.SkipWithError("the data folder was not placed apart from the service's");
}

// A whole share and unshare of one application, the mount and umount
// programs included; the other 99 shares stay mounted.
void BM_ShareUnshareCycle(benchmark::State& state) {
  const MountLayout l = layout();
  for (auto _ : state) {
    absl::Status shared = mountApp(l, kUser, "app0");
    absl::Status unshared = unmountApp(l, kUser, "app0");
    if (!shared.ok() || !unshared.ok()) {
      state.SkipWithError(absl::StrCat(shared.message(), unshared.message()).c_str());
      break;
    }
  }
}

// The same for the application whose data has an owner of its own: its
// mount made with the mount calls in a user namespace made for it.
void BM_MappedShareUnshareCycle(benchmark::State& state) {
  const MountLayout l = layout();
  for (auto _ : state) {
    absl::Status shared = mountApp(l, kUser, kMapped);
    absl::Status unshared = unmountApp(l, kUser, kMapped);
    if (!shared.ok() || !unshared.ok()) {
      state.SkipWithError(absl::StrCat(shared.message(), unshared.message()).c_str());
      break;
    }
  }
}

// A share made read-only and writable again: a plain share (0), whose new
// mounts are staged, and one whose owners are mapped (1).
void BM_ModeChangeToAndFro(benchmark::State& state) {
  const MountLayout l = layout();
  const std::string deployid = state.range(0) == 0 ? "app1" : kMapped;
  if (state.range(0) != 0 && !mountApp(l, kUser, deployid).ok()) {
    state.SkipWithError("cannot share the mapped application");
    return;
  }
  for (auto _ : state) {
    absl::Status ro = setShareMode(l, kUser, deployid, ShareMode::readOnly);
    absl::Status rw = setShareMode(l, kUser, deployid, ShareMode::writable);
    if (!ro.ok() || !rw.ok()) {
      state.SkipWithError(absl::StrCat(ro.message(), rw.message()).c_str());
      break;
    }
  }
  if (state.range(0) != 0) (void)unmountApp(l, kUser, deployid);
}

BENCHMARK(BM_FormerShareCheck);
BENCHMARK(BM_ShareCheck);
BENCHMARK(BM_FormerUnshareCheck);
BENCHMARK(BM_UnshareCheck);
BENCHMARK(BM_OpenDataFolder);
BENCHMARK(BM_FolderPlaces);
BENCHMARK(BM_ShareUnshareCycle)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_MappedShareUnshareCycle)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_ModeChangeToAndFro)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(50);

bool enterScratchNamespace() {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("share_checks_bench: a private mount namespace needs root");
    return false;
  }
  std::filesystem::create_directories(kScratch);
  if (mount("bench", kScratch, "tmpfs", 0, nullptr) != 0) {
    std::perror("share_checks_bench: tmpfs");
    return false;
  }
  const MountLayout l = layout();
  std::filesystem::create_directories(l.stagingRoot);
  const std::string mapped = l.sourceRoot + "/" + kMapped;
  std::filesystem::create_directories(mapped);
  if (chown(mapped.c_str(), 1000, 1000) != 0) {
    std::perror("share_checks_bench: chown");
    return false;
  }
  for (int i = 0; i < kShares; ++i) {
    std::filesystem::create_directories(l.sourceRoot + "/" + appId(i));
    if (i > 0 && !mountApp(l, kUser, appId(i)).ok()) return false;
  }
  return true;
}

}  // namespace
}  // namespace korvadel::bench

int main(int argc, char** argv) {
  // The namespace, and with it the tmpfs and every mount, goes with the
  // process; only the empty mount point stays on the host.
  if (!korvadel::bench::enterScratchNamespace()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
