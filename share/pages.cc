#include "pages.h"

// Placeholder until the pages land.
namespace korvadel {
absl::Status initTemplates() { return absl::OkStatus(); }
}  // namespace korvadel
