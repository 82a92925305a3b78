// The fourteen service clients: the catalogue of methods as the generated
// descriptors give it, the paths the clients call, and server streams, alone
// and beside unary calls on the one connection.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "absl/strings/str_cat.h"
#include "common/security_context.pb.h"
#include "sys/dirmon.grpc.pb.h"
#include "sys/version.grpc.pb.h"
#include "tests/sdk/sdk_env.h"
#include "tests/support/test_paths.h"
#include "tov-sdk/gateway.h"

namespace {

using namespace std::chrono_literals;
namespace sys = tov::sys;
namespace common = tov::common;
using google::protobuf::DescriptorPool;
using google::protobuf::MethodDescriptor;

// Gateway fixture: user "c" owns one application, which is why QueryApplication made as that user
// later returns exactly one entry.
constexpr char kFixture[] = R"({
  "users": {"c": [{"appid": "org.example.notes", "deploy_id": "notes"}]}
})";

// The catalogue, in descriptor order; " stream" marks server streaming.
const std::vector<std::pair<std::string, std::vector<std::string>>>& Catalogue() {
  // The vector is allocated once and never destroyed, so the returned reference stays valid for
  // every caller, static destructors included.
  static const auto* catalogue = new std::vector<std::pair<std::string, std::vector<std::string>>>{
      {"cloud.nimbrel.apis.common.BoxService",
       {"QueryInfo", "ChangeDisplayName", "ChangePowerLed", "ChangeTimeZone", "GetTimeZone",
        "SetBootOption", "Shutdown"}},
      {"cloud.nimbrel.apis.common.UserManager",
       {"ListUIDs", "QueryUserInfo", "UpdateUserInfo", "ChangeRole", "ResetPassword", "DeleteUser",
        "CreateUser", "ForceResetPassword", "CheckPassword"}},
      {"cloud.nimbrel.apis.common.EndDeviceService", {"ListEndDevices", "RemoveEndDevice"}},
      {"cloud.nimbrel.apis.common.PermissionManager", {"Request", "Has"}},
      {"cloud.nimbrel.apis.common.PeripheralDeviceService",
       {"DeviceChanged stream", "ListFilesystems", "ListRemoteFilesystems", "MountDisk",
        "MountRemoteDisk", "UmountFilesystem", "MountArchive stream", "PowerOffDisk"}},
      {"cloud.nimbrel.apis.common.ISCSIService",
       {"DiscoverTargets", "SetNodeAuth", "CreateOrUpdateNode", "GetNodes", "GetSession",
        "DeleteNode", "PerformLogin", "PerformLogout", "PerformRescan", "GetInitiators"}},
      {"cloud.nimbrel.apis.common.FileTransferService",
       {"CreateQueue", "ListQueue", "QueryQueue stream", "QueryQueueStatistics",
        "QueryQueueStatistic stream", "ClearQueue", "ConfigQueue", "PauseQueue", "StartQuque",
        "QueryQueueMessage stream", "CreateTask", "CreateTasks stream", "QueryTask stream",
        "ResumeTask", "PauseTask", "DeleteTask", "SubscribeQueueMsg stream",
        "CreateTaskUploadFolder", "CreateTaskDownloadFolder"}},
      {"cloud.nimbrel.apis.sys.PackageManager",
       {"InstallTPK",
        "Uninstall",
        "Pause",
        "Resume",
        "ClearCache",
        "ChangeDeployCfg",
        "QueryApplication",
        "QueryPendingTask",
        "CancelPendingTask",
        "SubscribeAppChange stream",
        "QueryAppResource",
        "QueryAppStorageUsage",
        "GetAppCfg",
        "SetUserPermissions",
        "GetUserPermissions",
        "GetActionURL",
        "ListFileHandler",
        "StopMySelf",
        "PauseAppDownload",
        "Install"}},
      {"cloud.nimbrel.apis.sys.AccessControlerService",
       {"SetAppAccessPolicy", "QueryAppAccessPolicy", "GetAppLastAccessTime"}},
      {"cloud.nimbrel.apis.sys.BtrfsUtil",
       {"SubvolCreate", "SubvolInfo", "SubvolFindNew", "Rename"}},
      {"cloud.nimbrel.apis.sys.DirMonitor", {"FindNew", "FindNewStream stream"}},
      {"cloud.nimbrel.apis.common.MessageService",
       {"ListMessages", "ListReadMessages", "ListUnReadMessages", "QueryMessage", "MarkAsRead",
        "DelMessage", "NewMessage", "LatestMessage stream", "HandleNoTrustDeviceUser"}},
      {"cloud.nimbrel.apis.sys.TvOS",
       {"Run", "Status", "Stop", "IsHDMIConnected", "IsLoggedIn", "AddBookmark", "ListBookmark",
        "DelBookmark", "ListBookmarkIcon", "KickLoggedIn"}},
      {"cloud.nimbrel.apis.sys.VersionInfoService", {"Get"}},
  };
  return *catalogue;
}

