// The web front: the five routes, the user's identity, the list page, and
// the share, unshare and read-only requests.
//
// Routes (registered in this order):
//   GET  "/"        handleIndex    the list page
//   GET  "/help"    handleHelp     the help page
//   POST "/mount"   handleMount    share one application's data with the user
//   POST "/unmount" handleUnmount  take that share away again
//   POST "/readonly" handleReadOnly make the user's own share read-only
//                                   ("readonly" = "1") or writable ("0")
// The POST routes read the form field "deployid" (and "readonly") from the
// request body (URL-encoded or multipart), never from the query string,
// and refuse a request from another site (origin_check.h) with 403. Every
// route that names a user refuses a request carrying the identity header
// twice, or a user ID longer than kMaxIdBytes, with 400. While a file of
// the share state cannot be read and so must not be written over
// (checkSaveAllowed in storage.h), every share, unshare and read-only
// request answers the list page with the reason and changes nothing. The
// list page carries the share state's notices (ShareStateNotices). Pages
// forbid framing by other sites; the list page, which is per user, is
// never cached.
#ifndef KORVADEL_SHARE_HANDLERS_H_
#define KORVADEL_SHARE_HANDLERS_H_

#include <string>

#include "share/http/http_server.h"

namespace korvadel {

// Registers the five routes on `engine`, in the order above.
void registerRoutes(HttpEngine& engine);

// Returns the request's user ID: the first X-HC-User-ID header (any case),
// byte for byte as sent, or fallbackUID when it is absent or empty.
std::string getUID(const HttpRequest& req);

// Waits for the share, unshare and read-only requests under way to finish and makes
// every later one answer 503 without touching anything, so that nothing is
// mounted after the stop task has undone the mounts. For the stop task;
// there is no way back.
void closeShareActions();

}  // namespace korvadel

#endif  // KORVADEL_SHARE_HANDLERS_H_
