/*
 * MountReading::take reads the table once and, given a source root, finds its data folders,
 * keeping each failure as a status that table, snapshotOf and homeMounts return in place of their
 * answer. readHomeMounts opens the source root and goes on without it when it is NotFound.
 */
#include "share/mount/mount_reading.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "share/base/errors.h"

namespace korvadel {

MountReading MountReading::take(const MountLayout& layout, const UniqueFd* sourceRoot) {
  MountReading reading;
  absl::StatusOr<MountTable> table = readMountInfo(layout.mountTable);
  if (!table.ok()) {
    // folders_ stays empty, and every question returns this error first, since each checks table_
    // before folders_.
    reading.table_ =
        prefixError(table.status(), absl::StrCat("failed to read mount table ", layout.mountTable));
    return reading;
  }
  auto shared = std::make_shared<const MountTable>(std::move(*table));
  if (sourceRoot != nullptr) {
    absl::StatusOr<DataFolders> folders = DataFolders::find(sourceRoot->get(), *shared);
    // The failure is kept, not returned, so table() still answers; only snapshotOf and homeMounts
    // report it.
    if (!folders.ok()) {
      folders = prefixError(folders.status(), absl::StrFormat("cannot find %s in the mount table",
                                                              layout.sourceRoot));
    }
    reading.folders_ = std::move(folders);
  }
  reading.table_ = std::move(shared);
  return reading;
}

absl::StatusOr<const MountTable*> MountReading::table() const {
  if (!table_.ok()) return table_.status();
  return table_->get();
}

absl::StatusOr<ShareSnapshot> MountReading::snapshotOf(const SharePlace& place) const {
  if (!table_.ok()) return table_.status();
  // No source root was given, so no data folders are passed.
  if (!folders_) return ShareSnapshot(*table_, nullptr, place);
  if (!folders_->ok()) return folders_->status();
  return ShareSnapshot(*table_, &**folders_, place);
}

absl::StatusOr<ShareMounts> MountReading::homeMounts(const std::string& targetRoot) const {
  if (!table_.ok()) return table_.status();
  if (!folders_) return ShareMounts::atSharePlaces(**table_, targetRoot);
  if (!folders_->ok()) return folders_->status();
  return ShareMounts(**table_, **folders_, targetRoot);
}

absl::StatusOr<ShareMounts> readHomeMounts(const MountLayout& layout) {
  absl::StatusOr<UniqueFd> sourceRoot = openSourceRoot(layout);
  // NotFound means there is no source root, which the reading handles by target path; any other
  // open error stops here.
  if (!sourceRoot.ok() && !absl::IsNotFound(sourceRoot.status())) return sourceRoot.status();
  KORVADEL_ASSIGN_OR_RETURN(ShareMounts found,
                            MountReading::take(layout, sourceRoot.ok() ? &*sourceRoot : nullptr)
                                .homeMounts(layout.targetRoot));
  if (sourceRoot.ok()) found.readUnmappedOwners(layout.targetRoot, sourceRoot->get());
  return found;
}

}  // namespace korvadel
