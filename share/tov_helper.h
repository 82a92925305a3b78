// The application catalogue: the user's applications as the platform's
// package manager lists them, each marked shared or not and given the search
// text with which the list page finds it, and for a shared one who shared it
// and whether its folder is mounted right now. Also holds the process's one
// gateway handle.
#ifndef KORVADEL_SHARE_TOV_HELPER_H_
#define KORVADEL_SHARE_TOV_HELPER_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "share/mount/mount_layout.h"
#include "share/mount/share_mounts.h"
#include "share/pages/app_info.h"
#include "share/storage.h"
#include "share/text/search_text_cache.h"

namespace tov {
class APIGateway;
}  // namespace tov
namespace cloud::nimbrel::apis::sys {
class QueryApplicationResponse;
}  // namespace cloud::nimbrel::apis::sys

namespace korvadel {

// The gateway handle. Set once during start-up, before serving begins, and
// only read afterwards; null until then.
extern std::unique_ptr<tov::APIGateway> tovapi;

// The list page's catalogue: the rows of one user's applications, built
// against one share state and one tree of homes, with the search texts kept
// between pages. main makes one for the process; tests make their own.
class AppCatalogue {
 public:
  // `state` must outlive the catalogue.
  AppCatalogue(ShareState& state, MountLayout layout);
  AppCatalogue(const AppCatalogue&) = delete;
  AppCatalogue& operator=(const AppCatalogue&) = delete;

  // Returns the applications that the package manager lists for user
  // `uid`, one row per entry of its answer and in its order; the list may
  // be empty. Asks with QueryApplication over tovapi, the call carrying
  // `uid` as the metadata "x-hc-user-id", with a deadline of
  // gatewayDeadline: a gateway that does not answer by then fails the
  // call with DEADLINE_EXCEEDED. After the answer is in it reads the mount
  // table once (unless nothing is shared), and only then takes the share
  // state's mu, holding it while the rows are built so that all rows see
  // one SharedApps. A shared row's CopyDetached comes from the layout's
  // detachedCopies. The search texts come from a SearchTextCache of
  // searchTextCacheBytes that lives as long as the catalogue.
  // Errors:
  //  - FailedPrecondition "tov api not initialized" when tovapi is null (no
  //    call, no lock);
  //  - the call's error with its code and payloads kept and its message
  //    prefixed by "query application failed: " (no list, no lock).
  absl::StatusOr<std::vector<AppInfo>> getAllApps(const std::string& uid);

 private:
  ShareState& state_;
  const MountLayout layout_;
  // Shared by every user's pages: the same applications are listed page
  // after page.
  SearchTextCache searchTexts_;
};

// Returns whether the package manager lists `deployid` among `uid`'s
// applications. Asks as getAllApps does, with its errors, but builds no
// rows, reads no mount table and takes no lock.
absl::StatusOr<bool> isListedFor(const std::string& uid, const std::string& deployid);

// Returns the rows for `answer`, marking as shared each deploy ID that is a
// key of `sharedApps`, with the user recorded there, as mounted each
// shared one that `mounted` finds mounted under that user's home, and as
// read-only each shared one in `readOnlyApps`. Takes no lock.
std::vector<AppInfo> buildAppRows(const cloud::nimbrel::apis::sys::QueryApplicationResponse& answer,
                                  const std::map<std::string, std::string>& sharedApps,
                                  const ShareMounts& mounted,
                                  const std::set<std::string>& readOnlyApps = {});

// The same, taking the texts out of `answer` instead of copying them, and
// the search texts from `searchTexts`.
std::vector<AppInfo> buildAppRows(cloud::nimbrel::apis::sys::QueryApplicationResponse&& answer,
                                  const std::map<std::string, std::string>& sharedApps,
                                  const ShareMounts& mounted,
                                  const std::set<std::string>& readOnlyApps,
                                  SearchTextCache& searchTexts);

// The rows without a look at the mount table: every row's Mounted is false.
std::vector<AppInfo> buildAppRows(const cloud::nimbrel::apis::sys::QueryApplicationResponse& answer,
                                  const std::map<std::string, std::string>& sharedApps);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_TOV_HELPER_H_