// Yields nullptr when either the service or the method is unknown. The only caller dereferences
// the result directly, so both names must exist.
const MethodDescriptor* Method(const std::string& service, const std::string& method) {
  const auto* svc = DescriptorPool::generated_pool()->FindServiceByName(service);
  return svc == nullptr ? nullptr : svc->FindMethodByName(method);
}

// Compares each of the fourteen catalogue entries with its generated service descriptor, in method
// order.
TEST(CatalogueTest, DescriptorsHoldExactlyTheCatalogue) {
  std::set<std::string> paths;
  int streams = 0;
  for (const auto& [service, methods] : Catalogue()) {
    SCOPED_TRACE(service);
    const auto* svc = DescriptorPool::generated_pool()->FindServiceByName(service);
    ASSERT_NE(svc, nullptr);
    // The counts must match before methods[i] is indexed below. The ASSERT also ends the test
    // rather than reading past the list.
    ASSERT_EQ(svc->method_count(), static_cast<int>(methods.size()));
    for (int i = 0; i < svc->method_count(); ++i) {
      const MethodDescriptor* m = svc->method(i);
      // Names are compared position by position, with " stream" appended for server streaming. For
      // example, DirMonitor method 1 becomes "FindNewStream stream".
      EXPECT_EQ(m->server_streaming() ? m->name() + " stream" : m->name(), methods[i]);
      // No method in the catalogue streams from the client, so a client-streaming descriptor fails
      // here.
      EXPECT_FALSE(m->client_streaming()) << m->full_name();
      paths.insert(absl::StrCat("/", svc->full_name(), "/", m->name()));
      streams += m->server_streaming();
    }
  }
  // 106 is the sum of the list lengths (7+9+2+2+8+10+19+20+3+4+2+9+10+1). Because paths is a set,
  // this also shows that no two paths collide.
  EXPECT_EQ(paths.size(), 106u);
  // The eleven are two PeripheralDeviceService, six FileTransferService and one each for
  // PackageManager, DirMonitor and MessageService.
  EXPECT_EQ(streams, 11);
  EXPECT_TRUE(paths.count("/cloud.nimbrel.apis.common.FileTransferService/StartQuque"));
}

