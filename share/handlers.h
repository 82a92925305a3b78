// The web front: the four routes, the user's identity, the list page and the
// share and unshare requests.
//
// Routes (registered in this order):
//   GET  "/"        handleIndex    the list page
//   GET  "/help"    handleHelp     the help page
//   POST "/mount"   handleMount    share one application's data with the user
//   POST "/unmount" handleUnmount  take that share away again
// The two POST routes read the form field "deployid" from the request body
// (URL-encoded or multipart), never from the query string.
#ifndef KORVADEL_SHARE_HANDLERS_H_
#define KORVADEL_SHARE_HANDLERS_H_

#include <string>

#include "form_field.h"
#include "http_server.h"

namespace korvadel {

// Registers the four routes on `engine`, in the order above.
void registerRoutes(HttpEngine& engine);

// Returns the request's user ID: the first X-HC-User-ID header (any case),
// unchanged, or fallbackUID when it is absent or empty.
std::string getUID(const httplib::Request& req);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_HANDLERS_H_
