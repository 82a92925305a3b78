// Space set aside ahead for a file that must still be replaceable on a full
// disk. A reserve is an empty file whose blocks are allocated beyond its
// end, so nobody else can take them: a replacement writes into them, and
// only its own rename ever gives them up.
#ifndef KORVADEL_SHARE_BASE_RESERVE_FILE_H_
#define KORVADEL_SHARE_BASE_RESERVE_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace korvadel {

// How much a reserve that cannot be made whole takes.
enum class ReserveFill {
  // Only its whole size: room the disk still has is left to other saves.
  wholeOnly,
  // What room there is: right after a reserve was used on a full disk,
  // the room its save freed, which a reserve a page short still puts to
  // use, and which would otherwise go to whoever writes next.
  asMuchAsThereIs,
};

// Makes `reserve` an empty regular file with at least `bytes` allocated
// beyond its end. A reserve that already is one (left by an earlier run)
// is kept as it is, so that it serves again even on a disk that has filled
// since; one that holds less keeps that and gets the rest. Never follows a
// link at `reserve`. Errors name the file and the cause: ResourceExhausted
// when the disk has no room for all of it (it then holds what it held, or
// under asMuchAsThereIs what room there was, and says how much, so that it
// still takes a save that fits), Unimplemented where the file system
// cannot allocate ahead.
absl::Status makeReserve(const std::string& reserve, uint64_t bytes,
                         ReserveFill fill = ReserveFill::wholeOnly);

// Replaces `path` with `text` by way of the reserve: writes `text` into the
// blocks allocated there, frees the rest, gives the file the mode and owner
// of `path` when that exists, syncs it, renames it over `path` and syncs
// the folder, so that, as with any other save, a crash leaves either the
// old file or the new one whole. Needs no free space. Once the write has
// begun the reserve is spent, whatever the outcome: makeReserve makes it
// again. Errors name the file: NotFound for a missing reserve,
// FailedPrecondition for one that is not a regular file or has fewer than
// text.size() bytes allocated (nothing is written then), or the failing
// step's.
absl::Status replaceFromReserve(const std::string& reserve, const std::string& path,
                                std::string_view text);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_BASE_RESERVE_FILE_H_