// The scontext method option is checked for every method, not only the listed ones: any method
// missing from the map must not carry it.
TEST(CatalogueTest, DescriptorsCarryTheCallerRequirements) {
  using common::SecurityContextRequire;
  // Both helpers build a requirement with a single field set and serialize it, so expected and
  // actual options compare as bytes.
  auto user_class = [](common::UserClass c) {
    SecurityContextRequire r;
    r.set_require_user_class(c);
    return r.SerializeAsString();
  };
  auto permission = [](common::Permission p) {
    SecurityContextRequire r;
    r.add_require_permissions(p);
    return r.SerializeAsString();
  };
  const std::map<std::string, std::string> required = {
      {"UserManager.ListUIDs", user_class(common::NORMAL_USER)},
      {"UserManager.QueryUserInfo", user_class(common::NORMAL_USER)},
      {"UserManager.UpdateUserInfo", user_class(common::TARGET_USER)},
      {"UserManager.ResetPassword", user_class(common::TARGET_USER)},
      {"UserManager.CheckPassword", user_class(common::TARGET_USER)},
      {"UserManager.ChangeRole", user_class(common::ADMIN_USER)},
      {"UserManager.DeleteUser", user_class(common::ADMIN_USER)},
      {"UserManager.CreateUser", user_class(common::ADMIN_USER)},
      {"UserManager.ForceResetPassword", user_class(common::ADMIN_USER)},
      {"EndDeviceService.RemoveEndDevice", user_class(common::TARGET_USER)},
      {"PeripheralDeviceService.MountDisk", permission(common::USER_DOCUMENT)},
      {"PackageManager.InstallTPK", permission(common::INSTALL_PACKAGE)},
      {"PackageManager.Uninstall", permission(common::INSTALL_PACKAGE)},
      {"PackageManager.PauseAppDownload", permission(common::INSTALL_PACKAGE)},
      {"PackageManager.Install", permission(common::INSTALL_PACKAGE)},
      {"PackageManager.SetUserPermissions", user_class(common::ADMIN_USER)},
      {"PackageManager.GetUserPermissions", user_class(common::ADMIN_USER)},
  };
  const std::set<std::string> deprecated = {"PackageManager.PauseAppDownload",
                                            "PackageManager.Install"};
  for (const auto& [service, methods] : Catalogue()) {
    const auto* svc = DescriptorPool::generated_pool()->FindServiceByName(service);
    ASSERT_NE(svc, nullptr);
    for (int i = 0; i < svc->method_count(); ++i) {
      const MethodDescriptor* m = svc->method(i);
      std::string name = svc->name() + "." + m->name();
      SCOPED_TRACE(name);
      auto want = required.find(name);
      // Presence of the extension must match membership in the map exactly. An extra or missing
      // option stops the test at that method.
      ASSERT_EQ(m->options().HasExtension(common::scontext), want != required.end());
      if (want != required.end()) {
        // A byte comparison of the serialized options catches a different user class, a different
        // permission or any additional field.
        EXPECT_EQ(m->options().GetExtension(common::scontext).SerializeAsString(), want->second);
      }
      // Only the two names in the deprecated set may carry the deprecated option, and both must.
      EXPECT_EQ(m->options().deprecated(), deprecated.count(name) == 1);
    }
  }
  // UserID carries the target_uid_field message option with value 1, and QueryUserInfo takes
  // UserID as its request type.
  EXPECT_EQ(common::UserID::descriptor()->options().GetExtension(common::target_uid_field), 1);
  EXPECT_EQ(Method("cloud.nimbrel.apis.common.UserManager", "QueryUserInfo")->input_type(),
            common::UserID::descriptor());
}

TEST(CatalogueTest, QueryApplicationMessagesKeepTheirWireNumbersAndPresence) {
  struct Field {
    const google::protobuf::Descriptor* message;
    std::string name;
    int number;
    bool presence;  // explicit presence: proto3 optional (or a message field)
  };
  const auto* info = sys::AppInfo::descriptor();
  const auto* req = sys::QueryApplicationRequest::descriptor();
  // Each row gives a field's name, its wire number and whether it has explicit presence. A
  // renumbered field or a change of optional breaks the test.
  const std::vector<Field> fields = {
      {req, "deploy_ids", 1, false},
      {req, "other_uid", 2, true},
      {req, "only_owner", 3, true},
      {req, "ignore_pending_pkg", 4, true},
      {sys::QueryApplicationResponse::descriptor(), "info_list", 1, false},
      {info, "appid", 1, false},
      {info, "status", 2, false},
      {info, "instance_status", 12, false},
      {info, "version", 3, true},
      {info, "title", 4, true},
      {info, "description", 5, true},
      {info, "icon", 6, true},
      {info, "domain", 7, true},
      {info, "download_progress", 8, true},
      {info, "builtin", 9, true},
      {info, "error_reason", 10, true},
      {info, "unsupported_platforms", 11, false},
      {info, "deploy_id", 14, false},
      {info, "subdomain", 15, false},
      {info, "owner", 16, false},
      {info, "support_deploy_params", 17, false},
      {sys::AppDownloadProgress::descriptor(), "current", 1, false},
      {sys::AppDownloadProgress::descriptor(), "total", 2, false},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.message->name() + "." + f.name);
    const auto* field = f.message->FindFieldByName(f.name);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), f.number);
    EXPECT_EQ(field->has_presence(), f.presence);
  }
  // The table lists sixteen AppInfo fields, so this count shows the table covers every AppInfo
  // field.
  EXPECT_EQ(info->field_count(), 16);
  // The AppInfo numbers run 1 to 12 and then 14 to 17, so no field may use number 13.
  EXPECT_EQ(info->FindFieldByNumber(13), nullptr);
}

