#include "share/mount/id_map.h"

#include <algorithm>
#include <array>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace korvadel {

uint32_t parkIdFor(uint32_t appId, uint32_t writerId) {
  uint32_t park = invalidId - 1;
  while (park == appId || park == writerId) --park;
  return park;
}

absl::StatusOr<std::vector<IdMapLine>> buildIdMap(uint32_t appId, uint32_t writerId) {
  if (appId == invalidId || writerId == invalidId) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "cannot map owner %u onto %u: %u is no one's id", appId, writerId, invalidId));
  }
  if (appId == writerId) return std::vector<IdMapLine>{{0, 0, invalidId}};
  const uint32_t park = parkIdFor(appId, writerId);
  // The three ids that are not themselves, in order; identity runs fill the
  // gaps between them up to the invalid id, which stays uncovered.
  std::array<uint32_t, 3> special = {appId, writerId, park};
  std::sort(special.begin(), special.end());
  std::vector<IdMapLine> lines;
  uint32_t next = 0;
  for (uint32_t id : special) {
    if (id > next) lines.push_back({next, next, id - next});
    if (id == appId) lines.push_back({appId, writerId, 1});
    if (id == writerId) lines.push_back({writerId, park, 1});
    // The park id on disk would show as itself, which the writer's files
    // now show as: it is left uncovered, so both never look the same.
    next = id + 1;
  }
  if (next < invalidId) lines.push_back({next, next, invalidId - next});
  return lines;
}

std::string formatIdMap(const std::vector<IdMapLine>& lines) {
  std::string text;
  for (const IdMapLine& line : lines) {
    absl::StrAppend(&text, line.Inside, " ", line.Outside, " ", line.Count, "\n");
  }
  return text;
}

}  // namespace korvadel
