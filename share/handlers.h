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
// twice, or a user ID longer than maxIdBytes, with 400. While a file of
// the share state cannot be read and so must not be written over
// (checkSaveAllowed in storage.h), every share, unshare and read-only
// request answers the list page with the reason and changes nothing. The
// list page carries the share state's notices (ShareStateNotices). Pages
// forbid framing by other sites; the list page, which is per user, is
// never cached.
//
// Every share, unshare and read-only request with a deploy ID has its
// "AUDIT:" line. One that runs a mount command or changes a record has it
// written whole, before the first command; one that is refused, or that
// turns out to change nothing, is one a client can send at will, and its
// lines are limited (logLimitedLine). The IDs and header values in every
// line are cut (cutValue).
#ifndef KORVADEL_SHARE_HANDLERS_H_
#define KORVADEL_SHARE_HANDLERS_H_

#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "share/base/keyed_mutex.h"
#include "share/http/http_server.h"
#include "share/mount/mount_layout.h"
#include "share/storage.h"
#include "share/tov_helper.h"

namespace korvadel {

// What the share actions change: the share state and its file, and the
// homes the shares are mounted in. main makes one for the platform's
// paths; tests make their own.
struct ShareContext {
  ShareState& State;
  std::string StatePath;
  MountLayout Layout;
};

struct ActionFailure;
struct ShareAction;
class HeldLine;

// The routes and what they share between requests. Lives as long as the
// engine it registers its routes on serves.
class Handlers {
 public:
  Handlers(ShareContext context, AppCatalogue& catalogue);
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  // Registers the five routes on `engine`, in the order above.
  void registerRoutes(HttpEngine& engine);

  // Waits for the share, unshare and read-only requests under way to
  // finish and makes every later one answer 503 without touching anything,
  // so that nothing is mounted after the stop task has undone the mounts.
  // For the stop task; there is no way back.
  void closeShareActions() ABSL_LOCKS_EXCLUDED(actionGate_);

 private:
  void handleIndex(const HttpRequest& req, HttpResponse& res);
  void handleMount(const HttpRequest& req, HttpResponse& res);
  void handleUnmount(const HttpRequest& req, HttpResponse& res);
  void handleReadOnly(const HttpRequest& req, HttpResponse& res);
  void renderIndex(const HttpRequest& req, HttpResponse& res, const std::string& errorMsg);
  void handleShareAction(const ShareAction& action, const HttpRequest& req, HttpResponse& res,
                         std::optional<std::string> inputFault = std::nullopt)
      ABSL_LOCKS_EXCLUDED(actionGate_);
  std::optional<ActionFailure> runAndRecord(const ShareAction& action, const std::string& uid,
                                            const std::string& deployid, HeldLine& audit)
      ABSL_SHARED_LOCKS_REQUIRED(actionGate_);
  std::optional<ActionFailure> revokeAndRun(const ShareAction& action, const std::string& uid,
                                            const std::string& deployid)
      ABSL_SHARED_LOCKS_REQUIRED(actionGate_);

  const ShareContext context_;
  AppCatalogue& catalogue_;
  // Shares and unshares of one deploy ID take turns from the owner check
  // to the record, so that two users sharing one application at once
  // cannot both mount it: the second finds the first's record and is
  // refused, where it would otherwise leave a mount that no record names
  // and nobody can undo.
  KeyedMutex deployTurns_;
  // Held shared by every share and unshare from after its checks (the
  // gateway call among them, which the stop must never wait for) to its
  // record, and for good by the stop task; see closeShareActions.
  absl::Mutex actionGate_;
  bool actionsClosed_ ABSL_GUARDED_BY(actionGate_) = false;
};

// Returns the request's user ID: the first X-HC-User-ID header (any case),
// byte for byte as sent, or fallbackUID when it is absent or empty.
std::string getUID(const HttpRequest& req);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_HANDLERS_H_