// Test stand-ins for two services the development gateway does not serve.
class DirMonitorStub final : public sys::DirMonitor::Service {
 public:
  using Writer = grpc::ServerWriter<sys::StreamDirMonitorFindNewResp>;
  // Server-side behaviour of the stream, set by each test before Connect. It is invoked once per
  // FindNewStream call with the server context and the writer.
  std::function<grpc::Status(grpc::ServerContext*, Writer*)> stream;
  // Counts handler invocations, so a test can show that a failed open never reached the service.
  std::atomic<int> calls = 0;

  grpc::Status FindNewStream(grpc::ServerContext* ctx, const sys::DirMonitorFindNewRequest*,
                             Writer* writer) override {
    // The counter goes up before the handler runs, so it counts calls that arrive whatever the
    // handler later returns.
    ++calls;
    return stream(ctx, writer);
  }
};

class VersionStub final : public sys::VersionInfoService::Service {
 public:
  // Starts at 99 rather than 0, so reading 0 proves that Get ran and stored the size of the
  // request it received.
  std::atomic<size_t> request_size = 99;
  grpc::Status Get(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                   sys::VersionInfo* resp) override {
    // The header and trailer values are what the Version test reads back through the per-call
    // Header and Trailer options.
    ctx->AddInitialMetadata("x-served-by", "stand-in");
    ctx->AddTrailingMetadata("x-build", "42");
    request_size = req->ByteSizeLong();
    resp->set_version("1.2.3");
    return grpc::Status::OK;
  }
};

// Builds a stream message carrying only the number n, so receivers can check both the order and
// the count of the messages.
sys::StreamDirMonitorFindNewResp Generation(uint64_t n) {
  sys::StreamDirMonitorFindNewResp msg;
  msg.set_generation(n);
  return msg;
}

class ClientsTest : public testing::Test {
 protected:
  // Every test needs the certificates, and a failed status stops the test before Connect is
  // reached.
  void SetUp() override {
    absl::Status certs = sdk_test::MakePlatformCerts();
    ASSERT_TRUE(certs.ok()) << certs;
  }

  // Starts the gateway, with the stand-ins unless told otherwise, on the
  // socket, or on TCP with the address variable pointing there; connects.
  void Connect(bool tcp = false, bool stand_ins = true) {
    // Left empty, the gateway serves only its own services, and calls to DirMonitor or
    // VersionInfoService go to it as well.
    std::vector<grpc::Service*> extra;
    if (stand_ins) extra = {&dir_monitor_, &version_};
    auto gateway = tcp ? sdk_test::StartTcpGateway(kFixture, extra)
                       : sdk_test::StartSocketGateway(kFixture, korvadel_test::certsDir, extra);
    ASSERT_TRUE(gateway.ok()) << gateway.status();
    gateway_ = *std::move(gateway);
    if (tcp) {
      // The scoped address is kept in the fixture, so it lasts for the whole test.
      address_.emplace("127.0.0.1:" + std::to_string(gateway_->port()));
    }
    auto gw = tov::NewAPIGateway(tov::CallContext::Background().WithTimeout(20s));
    ASSERT_TRUE(gw.ok()) << gw.status();
    gw_ = *std::move(gw);
  }

  // The context defaults to Background. A failure to open comes back as the StatusOr's error, with
  // no receiver.
  absl::StatusOr<std::unique_ptr<sys::DirMonitor_FindNewStreamClient>> OpenStream(
      const tov::CallContext& ctx = tov::CallContext::Background()) {
    return gw_->DirMonitor->FindNewStream(ctx, sys::DirMonitorFindNewRequest());
  }

  // The services are registered with the gateway by pointer and declared before it, so members are
  // destroyed in reverse order: gw_, address_ and gateway_ go before the services.
  DirMonitorStub dir_monitor_;
  VersionStub version_;
  std::unique_ptr<devgateway::Server> gateway_;
  std::optional<sdk_test::ScopedGatewayAddress> address_;
  std::unique_ptr<tov::APIGateway> gw_;
};

