#include "share/tov_helper.h"

#include <google/protobuf/arena.h>

#include <utility>

#include "absl/status/status.h"
#include "share/base/errors.h"
#include "share/base/service_limits.h"
#include "share/mount/mount_layout.h"
#include "share/mount/mount_reading.h"
#include "share/storage.h"
#include "share/text/search_text.h"
#include "share/text/search_text_cache.h"
#include "sys/package_manager.pb.h"
#include "tov-sdk/call_context.h"
#include "tov-sdk/gateway.h"

namespace korvadel {

std::unique_ptr<tov::APIGateway> tovapi;

namespace {

namespace sys = ::cloud::nimbrel::apis::sys;

// The answer's arena grows from 16 KiB in blocks of at most 256 KiB: a few
// blocks for a thousand applications.
const google::protobuf::ArenaOptions answerArena = [] {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 16 << 10;
  options.max_block_size = 256 << 10;
  return options;
}();

// The rows of `answer`: copies of its texts, or, when `take` is set, the
// texts themselves, moved out of an answer that is thrown away afterwards.
template <bool take, typename Answer>
std::vector<AppInfo> rowsOf(Answer& answer, const std::map<std::string, std::string>& sharedApps,
                            const ShareMounts& mounted, const std::set<std::string>& readOnlyApps,
                            SearchTextCache* searchTexts) {
  std::vector<AppInfo> rows;
  rows.reserve(answer.info_list_size());
  auto& list = [&answer]() -> auto& {
    if constexpr (take) {
      return *answer.mutable_info_list();
    } else {
      return answer.info_list();
    }
  }
  ();
  for (auto& info : list) {
    AppInfo& row = rows.emplace_back();
    if constexpr (take) {
      row.AppID = std::move(*info.mutable_appid());
      row.DeployID = std::move(*info.mutable_deploy_id());
      row.Title = std::move(*info.mutable_title());  // empty when absent
    } else {
      row.AppID = info.appid();
      row.DeployID = info.deploy_id();
      row.Title = info.title();  // empty when absent
    }
    if (auto shared = sharedApps.find(row.DeployID); shared != sharedApps.end()) {
      row.Shared = true;
      row.SharedBy = shared->second;
      row.Mounted = mounted.isMounted(row.SharedBy, row.DeployID);
      row.MountedReadOnly = mounted.isMountedReadOnly(row.SharedBy, row.DeployID);
      row.MountedMapped = mounted.isMountedMapped(row.SharedBy, row.DeployID);
      if (std::optional<OwnerMapping> owners = mounted.unmappedOwners(row.SharedBy, row.DeployID)) {
        row.OwnersUnmapped = *owners == OwnerMapping::unmappedRootOwner
                                 ? UnmappedOwners::rootOwnsData
                                 : UnmappedOwners::cannotMap;
      }
      row.ReadOnly = readOnlyApps.contains(row.DeployID);
    }
    row.SearchText = searchTexts != nullptr ? searchTexts->get(row.Title, row.DeployID)
                                            : buildSearchText(row.Title, row.DeployID);
  }
  return rows;
}

}  // namespace

std::vector<AppInfo> buildAppRows(const sys::QueryApplicationResponse& answer,
                                  const std::map<std::string, std::string>& sharedApps,
                                  const ShareMounts& mounted,
                                  const std::set<std::string>& readOnlyApps) {
  return rowsOf<false>(answer, sharedApps, mounted, readOnlyApps, nullptr);
}

std::vector<AppInfo> buildAppRows(sys::QueryApplicationResponse&& answer,
                                  const std::map<std::string, std::string>& sharedApps,
                                  const ShareMounts& mounted,
                                  const std::set<std::string>& readOnlyApps,
                                  SearchTextCache& searchTexts) {
  return rowsOf<true>(answer, sharedApps, mounted, readOnlyApps, &searchTexts);
}

std::vector<AppInfo> buildAppRows(const sys::QueryApplicationResponse& answer,
                                  const std::map<std::string, std::string>& sharedApps) {
  return buildAppRows(answer, sharedApps, ShareMounts{});
}

namespace {

// Asks the package manager for `uid`'s applications, the answer built on
// `arena`: its thousands of small parts (a message and several texts per
// application) then cost no allocation each, and go in one sweep with the
// arena.
absl::StatusOr<sys::QueryApplicationResponse*> queryApplications(const std::string& uid,
                                                                 google::protobuf::Arena& arena) {
  if (!tovapi) return absl::FailedPreconditionError("tov api not initialized");
  // Not tied to the page request: a browser that goes away does not cancel
  // it. A gateway that never answers fails the call at the deadline, as an
  // unreachable one does, instead of holding the request for ever.
  tov::CallContext ctx = tov::CallContext::Background()
                             .WithOutgoingMetadata("x-hc-user-id", uid)
                             .WithTimeout(gatewayDeadline);
  // An empty request: the platform answers with the applications of the user
  // named in the metadata, and nothing is filtered here.
  absl::StatusOr<sys::QueryApplicationResponse*> answer =
      tovapi->PkgManager->QueryApplication(ctx, sys::QueryApplicationRequest{}, arena);
  if (!answer.ok()) return prefixError(answer.status(), "query application failed");
  return answer;
}

}  // namespace

AppCatalogue::AppCatalogue(ShareState& state, MountLayout layout)
    : state_(state), layout_(std::move(layout)), searchTexts_(searchTextCacheBytes) {}

absl::StatusOr<std::vector<AppInfo>> AppCatalogue::getAllApps(const std::string& uid) {
  google::protobuf::Arena arena(answerArena);
  absl::StatusOr<sys::QueryApplicationResponse*> answer = queryApplications(uid, arena);
  if (!answer.ok()) return answer.status();

  // Read once per page, not per card, and before the lock is taken, so that
  // share requests waiting for the lock never wait on this read; not read at
  // all while nothing is shared, as only shared rows show it. A share made
  // between this read and the lock shows as not mounted until the next page.
  // A table that cannot be read shows every share as not mounted.
  const ShareMounts mounted =
      anyShared(state_) ? readHomeMounts(layout_).value_or(ShareMounts{}) : ShareMounts{};

  // All rows see one SharedApps; never held across the call above. The rows
  // take the texts out of the answer before the arena goes.
  std::vector<AppInfo> rows;
  readSharedApps(state_, [&](const std::map<std::string, std::string>& sharedApps,
                             const std::set<std::string>& readOnlyApps) {
    rows = buildAppRows(std::move(**answer), sharedApps, mounted, readOnlyApps, searchTexts_);
  });
  for (AppInfo& row : rows) {
    row.CopyDetached = row.Shared && layout_.detachedCopies->contains(row.SharedBy, row.DeployID);
  }
  return rows;
}

absl::StatusOr<bool> isListedFor(const std::string& uid, const std::string& deployid) {
  google::protobuf::Arena arena(answerArena);
  absl::StatusOr<sys::QueryApplicationResponse*> answer = queryApplications(uid, arena);
  if (!answer.ok()) return answer.status();
  for (const sys::AppInfo& app : (*answer)->info_list()) {
    if (app.deploy_id() == deployid) return true;
  }
  return false;
}

}  // namespace korvadel
