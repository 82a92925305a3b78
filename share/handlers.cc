#include "share/handlers.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "share/base/cut_value.h"
#include "share/base/path_component.h"
#include "share/base/service_limits.h"
#include "share/base/settings.h"
#include "share/http/origin_check.h"
#include "share/log/log.h"
#include "share/mounter.h"
#include "share/pages/pages.h"
#include "share/storage.h"
#include "share/tov_helper.h"

namespace korvadel {

using Request = HttpRequest;
using Response = HttpResponse;

// Why a share action failed: the English text for the log line and the
// text the page shows after its Chinese prefix. For failures of the mount
// manager and the catalogue both are the error's own text.
struct ActionFailure {
  std::string LogText;
  std::string PageText;
  // Refused for what the request asks, before anything was done for it,
  // rather than failed: a client can send such a request as often as it
  // likes, so its lines are limited (logLimitedLine).
  bool Refused = false;
};

// What differs between a share, an unshare and a change of a share's mode.
struct ShareAction {
  const char* AuditVerb;    // in the audit line
  const char* FailureLine;  // followed by the deploy ID and the cause
  const char* PagePrefix;   // before the cause on the page
  // Only a share that the requesting user recorded may be acted on, rather
  // than any deploy ID that no other user has shared.
  bool OwnShareOnly = false;
  // Only an application that the platform lists for the user.
  bool ListedOnly = false;
  // The record of the deploy ID as the action leaves it, acting for `uid`.
  void (*Edit)(ShareRecord& record, const std::string& uid);
  // A change that gives access (a share, making a share writable) is made
  // by `Run` and then recorded by `Record`, so that nothing is recorded
  // that was not made. One that takes access away is `RecordFirst`: its
  // `Edit` is saved before `Run` and put back when `Run` fails, so that
  // neither a kill nor a full disk brings back access the user took away.
  bool RecordFirst = false;
  absl::Status (*Run)(const ShareContext& c, const std::string& uid, const std::string& deployid);
  absl::Status (*Record)(const ShareContext& c, const std::string& uid,
                         const std::string& deployid) = nullptr;
};

namespace {

// The kinds of lines that a client can have written at will (logLimitedLine).
constexpr char crossSiteLines[] = "cross-site refusal";
constexpr char refusedAuditLines[] = "audit of a refused request";
constexpr char refusedLines[] = "refused request";
constexpr char idleAuditLines[] = "audit of a request that changes nothing";

// Recorded read-only shares are mounted read-only again, by the remount
// button as at start.
absl::Status mountRecorded(const ShareContext& c, const std::string& uid,
                           const std::string& deployid) {
  return mountApp(c.Layout, uid, deployid,
                  isShareReadOnly(c.State, deployid) ? ShareMode::readOnly : ShareMode::writable);
}

constexpr ShareAction mountAction = {
    .AuditVerb = "MOUNT",
    .FailureLine = "Failed to mount",
    .PagePrefix = "挂载失败: ",
    .ListedOnly = true,
    .Edit = [](ShareRecord& record, const std::string& uid) { record.Owner = uid; },
    .Run = mountRecorded,
    .Record =
        [](const ShareContext& c, const std::string& uid, const std::string& deployid) {
          return setAppShared(c.State, c.StatePath, deployid, uid, true);
        },
};
constexpr ShareAction unmountAction = {
    .AuditVerb = "UNMOUNT",
    .FailureLine = "Failed to unmount",
    .PagePrefix = "取消挂载失败: ",
    // The share goes with its mode.
    .Edit = [](ShareRecord& record, const std::string&) { record = ShareRecord{}; },
    .RecordFirst = true,
    .Run = [](const ShareContext& c, const std::string& uid,
              const std::string& deployid) { return unmountApp(c.Layout, uid, deployid); },
};
constexpr ShareAction makeReadOnlyAction = {
    .AuditVerb = "READONLY",
    .FailureLine = "Failed to make read-only",
    .PagePrefix = "设置只读失败: ",
    .OwnShareOnly = true,
    .Edit =
        [](ShareRecord& record, const std::string&) {
          // Its mode is known again.
          record.ReadOnly = true;
          record.ModesLost = false;
        },
    .RecordFirst = true,
    .Run =
        [](const ShareContext& c, const std::string& uid, const std::string& deployid) {
          return setShareMode(c.Layout, uid, deployid, ShareMode::readOnly);
        },
};
constexpr ShareAction makeWritableAction = {
    .AuditVerb = "WRITABLE",
    .FailureLine = "Failed to make writable",
    .PagePrefix = "设置可写失败: ",
    .OwnShareOnly = true,
    .Edit =
        [](ShareRecord& record, const std::string&) {
          record.ReadOnly = false;
          record.ModesLost = false;
        },
    .Run =
        [](const ShareContext& c, const std::string& uid, const std::string& deployid) {
          return setShareMode(c.Layout, uid, deployid, ShareMode::writable);
        },
    .Record =
        [](const ShareContext& c, const std::string&, const std::string& deployid) {
          return setShareReadOnly(c.State, c.StatePath, deployid, false);
        },
};

ActionFailure failureOf(const absl::Status& error) {
  return {std::string(error.message()), std::string(error.message())};
}

void writePage(const Request& req, Response& res, int status, absl::StatusOr<std::string> page,
               const char* name) {
  if (!page.ok()) {
    // The templates are built into the program, so this is a build fault.
    KLOG("Failed to render %s: %s", name, page.status().message());
    res.status = 500;
    return;
  }
  res.status = status;
  // Moved, not copied: a list page can be megabytes.
  res.body = std::move(*page);
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  setPagePolicy(req, res);
}

void handleHelp(const Request& req, Response& res) {
  writePage(req, res, 200, renderHelpPage(), "help.html");
}

// Why a request's identity cannot be used at all: the header sent twice
// (the ingress sets one, so a second is a client's own), or a user ID that
// cannot be a path component. Answered with 400 before anything else.
std::optional<std::string> identityFault(const Request& req) {
  if (req.headerCount("X-HC-User-ID") > 1) return "X-HC-User-ID 请求头重复";
  if (getUID(req).size() > maxIdBytes) return "用户 ID 超过 255 字节";
  return std::nullopt;
}

// The audit line of every share request. The IDs are the client's, cut so
// that one request cannot make a line of many kilobytes.
std::string auditText(const ShareAction& action, const std::string& uid,
                      const std::string& deployid) {
  return absl::StrFormat("AUDIT: User [%s] requested %s for DeployID [%s]", cutValue(uid),
                         action.AuditVerb, cutValue(deployid));
}

// The access rule: a deploy ID that another user has shared is that user's
// to unshare, and nobody else's to share again; a share's mode is its
// owner's alone to change, and a deploy ID that nobody has shared has no
// mode to change.
std::optional<ActionFailure> checkAccess(ShareState& state, const ShareAction& action,
                                         const std::string& uid, const std::string& deployid) {
  std::optional<std::string> owner = shareOwner(state, deployid);
  if (!owner) {
    if (!action.OwnShareOnly) return std::nullopt;
    return ActionFailure{"deploy ID is not shared", "该应用尚未共享", true};
  }
  if (*owner == uid) return std::nullopt;
  return ActionFailure{"deploy ID is shared by another user", "该应用已被其他用户共享", true};
}

// A user may share only an application that the platform lists for that
// user; otherwise any deploy ID with a data directory could be shared.
std::optional<ActionFailure> checkListed(const std::string& uid, const std::string& deployid) {
  absl::StatusOr<bool> listed = isListedFor(uid, deployid);
  if (!listed.ok()) return failureOf(listed.status());
  if (*listed) return std::nullopt;
  return ActionFailure{"deploy ID is not among the user's applications", "该应用不在您的应用列表中",
                       true};
}

// Why the request is refused before anything is done for it, or why the
// checks themselves failed (a platform that does not answer): an ID that
// cannot be a path component, a share that is not the user's to act on, an
// application that the platform does not list for the user. The mount
// manager checks the IDs again before it touches anything.
std::optional<ActionFailure> checkRequest(ShareState& state, const ShareAction& action,
                                          const std::string& uid, const std::string& deployid) {
  if (deployid.size() > maxIdBytes) {
    return ActionFailure{"deploy ID longer than 255 bytes", "应用 ID 超过 255 字节", true};
  }
  for (absl::Status usable :
       {checkPathComponent("user ID", uid), checkPathComponent("deploy ID", deployid)}) {
    if (!usable.ok()) {
      ActionFailure refused = failureOf(usable);
      refused.Refused = true;
      return refused;
    }
  }
  // Checked before anything is mounted: a change that cannot be recorded
  // must not be made.
  if (absl::Status allowed = checkSaveAllowed(state); !allowed.ok()) {
    return ActionFailure{std::string(allowed.message()),
                         absl::StrCat("共享记录文件无法读取，为免覆盖其中的记录，"
                                      "服务重启并读取成功之前不能更改共享（",
                                      allowed.message(), "）"),
                         true};
  }
  if (auto refused = checkAccess(state, action, uid, deployid)) return refused;
  // Unsharing is not limited to listed applications, so that a share of an
  // application that has since gone can still be taken back.
  if (action.ListedOnly) return checkListed(uid, deployid);
  return std::nullopt;
}

}  // namespace

Handlers::Handlers(ShareContext context, AppCatalogue& catalogue)
    : context_(std::move(context)), catalogue_(catalogue) {}

void Handlers::registerRoutes(HttpEngine& engine) {
  engine.handle("GET", "/", [this](const Request& req, Response& res) { handleIndex(req, res); });
  // Never waits: it answers while every worker waits on the platform.
  engine.handle("GET", "/help", handleHelp, HttpEngine::Work::quick);
  engine.handle("POST", "/mount",
                [this](const Request& req, Response& res) { handleMount(req, res); });
  engine.handle("POST", "/unmount",
                [this](const Request& req, Response& res) { handleUnmount(req, res); });
  engine.handle("POST", "/readonly",
                [this](const Request& req, Response& res) { handleReadOnly(req, res); });
}

void Handlers::closeShareActions() {
  absl::MutexLock gate(&actionGate_);
  actionsClosed_ = true;
}

void Handlers::handleIndex(const Request& req, Response& res) {
  if (std::optional<std::string> fault = identityFault(req)) {
    res = textResponse(400, *fault + "\n");
    return;
  }
  renderIndex(req, res, "");
}

void Handlers::handleMount(const Request& req, Response& res) {
  handleShareAction(mountAction, req, res);
}

void Handlers::handleUnmount(const Request& req, Response& res) {
  handleShareAction(unmountAction, req, res);
}

void Handlers::handleReadOnly(const Request& req, Response& res) {
  std::string_view readonly = req.formValue("readonly");
  if (readonly == "1") return handleShareAction(makeReadOnlyAction, req, res);
  if (readonly == "0") return handleShareAction(makeWritableAction, req, res);
  handleShareAction(makeReadOnlyAction, req, res, "设置只读失败: readonly 字段须为 1 或 0");
}

// Answers with the list page of the request's user, `errorMsg` in its
// banner; a failing catalogue replaces the page with its own message and
// status 500. A list page holds the rows and the page at once, megabytes
// for a user with many applications; the engine's fixed pool of workers
// bounds how many are built at a time.
void Handlers::renderIndex(const Request& req, Response& res, const std::string& errorMsg) {
  res.setHeader("Cache-Control", "no-store");
  std::string uid = getUID(req);
  absl::StatusOr<std::vector<AppInfo>> apps = catalogue_.getAllApps(uid);
  IndexPageData data;
  if (!apps.ok()) {
    data.Error = absl::StrCat("获取应用列表失败: ", apps.status().message());
    writePage(req, res, 500, renderIndexPage(data), "index.html");
    return;
  }
  data.Shared.emplace();
  data.Available.emplace();
  // Sized up front: grown step by step, each row would be moved several times.
  const auto shared =
      std::count_if(apps->begin(), apps->end(), [](const AppInfo& app) { return app.Shared; });
  data.Shared->reserve(shared);
  data.Available->reserve(apps->size() - shared);
  for (AppInfo& app : *apps) {
    (app.Shared ? *data.Shared : *data.Available).push_back(std::move(app));
  }
  data.Error = errorMsg;
  data.User = uid;
  refreshReserves(context_.State, context_.StatePath);
  ShareStateNotices notices = shareStateNoticesFor(context_.State, uid);
  data.SaveFailed = notices.SaveFailed;
  data.ModesLost = notices.ModesLost;
  data.ReserveUsed = notices.ReserveUsed;
  writePage(req, res, 200, renderIndexPage(data), "index.html");
}

// `inputFault`, when set, is why the request's other fields cannot be
// acted on; it is shown like a missing deploy ID, after the checks that
// come before everything else, and nothing is audited or done.
//
// Every request that changes a mount or a record has its audit line
// written whole, before the first thing it does; a request that a client
// can send at will, as often as it likes, because it is refused or turns
// out to change nothing, has it limited. Which of the two a request is
// shows only as it runs, so the audit line is held (HeldLine) until then.
void Handlers::handleShareAction(const ShareAction& action, const Request& req, Response& res,
                                 std::optional<std::string> inputFault) {
  std::string deployid(req.formValue("deployid"));
  std::string uid = getUID(req);
  if (std::optional<std::string> reason = crossOriginReason(req)) {
    KLOG_LIMITED(crossSiteLines,
                 "Refused cross-site %s request of user [%s] for DeployID [%s] (%s)",
                 action.AuditVerb, cutValue(uid), cutValue(deployid), *reason);
    res = textResponse(403, "已拒绝来自其他网站的请求\n");
    return;
  }
  const bool audited = !deployid.empty() && !inputFault;
  if (std::optional<std::string> fault = identityFault(req)) {
    if (audited) {
      logLimitedLine(refusedAuditLines, __FILE__, __LINE__, auditText(action, uid, deployid));
    }
    res = textResponse(400, *fault + "\n");
    return;
  }
  if (deployid.empty()) {
    renderIndex(req, res, "Deploy ID 不能为空");
    return;
  }
  if (inputFault) {
    renderIndex(req, res, *inputFault);
    return;
  }

  // Checked before the gate is taken: the platform's listing is a gateway
  // call, and the stop, which waits for the gate, must never wait for the
  // gateway. runAndRecord checks the access again under its turn.
  std::optional<ActionFailure> failed = checkRequest(context_.State, action, uid, deployid);
  HeldLine audit(__FILE__, __LINE__, auditText(action, uid, deployid));
  {
    absl::ReaderMutexLock gate(&actionGate_);
    if (actionsClosed_) {
      audit.write();
      res = textResponse(503, "服务正在停止，请稍后再试\n");
      return;
    }
    if (!failed) failed = runAndRecord(action, uid, deployid, audit);
  }
  if (failed) {
    const std::string line =
        absl::StrFormat("%s %s: %s", action.FailureLine, cutValue(deployid), failed->LogText);
    if (failed->Refused) {
      audit.settleLimited(refusedAuditLines);
      logLimitedLine(refusedLines, __FILE__, __LINE__, line);
    } else {
      // A failure is logged whole, after the audit line it writes first.
      logLine(__FILE__, __LINE__, line);
    }
    renderIndex(req, res, absl::StrCat(action.PagePrefix, failed->PageText));
    return;
  }
  // Nothing was logged or recorded for it, so nothing was done: the share
  // was as asked already.
  audit.settleLimited(idleAuditLines);
  res.status = 302;
  res.setHeader("Location", "/");
}

// Runs `action`, which checkRequest has let through, and records it.
// Returns why it was refused or failed; the record is then as it was. The
// gateway call of the checks ran before the turn is taken, never while
// holding it. Whether the record changes is known before anything is done,
// since the turn keeps every other change of this deploy ID out, and the
// audit line is then written at once; whether a mount changes shows as it
// happens: each command's "SYSTEM:" line writes the held audit line first.
std::optional<ActionFailure> Handlers::runAndRecord(const ShareAction& action,
                                                    const std::string& uid,
                                                    const std::string& deployid, HeldLine& audit) {
  KeyedMutex::Lock turn = deployTurns_.lock(deployid);
  // Again under the turn: another user may have shared it meanwhile, or
  // the owner unshared it.
  if (auto refused = checkAccess(context_.State, action, uid, deployid)) return refused;
  const ShareRecord before = shareRecordOf(context_.State, deployid);
  ShareRecord after = before;
  action.Edit(after, uid);
  if (after != before) audit.write();
  if (action.RecordFirst) return revokeAndRun(action, uid, deployid);
  absl::Status done = action.Run(context_, uid, deployid);
  if (!done.ok()) return failureOf(done);

  // Recorded only after the mount or the change of mode has succeeded. A
  // failed save leaves the change in memory; only the file lags behind.
  absl::Status saved = action.Record(context_, uid, deployid);
  if (saved.ok()) return std::nullopt;
  if (shareOwner(context_.State, deployid) != uid) {
    // Not recorded at all (the files would pass their bound): what was
    // made is undone, so that nothing is shared that is not recorded.
    absl::Status undone = unmountApp(context_.Layout, uid, deployid);
    if (!undone.ok()) {
      KLOG("Failed to undo the mount of %s: %s", cutValue(deployid), undone.message());
    }
    return ActionFailure{
        std::string(saved.message()),
        absl::StrCat("共享记录已达上限，请先取消一些共享（", saved.message(), "）")};
  }
  KLOG("Failed to update state for %s: %s", cutValue(deployid), saved.message());
  return std::nullopt;
}

// The record goes first for a change that takes access away: a change that
// cannot be saved is not made, and one that fails is taken out of the
// record again.
std::optional<ActionFailure> Handlers::revokeAndRun(const ShareAction& action,
                                                    const std::string& uid,
                                                    const std::string& deployid) {
  absl::StatusOr<ShareRecord> before =
      changeShareRecord(context_.State, context_.StatePath, deployid,
                        [&](ShareRecord& record) { action.Edit(record, uid); });
  if (!before.ok()) {
    return ActionFailure{
        absl::StrCat("the change could not be saved, so it was not made: ",
                     before.status().message()),
        absl::StrCat("更改无法保存，因此未作任何更改（", before.status().message(), "）")};
  }
  absl::Status done = action.Run(context_, uid, deployid);
  if (done.ok()) return std::nullopt;
  absl::Status back = putBackShareRecord(context_.State, context_.StatePath, deployid, *before);
  if (!back.ok()) {
    KLOG("Failed to update state for %s: %s", cutValue(deployid), back.message());
  }
  return failureOf(done);
}

std::string getUID(const Request& req) {
  std::string_view uid = req.header("X-HC-User-ID");
  return std::string(uid.empty() ? std::string_view(fallbackUID) : uid);
}

}  // namespace korvadel