// Opens a stream and returns the first error of opening or receiving.
template <class Stream>
absl::Status FirstError(absl::StatusOr<std::unique_ptr<Stream>> opened) {
  // A stream can fail either when it opens or on its first Recv. This returns whichever error
  // comes first, or OK if both succeed.
  if (!opened.ok()) return opened.status();
  return (*opened)->Recv().status();
}

// One call per service, with FileTransferService and PackageManager taking two each. Four of the
// sixteen are server streams.
TEST_F(ClientsTest, EachClientCallsItsOwnServicePath) {
  // Without stand-ins every call lands, recorded, at the gateway.
  Connect(/*tcp=*/false, /*stand_ins=*/false);
  const auto ctx = tov::CallContext::Background();
  const std::vector<std::pair<std::string, std::function<absl::Status(tov::APIGateway&)>>> calls = {
      {"/cloud.nimbrel.apis.common.BoxService/QueryInfo",
       [&](auto& gw) { return gw.Box->QueryInfo(ctx, {}).status(); }},
      {"/cloud.nimbrel.apis.common.UserManager/QueryUserInfo",
       [&](auto& gw) { return gw.Users->QueryUserInfo(ctx, {}).status(); }},
      {"/cloud.nimbrel.apis.common.EndDeviceService/RemoveEndDevice",
       [&](auto& gw) { return gw.Devices->RemoveEndDevice(ctx, {}).status(); }},
      {"/cloud.nimbrel.apis.common.PermissionManager/Has",
       [&](auto& gw) { return gw.Permisions->Has(ctx, {}).status(); }},
      {"/cloud.nimbrel.apis.common.PeripheralDeviceService/MountArchive",
       [&](auto& gw) { return FirstError(gw.PeripheralDevice->MountArchive(ctx, {})); }},
      {"/cloud.nimbrel.apis.common.ISCSIService/GetInitiators",
       [&](auto& gw) { return gw.ISCSIService->GetInitiators(ctx, {}).status(); }},
      {"/cloud.nimbrel.apis.common.FileTransferService/StartQuque",
       [&](auto& gw) { return gw.FileTransfer->StartQuque(ctx, {}).status(); }},
      {"/cloud.nimbrel.apis.common.FileTransferService/QueryTask",
       [&](auto& gw) { return FirstError(gw.FileTransfer->QueryTask(ctx, {})); }},
      {"/cloud.nimbrel.apis.sys.PackageManager/Install",
       [&](auto& gw) { return gw.PkgManager->Install(ctx, {}).status(); }},
      {"/cloud.nimbrel.apis.sys.PackageManager/SubscribeAppChange",
       [&](auto& gw) { return FirstError(gw.PkgManager->SubscribeAppChange(ctx, {})); }},
      {"/cloud.nimbrel.apis.sys.AccessControlerService/SetAppAccessPolicy",
       [&](auto& gw) { return gw.AccessControler->SetAppAccessPolicy(ctx, {}).status(); }},
      {"/cloud.nimbrel.apis.sys.BtrfsUtil/Rename",
       [&](auto& gw) { return gw.Btrfs->Rename(ctx, {}).status(); }},
      {"/cloud.nimbrel.apis.sys.DirMonitor/FindNew",
       [&](auto& gw) { return gw.DirMonitor->FindNew(ctx, {}).status(); }},
      {"/cloud.nimbrel.apis.common.MessageService/LatestMessage",
       [&](auto& gw) { return FirstError(gw.Message->LatestMessage(ctx, {})); }},
      {"/cloud.nimbrel.apis.sys.TvOS/Status",
       [&](auto& gw) { return gw.TvOS->Status(ctx, {}).status(); }},
      {"/cloud.nimbrel.apis.sys.VersionInfoService/Get",
       [&](auto& gw) { return gw.Version->Get(ctx, {}).status(); }},
  };
  for (const auto& [path, call] : calls) {
    SCOPED_TRACE(path);
    absl::Status status = call(*gw_);
    // With no handler registered for any path, the gateway answers every call, streams included,
    // with kUnimplemented.
    EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented) << status;
    // Checking the newest record after each call, and then the total count, ties each call to
    // exactly one recorded call on its own path.
    std::vector<devgateway::Call> received = gateway_->calls();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().method, path);
  }
  // Sixteen records for sixteen calls: no call was recorded twice and none went unrecorded.
  EXPECT_EQ(gateway_->calls().size(), calls.size());
}

