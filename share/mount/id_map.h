// The owner mapping of an owner-mapped share: the lines of the user
// namespace's uid_map or gid_map that make files the application owns on
// disk show, through the share, as the writer's, and make what the writer
// creates there the application's.
//
// An idmapped mount reads its namespace's map with the ids on disk inside:
// a file whose on-disk owner is k shows as the id that the line holding k
// inside names outside, and a writer whose id is x writes as the inside id
// of the line whose outside holds x. An id no line covers shows as the
// overflow id, and a writer no line covers gets EOVERFLOW.
#ifndef KORVADEL_SHARE_MOUNT_ID_MAP_H_
#define KORVADEL_SHARE_MOUNT_ID_MAP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace korvadel {

// One line of a map: `count` ids from `inside` (on disk) are `outside`
// (as a process sees them) onwards.
struct IdMapLine {
  uint32_t Inside = 0;
  uint32_t Outside = 0;
  uint32_t Count = 0;
  friend bool operator==(const IdMapLine&, const IdMapLine&) = default;
};

// The id no process can hold ((uid_t)-1); no map covers it.
inline constexpr uint32_t invalidId = 4294967295u;

// Where the writer's own files are parked: the highest id no process
// uses, 4294967294, or the next one down when that is `appId` or
// `writerId`.
uint32_t parkIdFor(uint32_t appId, uint32_t writerId);

// The map that shows disk-`appId` as `writerId`, parks disk-`writerId` on
// parkIdFor, leaves the park id on disk uncovered and every other id as it
// is, in order of the inside ids: at most six lines. The two owners are
// never swapped: a process running as `appId` is covered by no line, so
// it can create nothing through the share (EOVERFLOW), where a swap would
// let it create files that land on disk as `writerId`, root included.
// With equal ids, the identity map. Errors: InvalidArgument when either id
// is invalidId.
absl::StatusOr<std::vector<IdMapLine>> buildIdMap(uint32_t appId, uint32_t writerId);

// `lines` as /proc/<pid>/uid_map takes them: "<inside> <outside> <count>\n"
// each, written in one write.
std::string formatIdMap(const std::vector<IdMapLine>& lines);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_ID_MAP_H_
