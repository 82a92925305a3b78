#include "handlers.h"

// Placeholder until the web front lands.
namespace korvadel {
void registerRoutes(HttpEngine&) {}
}  // namespace korvadel