TEST_F(ClientsTest, VersionGetSendsAnEmptyMessageAndReturnsVersionInfo) {
  Connect();
  tov::Metadata header, trailer;
  auto version = gw_->Version->Get(tov::CallContext::Background(), google::protobuf::Empty(),
                                   {tov::Header(&header), tov::Trailer(&trailer)});
  ASSERT_TRUE(version.ok()) << version.status();
  EXPECT_EQ(version->version(), "1.2.3");
  // An Empty message serializes to zero bytes, so the value changes from 99 to 0 only if Get
  // received the request.
  EXPECT_EQ(version_.request_size.load(), 0u);
  // The per-call options reach the RPC layer and read back what it received.
  EXPECT_EQ(header.count("x-served-by"), 1u);
  EXPECT_EQ(trailer.count("x-build"), 1u);
}

TEST_F(ClientsTest, StreamDeliversItsMessagesHeaderEndAndTrailer) {
  // The handler sends its metadata, writes generations 1 to 3 and ends with OK.
  dir_monitor_.stream = [](grpc::ServerContext* ctx, DirMonitorStub::Writer* writer) {
    ctx->AddInitialMetadata("x-stream", "yes");
    ctx->AddTrailingMetadata("x-done", "yes");
    for (uint64_t n = 1; n <= 3; ++n) writer->Write(Generation(n));
    return grpc::Status::OK;
  };
  Connect();
  auto stream = OpenStream();
  ASSERT_TRUE(stream.ok()) << stream.status();
  auto header = (*stream)->Header();
  ASSERT_TRUE(header.ok()) << header.status();
  EXPECT_EQ(header->count("x-stream"), 1u);
  for (uint64_t n = 1; n <= 3; ++n) {
    auto msg = (*stream)->Recv();
    ASSERT_TRUE(msg.ok()) << msg.status();
    EXPECT_EQ(msg->generation(), n);
  }
  // Past the last message, Recv keeps reporting end of stream on repeated calls rather than
  // changing to some other error.
  for (int again = 0; again < 2; ++again) {
    auto end = (*stream)->Recv();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(tov::IsEndOfStream(end.status())) << end.status();
  }
  // The trailer can be read once the stream has ended and holds what the handler added.
  EXPECT_EQ((*stream)->Trailer().count("x-done"), 1u);
}

TEST_F(ClientsTest, StreamFailureReachesRecvAfterTheMessagesBeforeIt) {
  // One message is written before the handler fails, so the first Recv succeeds and the failure
  // only shows on the next.
  dir_monitor_.stream = [](grpc::ServerContext*, DirMonitorStub::Writer* writer) {
    writer->Write(Generation(1));
    return grpc::Status(grpc::StatusCode::ABORTED, "gone");
  };
  Connect();
  auto stream = OpenStream();
  ASSERT_TRUE(stream.ok()) << stream.status();
  ASSERT_TRUE((*stream)->Recv().ok());
  // The failure repeats on later Recv calls, and it is not reported as end of stream.
  for (int again = 0; again < 2; ++again) {
    auto failed = (*stream)->Recv();
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(tov::IsEndOfStream(failed.status()));
    EXPECT_EQ(failed.status().code(), absl::StatusCode::kAborted);
    // The message is built from the server's code name and description, here Aborted and "gone".
    EXPECT_EQ(failed.status().message(), "rpc error: code = Aborted desc = gone");
  }
}

TEST_F(ClientsTest, StreamThatCannotStartGivesTheErrorAndNoReceiver) {
  dir_monitor_.stream = [](grpc::ServerContext*, DirMonitorStub::Writer*) {
    return grpc::Status::OK;
  };
  Connect();
  // A non-ASCII metadata value makes the open fail with kInternal, and no receiver is returned.
  auto bad_metadata =
      OpenStream(tov::CallContext::Background().WithOutgoingMetadata("x-hc-user-id", "ü"));
  ASSERT_FALSE(bad_metadata.ok());
  EXPECT_EQ(bad_metadata.status().code(), absl::StatusCode::kInternal);

  // With the gateway destroyed, opening fails with kUnavailable.
  gateway_.reset();
  auto no_gateway = OpenStream();
  ASSERT_FALSE(no_gateway.ok());
  EXPECT_EQ(no_gateway.status().code(), absl::StatusCode::kUnavailable) << no_gateway.status();
  // Neither failed open reached FindNewStream.
  EXPECT_EQ(dir_monitor_.calls.load(), 0);
}

