/*
 * Builds a fresh status from the cause's code and the new text, then copies each payload across,
 * so rewording keeps all attached data; prefixError is rewordError with "prefix: " before the old
 * message.
 */
#include "share/base/errors.h"

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"

namespace korvadel {

absl::Status rewordError(const absl::Status& cause, absl::string_view message) {
  if (cause.ok()) return cause;
  absl::Status reworded(cause.code(), message);
  cause.ForEachPayload(
      [&](absl::string_view url, const absl::Cord& payload) { reworded.SetPayload(url, payload); });
  return reworded;
}

absl::Status prefixError(const absl::Status& cause, absl::string_view prefix) {
  if (cause.ok()) return cause;
  return rewordError(cause, absl::StrCat(prefix, ": ", cause.message()));
}

}  // namespace korvadel
