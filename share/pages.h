// The page template set, parsed once at start-up from the templates built
// into the program.
#ifndef KORVADEL_SHARE_PAGES_H_
#define KORVADEL_SHARE_PAGES_H_

#include "absl/status/status.h"

namespace korvadel {

// Parses every built-in "templates/*.html" into the process's template set.
// Returns the parse error, or an error when no template matched.
absl::Status initTemplates();

}  // namespace korvadel

#endif  // KORVADEL_SHARE_PAGES_H_