TEST_F(ClientsTest, EndingAStreamEarlyCancelsItAtTheGateway) {
  std::promise<void> cancelled;
  dir_monitor_.stream = [&](grpc::ServerContext* ctx, DirMonitorStub::Writer* writer) {
    writer->Write(Generation(1));
    // Polls every 10ms for up to 500 rounds, about five seconds. The promise is set only if the
    // call was cancelled within that time.
    for (int i = 0; i < 500 && !ctx->IsCancelled(); ++i) std::this_thread::sleep_for(10ms);
    if (ctx->IsCancelled()) cancelled.set_value();
    return grpc::Status::OK;
  };
  Connect();

  // Dropping the receiver.
  {
    // Leaving this scope destroys the receiver after one message. That alone must cancel the call
    // at the gateway within five seconds.
    auto stream = OpenStream();
    ASSERT_TRUE(stream.ok()) << stream.status();
    ASSERT_TRUE((*stream)->Recv().ok());
  }
  EXPECT_EQ(cancelled.get_future().wait_for(5s), std::future_status::ready);

  // Cancelling the context while Recv waits.
  cancelled = std::promise<void>();
  auto [ctx, cancel] = tov::CallContext::Background().WithCancel();
  auto stream = OpenStream(ctx);
  ASSERT_TRUE(stream.ok()) << stream.status();
  ASSERT_TRUE((*stream)->Recv().ok());
  // The 200ms delay lets the main thread's Recv block first, since the handler writes nothing
  // after generation 1.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto waiting = (*stream)->Recv();
  canceller.join();
  ASSERT_FALSE(waiting.ok());
  // Cancelling the context wakes the blocked Recv with kCancelled, and the handler must also see
  // the cancellation.
  EXPECT_EQ(waiting.status().code(), absl::StatusCode::kCancelled) << waiting.status();
  EXPECT_EQ(cancelled.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(ClientsTest, UnaryCallAndStreamRunAtOnceOnOneConnection) {
  // TCP, so that the gateway sees the client's port and can tell connections apart.
  std::promise<std::string> stream_peer;
  std::promise<void> unary_done;
  // The handler records its peer, writes generation 1 and then waits up to ten seconds for the
  // unary call to finish before writing generation 2.
  dir_monitor_.stream = [&](grpc::ServerContext* ctx, DirMonitorStub::Writer* writer) {
    stream_peer.set_value(ctx->peer());
    writer->Write(Generation(1));
    // If the unary call cannot complete while this stream is open, the wait times out and the
    // stream ends with DEADLINE_EXCEEDED.
    if (unary_done.get_future().wait_for(10s) != std::future_status::ready) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no unary call came");
    }
    writer->Write(Generation(2));
    return grpc::Status::OK;
  };
  Connect(/*tcp=*/true);

  auto stream = OpenStream();
  ASSERT_TRUE(stream.ok()) << stream.status();
  ASSERT_TRUE((*stream)->Recv().ok());
  // The stream is open and waiting at the gateway while this call runs.
  auto apps = gw_->PkgManager->QueryApplication(
      tov::CallContext::Background().WithOutgoingMetadata("x-hc-user-id", "c"), {});
  // Made as user "c" while the stream is still open, the call returns that user's single fixture
  // application.
  ASSERT_TRUE(apps.ok()) << apps.status();
  EXPECT_EQ(apps->info_list_size(), 1);
  // This releases the waiting handler, which then writes generation 2 and ends the stream.
  unary_done.set_value();

  auto second = (*stream)->Recv();
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(second->generation(), 2u);
  EXPECT_TRUE(tov::IsEndOfStream((*stream)->Recv().status()));

  // The handler set the peer before its first write, so this get does not block.
  std::string peer = stream_peer.get_future().get();
  // Over TCP the peer includes the client's port. An equal peer for the first recorded call
  // therefore means both calls shared one connection.
  EXPECT_EQ(gateway_->calls().at(0).peer, peer);
}

}  // namespace
