// Errors passed up with what the caller knows added, never a new code: the
// cause's code and payloads travel with it, so whoever decides on an error
// decides on the first failure, however often it was reworded on the way.
// Debian's Abseil lacks the status macros, so they are here.
#ifndef KORVADEL_SHARE_BASE_ERRORS_H_
#define KORVADEL_SHARE_BASE_ERRORS_H_

#include <utility>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace korvadel {

// `cause` with its message replaced by `message`; code and payloads kept.
// OK stays OK.
absl::Status rewordError(const absl::Status& cause, absl::string_view message);

// `cause` with "<prefix>: " before its message; code and payloads kept.
// OK stays OK.
absl::Status prefixError(const absl::Status& cause, absl::string_view prefix);

}  // namespace korvadel

#define KORVADEL_ERRORS_CONCAT_INNER_(a, b) a##b
#define KORVADEL_ERRORS_CONCAT_(a, b) KORVADEL_ERRORS_CONCAT_INNER_(a, b)

// Returns from the enclosing function the absl::Status that `expr` yields
// when it is not OK.
#define KORVADEL_RETURN_IF_ERROR(expr)                                  \
  do {                                                                  \
    if (absl::Status korvadelStatus_ = (expr); !korvadelStatus_.ok()) { \
      return korvadelStatus_;                                           \
    }                                                                   \
  } while (false)

// Evaluates `expr`, an absl::StatusOr<T>; returns its status from the
// enclosing function when it is not OK, and otherwise moves its value into
// `lhs` ("auto x", "T x" or an existing variable). Expands to several
// statements: not for the body of an if without braces.
#define KORVADEL_ASSIGN_OR_RETURN(lhs, expr) \
  KORVADEL_ASSIGN_OR_RETURN_IMPL_(KORVADEL_ERRORS_CONCAT_(korvadelStatusOr_, __LINE__), lhs, expr)
#define KORVADEL_ASSIGN_OR_RETURN_IMPL_(statusOr, lhs, expr) \
  auto statusOr = (expr);                                    \
  if (!statusOr.ok()) return std::move(statusOr).status();   \
  lhs = std::move(statusOr).value()

#endif  // KORVADEL_SHARE_BASE_ERRORS_H_
