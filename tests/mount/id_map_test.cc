// The owner mapping's id maps, over the ids at the edges: root, the ids
// next to each other, the highest usable ids and the one no one can hold.
#include "share/mount/id_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvadel {
namespace {

constexpr uint32_t kNoOnesId = 4294967295u;  // (uid_t)-1

// What on-disk id `id` shows as through the mount: the outside id of the
// line whose inside holds it.
std::optional<uint32_t> shownAs(const std::vector<IdMapLine>& lines, uint32_t id) {
  for (const IdMapLine& line : lines) {
    if (id >= line.Inside && id - line.Inside < line.Count)
      return line.Outside + (id - line.Inside);
  }
  return std::nullopt;
}

// What a writer running as `id` writes as on disk: the inside id of the
// line whose outside holds it; none (EOVERFLOW) when no line does.
std::optional<uint32_t> writtenAs(const std::vector<IdMapLine>& lines, uint32_t id) {
  for (const IdMapLine& line : lines) {
    if (id >= line.Outside && id - line.Outside < line.Count)
      return line.Inside + (id - line.Outside);
  }
  return std::nullopt;
}

TEST(IdMap, ShowsTheAppAsTheWriterAndParksTheWriterWithoutEverSwapping) {
  struct Case {
    const char* name;
    uint32_t app;
    uint32_t writer;
    uint32_t park;
  };
  const Case cases[] = {
      {"root writes, app 1000", 1000, 0, 4294967294u},
      {"root writes, app 1", 1, 0, 4294967294u},
      {"app one above the writer", 1001, 1000, 4294967294u},
      {"app one below the writer", 999, 1000, 4294967294u},
      {"app on the highest usable id", 4294967294u, 0, 4294967293u},
      {"writer on the highest usable id", 1000, 4294967294u, 4294967293u},
      {"both on the two highest", 4294967294u, 4294967293u, 4294967292u},
      {"writer just below the park", 1000, 4294967293u, 4294967294u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parkIdFor(c.app, c.writer), c.park);
    absl::StatusOr<std::vector<IdMapLine>> lines = buildIdMap(c.app, c.writer);
    ASSERT_TRUE(lines.ok()) << lines.status();
    EXPECT_LE(lines->size(), 6u);
    EXPECT_EQ(shownAs(*lines, c.app), c.writer);
    EXPECT_EQ(shownAs(*lines, c.writer), c.park);
    EXPECT_EQ(shownAs(*lines, c.park), std::nullopt);
    // The writer's new files land as the application's; the application's
    // uid can make nothing, where a swap would let it make the writer's.
    EXPECT_EQ(writtenAs(*lines, c.writer), c.app);
    EXPECT_EQ(writtenAs(*lines, c.app), std::nullopt);
    EXPECT_EQ(shownAs(*lines, kNoOnesId), std::nullopt);
    EXPECT_EQ(writtenAs(*lines, kNoOnesId), std::nullopt);
    for (uint32_t other : {0u, 1u, 2u, 998u, 999u, 1000u, 1001u, 1002u, 65534u, 4294967292u,
                           4294967293u, 4294967294u}) {
      if (other == c.app || other == c.writer || other == c.park) continue;
      EXPECT_EQ(shownAs(*lines, other), other) << other;
      EXPECT_EQ(writtenAs(*lines, other), other) << other;
    }
    // The kernel refuses maps whose lines overlap on either side.
    for (size_t i = 0; i < lines->size(); ++i) {
      for (size_t j = i + 1; j < lines->size(); ++j) {
        const IdMapLine& a = (*lines)[i];
        const IdMapLine& b = (*lines)[j];
        EXPECT_TRUE(a.Inside + uint64_t{a.Count} <= b.Inside ||
                    b.Inside + uint64_t{b.Count} <= a.Inside)
            << i << " " << j;
        EXPECT_TRUE(a.Outside + uint64_t{a.Count} <= b.Outside ||
                    b.Outside + uint64_t{b.Count} <= a.Outside)
            << i << " " << j;
      }
    }
  }
}

TEST(IdMap, IsWrittenInTheKernelsFormat) {
  struct Case {
    const char* name;
    uint32_t app;
    uint32_t writer;
    std::string text;
  };
  const Case cases[] = {
      {"root writes, app 1000", 1000, 0,
       "0 4294967294 1\n1 1 999\n1000 0 1\n1001 1001 4294966293\n"},
      {"app next to the writer", 1001, 1000,
       "0 0 1000\n1000 4294967294 1\n1001 1000 1\n1002 1002 4294966292\n"},
      {"writer on the highest usable id", 1000, 4294967294u,
       "0 0 1000\n1000 4294967294 1\n1001 1001 4294966292\n4294967294 4294967293 1\n"},
      {"the same owner: everyone as they are", 1000, 1000, "0 0 4294967295\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<IdMapLine>> lines = buildIdMap(c.app, c.writer);
    ASSERT_TRUE(lines.ok()) << lines.status();
    EXPECT_EQ(formatIdMap(*lines), c.text);
  }
}

TEST(IdMap, RefusesTheIdNoOneCanHold) {
  for (auto [app, writer] : {std::pair{kNoOnesId, 0u}, std::pair{1000u, kNoOnesId}}) {
    absl::StatusOr<std::vector<IdMapLine>> lines = buildIdMap(app, writer);
    EXPECT_EQ(lines.status().code(), absl::StatusCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace korvadel
